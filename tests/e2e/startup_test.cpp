// The program's own start and stop, seen from outside: first lines, exit
// status on a signal and on a missing or unusable configuration. Plain POSIX
// process control; every wait has a deadline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "support/file_text.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace vyr::e2e {
namespace {

namespace fs = std::filesystem;

// Under an emulator a start alone can take seconds.
const auto kDeadline = startTimeout(std::chrono::seconds(10));

using test::readAll;
using test::writeAll;

// A private folder with a copy of the server binary: the server makes its own
// folder the working directory, so the copy must sit beside its files.
struct Folder {
    Folder() {
        if (!scratch.path().empty()) {
            binary = copyServerInto(scratch.path());
            copied = !binary.empty();
        }
    }
    test::TempFolder scratch{"vyr-startup"};
    const fs::path path = test::utf8Path(scratch.path());
    std::string binary;  // the copy of the server
    bool copied = false;
};

// The server process, started with stdin and stdout on /dev/null. Ends only
// the process it started, by its pid.
class Proc {
public:
    ~Proc() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    bool start(const Folder& folder, const std::vector<std::string>& args) {
        std::vector<std::string> argvText = serverArgv(folder.binary, args);
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
            }
            // Started from elsewhere on purpose: the server must find its files.
            if (::chdir("/") != 0) ::_exit(126);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return true;
    }
    // Exit status, or -1 for no normal exit within the deadline.
    int wait() {
        int status = 0;
        if (!test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kDeadline, Millis(5)))
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid = -1;
};

bool waitForText(const fs::path& file, const std::string& needle) {
    return test::waitUntil([&] { return readAll(file).find(needle) != std::string::npos; }, kDeadline, Millis(10));
}

// The first line begins so; the build facts follow it.
const std::string kVersionLine = "VYR Core server, версия протокола 1; vyr-server ";
const char* const kStopLine = "Сервер остановлен";

std::vector<std::string> logLines(const fs::path& folder) {
    std::vector<std::string> lines;
    std::string text = readAll(folder / "server.log");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // The Windows server writes its log in text mode: CR LF line ends.
        if (emulatedServer() && !lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
        start = end + 1;
    }
    return lines;
}

// One run: start, the first lines, `sig`, exit status 0 and the last lines.
void startLogAndStopOn(int sig) {
    Folder folder;
    ASSERT_TRUE(folder.copied);
    writeAll(folder.path / "server.cfg", "name = Проба\nlisted = 0\nport = 0\nmaxplayers = 3\n");
    Proc proc;
    ASSERT_TRUE(proc.start(folder, {}));
    ASSERT_TRUE(waitForText(folder.path / "server.log",
                            "Сервер 'Проба' запущен на UDP порту 0, мест: 3"))
        << readAll(folder.path / "server.log");
    ASSERT_EQ(::kill(proc.pid, sig), 0);
    EXPECT_EQ(proc.wait(), 0) << "signal " << sig;
    std::vector<std::string> lines = logLines(folder.path);
    ASSERT_GE(lines.size(), 3u);
    // "[YYYY-MM-DD HH:MM:SS] " comes first on every line of the file.
    EXPECT_EQ(lines.front().substr(22, kVersionLine.size()), kVersionLine);
    EXPECT_EQ(lines.back().substr(22), kStopLine);
    EXPECT_EQ(lines[lines.size() - 2].substr(22),
              "listed=0: сервера нет в общем списке, вход только по адресу");
}

TEST(ServerStartup, StartsLogsAndStopsCleanlyOnSigint) { startLogAndStopOn(SIGINT); }

TEST(ServerStartup, StartsLogsAndStopsCleanlyOnSigterm) {
    // Wine ends a program on SIGTERM at once, without running any handler;
    // a Windows server only ever sees Ctrl+C or a console-close event.
    if (emulatedServer()) GTEST_SKIP() << "SIGTERM does not reach a program under Wine";
    startLogAndStopOn(SIGTERM);
}

TEST(ServerStartup, MissingConfigurationEndsWithStatusOne) {
    Folder folder;
    ASSERT_TRUE(folder.copied);
    Proc proc;
    ASSERT_TRUE(proc.start(folder, {}));
    EXPECT_EQ(proc.wait(), 1);
    std::vector<std::string> lines = logLines(folder.path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(22, kVersionLine.size()), kVersionLine);
    EXPECT_EQ(lines[1].substr(22), "Нет файла настроек server.cfg");
}

TEST(ServerStartup, ConfigurationPathArgumentIsTakenBesideTheProgram) {
    Folder folder;
    ASSERT_TRUE(folder.copied);
    writeAll(folder.path / "other.cfg", "name = Другой\nlisted = 0\nport = 0\n");
    Proc proc;
    ASSERT_TRUE(proc.start(folder, {"other.cfg"}));
    ASSERT_TRUE(waitForText(folder.path / "server.log", "Сервер 'Другой' запущен"));
    ASSERT_EQ(::kill(proc.pid, stopSignal()), 0);
    EXPECT_EQ(proc.wait(), 0);

    Proc missing;
    ASSERT_TRUE(missing.start(folder, {"absent.cfg"}));
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_NE(readAll(folder.path / "server.log").find("Нет файла настроек absent.cfg"),
              std::string::npos);
}

// The layout of an installed package: the program in a folder of its own,
// the data (log, resources, bans) in another, the configuration in a third.
TEST(ServerStartup, DirOptionMakesAnotherFolderTheServersOwn) {
    if (emulatedServer()) GTEST_SKIP() << "POSIX paths mean nothing to a Windows program under Wine";
    Folder folder;
    ASSERT_TRUE(folder.copied);
    const fs::path data = folder.path / "data";
    const fs::path etc = folder.path / "etc";
    fs::create_directories(data / "resources" / "probe");
    fs::create_directories(etc);
    writeAll(data / "resources" / "probe" / "fxmanifest.lua", "server_script 'sv.lua'\n");
    writeAll(data / "resources" / "probe" / "sv.lua", "print('проба в папке данных')\n");
    writeAll(etc / "server.cfg", "name = Папка\nlisted = 0\nport = 0\nresources = probe\n");
    Proc proc;
    ASSERT_TRUE(proc.start(folder, {"--dir", data.string(), (etc / "server.cfg").string()}));
    ASSERT_TRUE(waitForText(data / "server.log", "Сервер 'Папка' запущен")) << readAll(data / "server.log");
    EXPECT_NE(readAll(data / "server.log").find("проба в папке данных"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.path / "server.log")) << "the program's own folder stays untouched";
    ASSERT_EQ(::kill(proc.pid, stopSignal()), 0);
    EXPECT_EQ(proc.wait(), 0);

    Proc nowhere;
    ASSERT_TRUE(nowhere.start(folder, {"--dir", (folder.path / "absent").string()}));
    EXPECT_EQ(nowhere.wait(), 1);
    EXPECT_FALSE(fs::exists(folder.path / "server.log"));
}

TEST(ServerStartup, TakenPortEndsWithStatusOneAndNoStopLine) {
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    Folder folder;
    ASSERT_TRUE(folder.copied);
    writeAll(folder.path / "server.cfg", "listed = 0\nport = " + std::to_string(port) + "\n");
    Proc proc;
    ASSERT_TRUE(proc.start(folder, {}));
    EXPECT_EQ(proc.wait(), 1);
    ::close(holder);
    std::string log = readAll(folder.path / "server.log");
    EXPECT_NE(log.find("Не удалось открыть UDP порт " + std::to_string(port) + " (занят?)"),
              std::string::npos);
    EXPECT_EQ(log.find(kStopLine), std::string::npos);
}

}  // namespace
}  // namespace vyr::e2e
