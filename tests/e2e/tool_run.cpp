/*
 * Turns a command line into a finished ToolRun by forking, polling for the child's end and only
 * then reading its output back. Output goes to files rather than pipes, so a talkative tool cannot
 * block on a full pipe while the parent merely waits. A run that cannot be set up records a test
 * failure and returns the default status -1.
 */
#include "tool_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_folder.h"
#include "support/wait.h"

namespace vyr::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ToolRun runTool(const std::string& binary, const std::vector<std::string>& args, Millis limit) {
    ToolRun run;
    const test::TempFolder scratch("vyr-tool");
    if (scratch.path().empty()) {
        ADD_FAILURE() << "cannot make a temp folder";
        return run;
    }
    const std::string outPath = scratch.file("out");
    const std::string errPath = scratch.file("err");

    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer into words, which must stay unchanged until the exec; {"a", "b"} gives
    // binary, a, b, null.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const auto started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stream buffers copied from the test process. The
        // caller sees 126 for failed redirection, 127 for a failed exec.
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    int status = 0;
    const bool ended = test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, Millis(5));
    // The blocking waitpid after SIGKILL reaps the child, leaving no zombie.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << binary << " did not end within " << limit.count() << " ms";
    } else if (WIFEXITED(status)) {
        // A tool ended by a signal of its own keeps -1, with no failure recorded here.
        run.status = WEXITSTATUS(status);
    }
    run.took = std::chrono::duration_cast<Millis>(Clock::now() - started);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

}  // namespace vyr::e2e
