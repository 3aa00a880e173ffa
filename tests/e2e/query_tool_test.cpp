// vyr-query, the built binary, against the real server on loopback and
// against a port where nobody answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "scenario.h"
#include "test_client.h"
#include "udp_endpoint.h"

namespace vyr::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ToolRun {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out;
    std::string err;
    Millis took{0};
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the tool with `args`, its output in files of a private folder; waits
// at most `limit`, then kills it (by its own pid) and reports -1.
ToolRun runQuery(const std::vector<std::string>& args, Millis limit = Millis(10000)) {
    ToolRun run;
    std::string pattern = (fs::temp_directory_path() / "vyr-query-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot make a temp folder";
        return run;
    }
    const fs::path dir = pattern;
    const std::string outPath = (dir / "out").string();
    const std::string errPath = (dir / "err").string();

    std::vector<std::string> words{VYR_QUERY_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const auto started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    bool ended = false;
    while (Clock::now() - started < limit) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(Millis(5));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "vyr-query did not end within " << limit.count() << " ms";
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.took = std::chrono::duration_cast<Millis>(Clock::now() - started);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return run;
}

// "Пинг:     0.3 мс" -> 0.3; -1 when the line is missing.
double pingOf(const std::string& out) {
    std::smatch m;
    static const std::regex line("Пинг: +([0-9]+\\.[0-9]) мс\n");
    if (!std::regex_search(out, m, line)) return -1;
    return std::atof(m[1].str().c_str());
}

class QueryTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start(quietConfig("name = Тестовый \"сервер\" \\ один\ngamemode = Гонки\nmaxplayers = 12\n")));
        target = "127.0.0.1:" + std::to_string(server.port());
    }
    ServerProcess server;
    std::string target;
};

TEST_F(QueryTool, PrintsNamePlayersSlotsModeAndRoundTrip) {
    TestClient player("127.0.0.2");
    ASSERT_TRUE(player.join(server.port(), "Гонщик", 1));
    ASSERT_EQ(barrier(player, 1), 1);

    const ToolRun run = runQuery({target});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Сервер:   Тестовый \"сервер\" \\ один\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Адрес:    " + target + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Игроки:   1/12\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Режим:    Гонки\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Протокол: 1\n"), std::string::npos) << run.out;
    const double ping = pingOf(run.out);
    EXPECT_GE(ping, 0.0) << run.out;
    EXPECT_LT(ping, 1000.0) << "a loopback round trip";
    EXPECT_EQ(run.out.find("обрезан"), std::string::npos);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST_F(QueryTool, JsonOutputIsOneEscapedObject) {
    const ToolRun run = runQuery({"--json", target});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    const std::string expectedStart = "{\"address\":\"" + target +
                                      "\",\"name\":\"Тестовый \\\"сервер\\\" \\\\ один\",\"players\":0,"
                                      "\"slots\":12,\"gamemode\":\"Гонки\",\"protocol\":1,\"rtt_ms\":";
    EXPECT_EQ(run.out.substr(0, expectedStart.size()), expectedStart) << run.out;
    static const std::regex tail("\"rtt_ms\":[0-9]+\\.[0-9]{2},\"complete\":true\\}\n$");
    EXPECT_TRUE(std::regex_search(run.out, tail)) << run.out;
}

TEST(QueryToolAlone, NoAnswerEndsWithStatusOneAfterTheTimeout) {
    // Nobody listens on a port that was free a moment ago.
    const uint16_t port = testclient::pickFreeUdpPort();
    ASSERT_NE(port, 0);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    const ToolRun run = runQuery({"--timeout", "300", target});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("vyr-query: сервер " + target + " не ответил за 300 мс"), std::string::npos) << run.err;
    EXPECT_GE(run.took.count(), 300);
    EXPECT_LT(run.took.count(), 3000);
}

TEST(QueryToolAlone, BadArgumentsEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--timeout", "0", "127.0.0.1"},
        {"--timeout", "abc", "127.0.0.1"},
        {"--timeout", "10x", "127.0.0.1"},
        {"127.0.0.1", "--timeout"},
        {"--verbose", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.2"},
        {"127.0.0.1:70000"},
        {"127.0.0.1:0"},
        {":30200"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "]";
        const ToolRun run = runQuery(args);
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_TRUE(run.out.empty()) << shown << ": " << run.out;
        EXPECT_NE(run.err.find("vyr-query"), std::string::npos) << shown << ": " << run.err;
    }
    const ToolRun help = runQuery({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Использование: vyr-query"), std::string::npos);
}

}  // namespace
}  // namespace vyr::e2e
