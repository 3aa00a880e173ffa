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
#include "tool_run.h"
#include "scenario.h"
#include "support/wait.h"
#include "test_client.h"
#include "udp_endpoint.h"

namespace vyr::e2e {
namespace {

namespace fs = std::filesystem;

ToolRun runQuery(const std::vector<std::string>& args, Millis limit = Millis(10000)) {
    return runTool(VYR_QUERY_BIN, args, limit);
}

// "Пинг:     0.3 мс" -> 0.3; -1 when the line is missing.
double pingOf(const std::string& out) {
    std::smatch m;
    // Exactly one decimal and the line end are required, so a change of format gives -1, which the
    // caller's check for at least 0 turns into a failure.
    static const std::regex line("Пинг: +([0-9]+\\.[0-9]) мс\n");
    if (!std::regex_search(out, m, line)) return -1;
    return std::atof(m[1].str().c_str());
}

class QueryTool : public ::testing::Test {
protected:
    // The quotes and the backslash in the name must come out unchanged in the plain output and
    // escaped in the JSON. A failed ASSERT here keeps the test body from running.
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
    // The first line break being the last byte proves both that there is one and that nothing
    // follows it.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    // The text is compared exactly up to the round trip time, which differs from run to run; the
    // pattern below covers the rest. No client has joined, hence 0 players.
    const std::string expectedStart = "{\"address\":\"" + target +
                                      "\",\"name\":\"Тестовый \\\"сервер\\\" \\\\ один\",\"players\":0,"
                                      "\"slots\":12,\"gamemode\":\"Гонки\",\"protocol\":1,\"rtt_ms\":";
    EXPECT_EQ(run.out.substr(0, expectedStart.size()), expectedStart) << run.out;
    static const std::regex tail("\"rtt_ms\":[0-9]+\\.[0-9]{2},\"complete\":true\\}\n$");
    EXPECT_TRUE(std::regex_search(run.out, tail)) << run.out;
}

TEST(QueryToolAlone, NoAnswerEndsWithStatusOneAfterTheTimeout) {
    // A socket of our own that hears the queries and never answers: the
    // port cannot be taken by a server of a test running beside this one.
    testclient::UdpEndpoint silent;
    ASSERT_TRUE(silent.open("127.0.0.1", 0));
    const std::string target = "127.0.0.1:" + std::to_string(silent.local().port);
    const ToolRun run = runQuery({"--timeout", "800", target});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("vyr-query: сервер " + target + " не ответил за 800 мс"), std::string::npos) << run.err;
    // The lower bound shows that the tool used its whole timeout; the upper one leaves room for
    // process start on a slow machine.
    EXPECT_GE(run.took.count(), 800);
    EXPECT_LT(run.took.count(), 4000);

    // The queries did go out: full-size information queries, repeated
    // while no answer came, each with its own id.
    std::vector<uint32_t> ids;
    Bytes datagram;
    testclient::Endpoint from;
    // The queries have been waiting in the socket's buffer since the tool ran, so a zero timeout
    // is enough to drain them.
    while (silent.receive(datagram, from, 0)) {
        // Being fatal, this also guards the reads of bytes 0 to 6 below.
        ASSERT_EQ(datagram.size(), 1024u);
        EXPECT_EQ(datagram[0], 0x56);
        EXPECT_EQ(datagram[1], 0x59);
        EXPECT_EQ(datagram[2], 1) << "information query";
        // The id is little-endian: bytes 01 02 00 00 give 513.
        ids.push_back(static_cast<uint32_t>(datagram[3]) | static_cast<uint32_t>(datagram[4]) << 8 |
                      static_cast<uint32_t>(datagram[5]) << 16 | static_cast<uint32_t>(datagram[6]) << 24);
    }
    ASSERT_GE(ids.size(), 2u) << "a lost query is repeated";
    // The sum is unsigned 32-bit, so the check also holds when the ids wrap from the largest value
    // to 0.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
}

// Answers the first information query on `socket` with a reply whose texts
// carry what a hostile or broken server might send.
void answerOnce(testclient::UdpEndpoint& socket, const std::string& name, const std::string& gamemode) {
    // Other datagrams are skipped until a query with a complete id arrives. The search ends after
    // about 5 seconds, so the thread running this can be joined even if the tool never asks.
    Bytes query;
    testclient::Endpoint from;
    // The receive itself waits, up to 50 ms a call.
    const bool asked = test::waitUntil(
        [&] { return socket.receive(query, from, 50) && query.size() >= 7 && query[2] == 1; }, Millis(5000),
        Millis(0));
    if (!asked) return;
    WireWriter w;
    w.u8(0x56).u8(0x59).u8(2);
    // Bytes 3 to 6 go back unchanged, so that the tool can match the reply to its query.
    w.raw(Bytes(query.begin() + 3, query.begin() + 7));  // the query's id
    // Protocol 1, then the name, 3 players, 8 slots and the mode; the test below looks for these
    // numbers in the JSON.
    w.u16(1).str(name).u16(3).u16(8).str(gamemode);
    socket.sendTo(from, w.bytes);
}

TEST(QueryToolAlone, ControlCharactersFromTheReplyAreNotPrinted) {
    testclient::UdpEndpoint fake;
    ASSERT_TRUE(fake.open("127.0.0.1", 0));
    // ESC sequences, a C1 control (U+009B), a broken UTF-8 byte, a quote.
    const std::string name = "Злой\x1b]0;title\x07 \"сервер\"\xc2\x9b" "2J\xff!";
    // runQuery blocks until the tool ends, so the reply has to come from a second thread. The
    // socket is already open, and a query sent before the thread gets going waits in its buffer.
    std::thread responder([&] { answerOnce(fake, name, "Mode\r\nFake: line"); });
    const ToolRun run = runQuery({"--json", "127.0.0.1:" + std::to_string(fake.local().port)});
    // Joined before the first ASSERT after the run: returning with a joinable std::thread would
    // terminate the whole test program.
    responder.join();
    ASSERT_EQ(run.status, 0) << run.err;
    // The final line break is left out as the one control byte allowed. As unsigned char, the
    // bytes of Cyrillic letters compare as 128 and above, not as negative numbers.
    for (unsigned char c : run.out.substr(0, run.out.size() - 1))
        EXPECT_GE(c, 0x20) << "a control byte reached the output: " << run.out;
    // Both bytes of this character are above 0x20, so the loop cannot notice it.
    EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << "a C1 control reached the output";
    // Only the control characters and the broken byte disappear. What followed them, such as
    // "]0;title" and "2J", stays as harmless text.
    EXPECT_NE(run.out.find("\"name\":\"Злой]0;title \\\"сервер\\\"2J!\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"gamemode\":\"ModeFake: line\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"players\":3,\"slots\":8"), std::string::npos) << run.out;
}

TEST(QueryToolAlone, BadArgumentsEndWithStatusTwo) {
    // In turn: no target, a zero timeout, one that is no number, one with a trailing letter, one
    // without its value, an unknown option, two targets, a port above 65535, port 0, and a port
    // without a host.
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
    // Help that was asked for goes to stdout with status 0, unlike the errors above, which leave
    // stdout empty.
    const ToolRun help = runQuery({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Использование: vyr-query"), std::string::npos);
}

}  // namespace
}  // namespace vyr::e2e
