// What an operator sees of a run from outside: --version, settings from the
// environment and the command line, and the report the server leaves when
// it dies of a fault. The real binary, started by fork and exec with its own
// environment; every wait has a deadline; only the started pid is signalled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Each wait counts this anew, so a test that waits for a log line and then for the exit can take
// up to twice as long.
const auto kDeadline = startTimeout(std::chrono::seconds(10));

using test::readAll;
using test::writeAll;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The server in a folder of its own, stdout and stderr into files there.
class ServerRun {
public:
    // A constructor cannot use ASSERT, so a failure leaves binary empty: start() then returns
    // false, and the tests check binary first.
    ServerRun() {
        if (!scratch.path().empty()) binary = copyServerInto(scratch.path());
    }
    // Cleans up after a test that returned early or a wait() that timed out. The waitpid after
    // SIGKILL reaps the child, so no zombie is left.
    ~ServerRun() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        if (binary.empty()) return false;
        // argv holds pointers into argvText, so the strings must stay alive and unchanged until
        // the exec. All of it is built before the fork, and the child works on its own copy of the
        // memory.
        std::vector<std::string> argvText = serverArgv(binary, args);
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (path / "out.txt").string();
        const std::string err = (path / "err.txt").string();
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Status 126 means the child could not prepare its files or folder, 127 that the exec
            // itself failed. _exit skips the exit handlers and stream buffers inherited from the
            // test process.
            if (null < 0 || o < 0 || e < 0) ::_exit(126);
            ::dup2(null, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            // A crash on purpose must not leave a core file behind (or hand
            // one to the system's crash collector).
            rlimit none{0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
            // putenv keeps the pointer instead of copying the text, which is enough here because
            // the strings last until the exec. The pairs are added to the inherited environment
            // and replace variables of the same name.
            for (const std::string& pair : env) ::putenv(const_cast<char*>(pair.c_str()));
            // The working directory is not the run's folder, so the tests also show that
            // server.cfg and server.log are not looked up relative to it.
            if (::chdir("/") != 0) ::_exit(126);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        // True only says that the fork worked; a failed exec shows up later, as exit status 127
        // from wait().
        return true;
    }
    // The raw wait status, or -1 when the process did not end in time.
    int wait() {
        int status = 0;
        // With WNOHANG waitpid gives 0 while the child runs, so only its own pid ends the polling.
        // After a timeout pid is kept and the destructor kills the child. On Linux -1 reads as
        // neither exited nor signalled, so both kinds of check fail on it.
        if (!test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kDeadline, Millis(5)))
            return -1;
        // Once reaped, the number may be given to another process, so it is forgotten before the
        // destructor could signal it.
        pid = -1;
        return status;
    }
    bool waitForLog(const std::string& needle) {
        // Every poll reads the whole log again, so a line written before the call counts too.
        return test::waitUntil([&] { return has(log(), needle); }, kDeadline, Millis(10));
    }
    std::string log() const { return readAll(path / "server.log"); }

    test::TempFolder scratch{"vyr-operator"};
    // Initialised from scratch, so it has to be declared after it.
    const fs::path path = test::utf8Path(scratch.path());
    std::string binary;
    pid_t pid = -1;
};

TEST(OperatorRun, VersionPrintsTheBuildAndTouchesNoFile) {
    ServerRun run;
    ASSERT_FALSE(run.binary.empty());
    // The old text is the probe: a log opened for writing, truncated or moved aside by --version
    // would fail the last two checks.
    writeAll(run.path / "server.log", "previous run\n");
    ASSERT_TRUE(run.start({"--version"}));
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Text mode: CR LF line ends on Windows.
    std::string out = readAll(run.path / "out.txt");
    std::erase(out, '\r');
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(out.rfind("vyr-server 1.0.0\n", 0), 0u) << out;
    for (const char* field : {"\nкоммит: ", "\nкомпилятор: ", "\nсборка: "}) EXPECT_TRUE(has(out, field)) << out;
    EXPECT_EQ(readAll(run.path / "server.log"), "previous run\n");
    EXPECT_FALSE(fs::exists(run.path / "server.log.1"));
}

TEST(OperatorRun, EnvironmentAndSetOverrideTheFileWithoutShowingSecrets) {
    ServerRun run;
    ASSERT_FALSE(run.binary.empty());
    // maxplayers is 3 here, 4 in the environment and 5 on the command line, so the 5 in the start
    // line proves the order of precedence. The name is set only here and in the environment, where
    // the latter wins.
    writeAll(run.path / "server.cfg",
             "name = Файл\nlisted = 0\nport = 0\nmaxplayers = 3\nrcon_port = 0\nmetrics_port = 0\n"
             "rcon_password = from-file-hunter2\n");
    writeAll(run.path / "secret", "hunter2\n");
    ASSERT_TRUE(run.start({"--set", "maxplayers=5"},
                          {"VYR_NAME=Окружение", "VYR_MAXPLAYERS=4",
                           "VYR_RCON_PASSWORD_FILE=" + (run.path / "secret").string()}));
    ASSERT_TRUE(run.waitForLog("Сервер 'Окружение' запущен на UDP порту 0, мест: 5")) << run.log();
    ASSERT_EQ(::kill(run.pid, stopSignal()), 0);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Read after the process has ended, so lines written during shutdown are included.
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "Настройка rcon_password взята из файла, названного в окружении (VYR_RCON_PASSWORD_FILE): ***"))
        << log;
    EXPECT_TRUE(has(log, "Настройка maxplayers взята из командной строки: 5")) << log;
    // The password in server.cfg ends in the same word as the secret file, so one search catches
    // either of them leaking.
    EXPECT_FALSE(has(log, "hunter2")) << log;
    EXPECT_FALSE(has(readAll(run.path / "out.txt"), "hunter2"));
    // The first line names the build as --version does.
    EXPECT_TRUE(has(log.substr(0, log.find('\n')), "vyr-server 1.0.0 (коммит ")) << log;
}

TEST(OperatorRun, UnreadableValueFileStopsTheStart) {
    ServerRun run;
    ASSERT_FALSE(run.binary.empty());
    writeAll(run.path / "server.cfg", "listed = 0\nport = 0\n");
    // The file "absent" is never created, while server.cfg is readable, so the exit status 1 comes
    // from the value file.
    ASSERT_TRUE(run.start({}, {"VYR_RCON_PASSWORD_FILE=" + (run.path / "absent").string()}));
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(has(run.log(), "VYR_RCON_PASSWORD_FILE")) << run.log();
    EXPECT_FALSE(has(run.log(), "запущен"));
}

TEST(OperatorRun, FatalSignalIsReportedAndEndsTheProcessWithIt) {
    if (emulatedServer()) GTEST_SKIP() << "a Windows server reports through its exception filter, not signals";
    // kind goes into the script, sig is compared with the wait status, and name is looked for in
    // the report.
    struct Row {
        std::string kind;
        int sig;
        std::string name;
    };
    const std::vector<Row> rows = {{"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"}, {"fpe", SIGFPE, "SIGFPE"}};
    for (const auto& [kind, sig, name] : rows) {
        // A new folder for each row, so the report of one crash cannot satisfy the checks of the
        // next.
        ServerRun run;
        ASSERT_FALSE(run.binary.empty());
        writeAll(run.path / "server.cfg",
                 "listed = 0\nport = 0\nrcon_port = 0\nmetrics_port = 0\nresources = crasher\n");
        writeAll(run.path / "resources/crasher/fxmanifest.lua", "server_script 'main.lua'\n");
        // The crashing call stands on the third line of the script, which is where the main.lua:3
        // expected below comes from.
        writeAll(run.path / "resources/crasher/main.lua",
                 "CreateThread(function()\n  Wait(50)\n  __VyrCrashForTest('" + kind + "')\nend)\n");
        ASSERT_TRUE(run.start({}));
        const int status = run.wait();
        const std::string log = run.log();
        // Without the trigger the script error names the unknown function and the server runs on
        // until wait() gives up. The search needs two leading underscores, so the stack entry
        // l_VyrCrashForTest of a real crash does not cause a skip.
        if (has(log, "__VyrCrashForTest")) GTEST_SKIP() << "built without -DVYR_CRASH_TRIGGER=ON";
        // The process has to die of the signal itself; a handler that reported and then called
        // exit would fail here.
        ASSERT_TRUE(WIFSIGNALED(status)) << kind << " status " << status << "\n" << log;
        EXPECT_EQ(WTERMSIG(status), sig) << kind;
        const std::string signalLine = "Сбой: сигнал " + name;
        for (const std::string& line :
             {signalLine, std::string("Сборка: vyr-server 1.0.0, коммит "),
              std::string("Шёл вызов скрипта: ресурс crasher, crasher/main.lua:3"),
              std::string("Стек вызовов потока, где случился сбой:"), std::string("l_VyrCrashForTest"),
              std::string("Сервер завершается по сигналу")}) {
            EXPECT_TRUE(has(log, line)) << kind << ": " << line << "\n" << log;
            // The same lines must reach stderr as well as the log.
            EXPECT_TRUE(has(readAll(run.path / "err.txt"), line)) << kind << ": " << line;
        }
        // The report is the end of the log, whole lines only.
        EXPECT_EQ(log.back(), '\n');
    }
}

}  // namespace
}  // namespace vyr::e2e
