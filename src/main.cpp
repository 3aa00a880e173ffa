// The program: start-up order, the stop signal and the exit status.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "script/host.h"
#include "script/shared_bans.h"
#include "server/server.h"
#include "util/build_info.h"
#include "util/command_line.h"
#include "util/config.h"
#include "util/config_sources.h"
#include "util/crash_report.h"
#include "util/files.h"
#include "util/log.h"
#include "util/platform.h"

namespace vyr {

// Null until main has built the server and again before it is destroyed;
// read only by onSignal, hence atomic.
std::atomic<Server*> g_server{nullptr};

// Runs in signal context: clearing an atomic flag and waking the loop (which
// is safe there) is all it does.
void onSignal(int) {
    if (Server* server = g_server.load()) {
        server->running.store(false);
        server->passWakeup.wake();
    }
}

}  // namespace vyr

int main(int argc, char** argv) {
    using namespace vyr;
    consoleInit();
    CommandLine command;
    std::string commandError;
    // Before anything touches the folder: a wrong option or --version must
    // leave the previous run's log alone.
    if (!parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), command, commandError)) {
        std::fprintf(stderr, "%s\n", commandError.c_str());
        return 2;
    }
    const BuildInfo& build = buildInfo();
    if (command.version) {
        std::printf("vyr-server %s\nкоммит: %s\nкомпилятор: %s\nсборка: %s\n", build.version, build.commit,
                    build.compiler, build.buildType);
        return 0;
    }
    // Relative paths (configuration, log, resources) mean "beside the
    // executable", wherever the operator started it from, or in the folder
    // --dir names.
    if (command.folder.empty()) {
        enterExeDir();
    } else if (!enterDir(command.folder)) {
        // Before the log is open: nowhere else to say it.
        std::fprintf(stderr, "Нет папки сервера %s\n", command.folder.c_str());
        return 1;
    }
    const std::string& configPath = command.configPath;

    // The previous run's log is evidence (of a crash, of an attack): it is
    // kept as server.log.1 rather than emptied.
    keepPreviousLog("server.log");
    logOpen("server.log", true);
    installCrashReport();
    logf("VYR Core server, версия протокола %u; vyr-server %s (коммит %s, %s, %s)",
         static_cast<unsigned>(kProtocolVersion), build.version, build.commit, build.compiler, build.buildType);

    Config config;
    if (!config.load(configPath)) {
        logf("Нет файла настроек %s", configPath.c_str());
        return 1;
    }
    std::vector<ConfigOverride> overrides;
    std::string overrideError;
    if (!gatherOverrides(config, environmentValue, command.sets, overrides, overrideError, serverConfigKeys())) {
        logf("%s", overrideError.c_str());
        return 1;
    }
    applyOverrides(config, overrides);
    for (const std::string& line : describeOverrides(overrides)) logf("%s", line.c_str());
    // Rotation waits for the configuration; the few lines before it count
    // towards the first file's size all the same.
    const ServerSettings settings = readServerSettings(config);
    logSetRotation(static_cast<uint64_t>(settings.logMaxMb) * 1024 * 1024, settings.logKeep);

    // Strangers' connections to the remote console and the metrics port are
    // capped well inside this limit (server/remote_ops.cpp), so a flood of
    // them never takes the descriptors the game, the log and the scripts need.
    const OpenFileLimit files = raiseOpenFileLimit();
    if (files.after > files.before) {
        logf("Предел открытых файлов поднят с %llu до %llu", files.before, files.after);
    } else if (files.after > 0) {
        logf("Предел открытых файлов: %llu (жёсткий предел %llu)", files.after, files.hard);
    }

    auto server = std::make_unique<Server>();
    // The scripts reach the server only through its game port, and the server
    // calls them only through its script port.
    server->script = std::make_unique<ScriptHost>(server->game);
    // The ban list lives beside the configuration it belongs to.
    const size_t slash = configPath.find_last_of("/\\");
    server->bans.path = (slash == std::string::npos ? std::string() : configPath.substr(0, slash + 1)) + "bans.txt";
    // Shared bans: every server on the same database refuses an address
    // banned on any of them.
    const std::string& bansStore = settings.bansStore;
    if (bansStore == "database") {
        server->bans.useStore(makeDatabaseBanStore(settings.database));
        logf("Баны хранятся в базе данных (bans_store = database), общие для всех серверов этой базы");
    } else if (bansStore != "file") {
        logf("bans_store = %s: ожидалось file или database; баны хранятся в файле", bansStore.c_str());
    }
    g_server = server.get();
    installStopHandler(onSignal);

    if (!server->init(config)) {
        g_server.store(nullptr);
        return 1;
    }
    server->run();
    logf("Сервер остановлен");
    g_server.store(nullptr);
    notifyStopped();
    return 0;
}
