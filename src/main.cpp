// The program: start-up order, the stop signal and the exit status.
#include <atomic>
#include <memory>
#include <string>

#include "net/protocol.h"
#include "server/server.h"
#include "util/config.h"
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
    // Relative paths (configuration, log, resources) mean "beside the
    // executable", wherever the operator started it from.
    enterExeDir();
    consoleInit();
    std::string configPath = argc > 1 ? argv[1] : "server.cfg";

    // The previous run's log is evidence (of a crash, of an attack): it is
    // kept as server.log.1 rather than emptied.
    keepPreviousLog("server.log");
    logOpen("server.log", true);
    logf("VYR Core server, версия протокола %u", static_cast<unsigned>(kProtocolVersion));

    Config config;
    if (!config.load(configPath)) {
        logf("Нет файла настроек %s", configPath.c_str());
        return 1;
    }

    auto server = std::make_unique<Server>();
    // The ban list lives beside the configuration it belongs to.
    const size_t slash = configPath.find_last_of("/\\");
    server->bans.path = (slash == std::string::npos ? std::string() : configPath.substr(0, slash + 1)) + "bans.txt";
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
