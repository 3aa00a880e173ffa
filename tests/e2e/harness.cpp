/*
 * Drives a server binary as a child process and reports problems as gtest failures. start()
 * prepares the folder, picks a port and calls launch(), going round again with a new port if the
 * server logs that its port was busy. The other methods work on what launch() leaves behind: pid_,
 * stdinFd_ and exitStatus_. running() and killHard() reap the child and reset the first two, so a
 * positive pid_ means a child not yet reaped. stop(), waitForExit() and start() learn of an exit
 * through running(), which therefore changes state as well as answering.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "support/wait.h"
#include "udp_endpoint.h"

namespace fs = std::filesystem;

namespace vyr::e2e {

namespace {

constexpr auto kPollInterval = Millis(5);
// Wine starts a program in about a second once its server is up, but the
// first start in a prefix, or one on a busy machine, takes much longer.
constexpr auto kEmulatedStart = Millis(30000);
constexpr auto kEmulatedStop = Millis(15000);
constexpr int kPortAttempts = 3;
// These two texts must match the server's own log wording. If the start line differs, start()
// waits out its timeout; if the busy line differs, a lost port fails the test instead of being
// retried.
const char* const kStartLine = "запущен на UDP порту";
const char* const kPortBusyLine = "Не удалось открыть UDP порт";

bool writeFile(const fs::path& path, const std::string& content) {
    std::error_code ec;
    // The error is not checked here: without the folder the open below fails, and the function
    // returns false.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of the last `key = value` line, or empty when there is none.
std::string configValue(const std::string& config, const std::string& key) {
    std::istringstream lines(config);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            const auto b = s.find_first_not_of(" \t\r");
            const auto e = s.find_last_not_of(" \t\r");
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        // Later lines overwrite earlier ones, so "master = a" followed by "master = b" gives "b",
        // and a final "master =" gives an empty string. The split is at the first '=', so "k =
        // a=b" gives "a=b".
        if (trim(line.substr(0, eq)) == key) found = trim(line.substr(eq + 1));
    }
    return found;
}

// Splits on whitespace with no quoting, so a path in VYR_SERVER_CMD cannot contain spaces.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

const ServerCommand& serverCommand() {
    // Built on the first call and then kept, so changing the variable later in the same process
    // has no effect on it.
    static const ServerCommand command = [] {
        ServerCommand c;
        const char* env = std::getenv("VYR_SERVER_CMD");
        std::vector<std::string> words = env ? splitWords(env) : std::vector<std::string>{};
        if (words.empty()) {
            c.binary = VYR_SERVER_BIN;
        } else {
            c.binary = words.back();
            words.pop_back();
            c.launcher = words;
        }
        c.fileName = fs::path(c.binary).filename().string();
        return c;
    }();
    return command;
}

bool emulatedServer() {
    const char* env = std::getenv("VYR_SERVER_CMD");
    // A blank variable counts as unset, matching the fallback in serverCommand(). A single word
    // with no launcher still counts as emulated.
    return env != nullptr && !splitWords(env).empty();
}

std::string copyServerInto(const std::string& folder) {
    const ServerCommand& c = serverCommand();
    const fs::path copy = fs::path(folder) / c.fileName;
    std::error_code ec;
    fs::copy_file(c.binary, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return {};
    return copy.string();
}

std::vector<std::string> serverArgv(const std::string& copy, const std::vector<std::string>& args) {
    std::vector<std::string> argv = serverCommand().launcher;
    argv.push_back(copy);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int stopSignal() { return emulatedServer() ? SIGINT : SIGTERM; }

// With an emulated server a wanted 10000 ms becomes 30000 ms, while 40000 ms stays as it is.
Millis startTimeout(Millis wanted) { return emulatedServer() ? std::max(wanted, kEmulatedStart) : wanted; }

ServerProcess::~ServerProcess() {
    // Every run ends with an orderly stop, so each test also checks that the
    // server survives what it did and exits cleanly.
    if (pid_ > 0) {
        // A server that already ended by itself is judged by its own exit status. After crash()
        // pid_ is -1, so this check is skipped.
        EXPECT_EQ(stop(Millis(3000)), 0) << "exit status after signal " << stopSignal();
    }
    // The log has to be read here, while folder_ still exists; members are destroyed after this
    // body.
    if (::testing::Test::HasFailure() && !folder().empty()) {
        std::string text = log();
        // Enough of the tail to explain a failure without flooding the output.
        if (text.size() > 6000) text = "...\n" + text.substr(text.size() - 6000);
        std::cerr << "---- server.log of the failed run (port " << port_ << ") ----\n" << text << "----\n";
    }
}

const std::string& ServerProcess::folder() const {
    static const std::string none;
    return folder_ ? folder_->path() : none;
}

bool ServerProcess::start(const std::string& config, const std::map<std::string, std::string>& resources,
                          Millis timeout) {
    timeout = startTimeout(timeout);
    folder_.emplace(folderPrefix_);
    if (folder().empty()) {
        ADD_FAILURE() << "cannot make a temp folder";
        return false;
    }
    const fs::path dir = test::utf8Path(folder());

    std::error_code ec;
    binary_ = copyServerInto(folder());
    if (binary_.empty()) {
        ADD_FAILURE() << "cannot copy the server binary " << serverCommand().binary;
        return false;
    }
    for (const auto& [path, content] : resources) {
        if (!writeFile(dir / "resources" / path, content)) {
            ADD_FAILURE() << "cannot write resource file " << path;
            return false;
        }
    }

    // A test never announces itself to a real master server: either it owns
    // the master on loopback, or listing is off.
    std::string base = config;
    const std::string master = configValue(config, "master");
    if (master.empty()) {
        // The leading line feed keeps the setting on a line of its own when the config text does
        // not end with one.
        base += "\nlisted = 0\n";
    } else if (master.rfind("127.0.0.1:", 0) != 0) {
        ADD_FAILURE() << "a test master must be on 127.0.0.1, got " << master;
        return false;
    }

    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        port_ = testclient::pickFreeUdpPort();
        if (port_ == 0) continue;
        // The file is rewritten from base on each attempt, so port lines from earlier attempts do
        // not pile up.
        if (!writeFile(dir / "server.cfg", base + "\nport = " + std::to_string(port_) + "\n")) return false;
        // A log left by the previous attempt could still hold the busy line and be taken for this
        // attempt's result.
        fs::remove(dir / "server.log", ec);
        if (!launch()) return false;

        bool started = false;
        // Ends at the start line, at the server's exit or at the timeout. An exit is reaped by
        // running() here, which fills in the exitStatus_ reported below.
        test::waitUntil(
            [&] {
                started = log().find(kStartLine) != std::string::npos;
                return started || !running();
            },
            timeout, kPollInterval);
        if (started) return true;
        if (running()) {
            ADD_FAILURE() << "no start line within " << timeout.count() << " ms";
            killHard();
            return false;
        }
        // Another process took the port between our probe and the server's bind.
        if (log().find(kPortBusyLine) != std::string::npos) continue;
        ADD_FAILURE() << "the server ended during start-up with status " << exitStatus_;
        return false;
    }
    ADD_FAILURE() << "no free UDP port after " << kPortAttempts << " attempts";
    return false;
}

// Returns true once the fork succeeds. A failed exec shows up later as exit status 127, and a
// failed chdir as 126.
bool ServerProcess::launch() {
    // A console line typed after the server died must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    // Without O_CLOEXEC the server would inherit the write end of its own stdin and could not see
    // end of file when the test closes its end. The dup2 copy on stdin does not carry the flag, so
    // it survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return false;
    }
    // Built before the fork so the child need not allocate. argv points into argvText, which must
    // stay unchanged until the exec.
    std::vector<std::string> argvText = serverArgv(binary_);
    std::vector<char*> argv;
    for (std::string& word : argvText) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string console = folder() + "/console.txt";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (child == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        // _exit leaves out the exit handlers and buffered output that the child inherited from the
        // test process.
        if (::chdir(folder().c_str()) != 0) ::_exit(126);
        // execvp: a launcher may be named without its folder.
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    stdinFd_ = fds[1];
    pid_ = child;
    exitStatus_ = -1;
    return true;
}

std::string ServerProcess::log() const {
    if (folder().empty()) return {};
    return readFile(test::utf8Path(folder()) / "server.log");
}

bool ServerProcess::waitForLog(const std::string& needle, Millis timeout, size_t from) const {
    return test::waitUntil(
        [&] {
            // The log is read again on each poll. Passing an earlier log().size() as `from` limits
            // the match to text written since.
            const std::string text = log();
            return text.size() > from && text.find(needle, from) != std::string::npos;
        },
        timeout, kPollInterval);
}

size_t ServerProcess::countLog(const std::string& needle, size_t from) const {
    const std::string text = log();
    size_t count = 0;
    // substr throws when `from` is past the end, hence the size check. A `from` in the middle of a
    // line counts the rest of it as a line.
    std::istringstream lines(text.size() > from ? text.substr(from) : std::string());
    std::string line;
    while (std::getline(lines, line))
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

bool ServerProcess::typeLine(const std::string& text) {
    if (stdinFd_ < 0) return false;
    const std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // A pipe may take only part of the line, so the loop goes on from `done`. If the server is
        // gone, write fails with EPIPE, because launch() ignores SIGPIPE.
        const ssize_t n = ::write(stdinFd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ServerProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // A normal exit keeps its code; death by signal 11 gives 128 + 11 = 139.
    if (r == pid_) exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    pid_ = -1;
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
    return false;
}

int ServerProcess::stop(Millis timeout) {
    // Reaps a server that has already ended and returns its saved status, so no signal goes to a
    // stale pid.
    if (!running()) return exitStatus_;
    if (emulatedServer()) timeout = std::max(timeout, kEmulatedStop);
    ::kill(pid_, stopSignal());
    if (waitForExit(timeout)) return exitStatus_;
    ADD_FAILURE() << "the server did not stop within " << timeout.count() << " ms; killed";
    killHard();
    return -1;
}

bool ServerProcess::waitForExit(Millis timeout) {
    return test::waitUntil([&] { return !running(); }, timeout, kPollInterval);
}

void ServerProcess::killHard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Drops the SIGKILL status, so a later stop() returns -1 rather than 137.
    exitStatus_ = -1;
    pid_ = -1;
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

}  // namespace vyr::e2e
