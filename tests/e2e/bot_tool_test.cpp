// vyr-bot, the built binary: its help and usage errors, and a short run of
// one bot that types a chat line, raises a network event with arguments and
// says goodbye, against the real server on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "scenario.h"
#include "tool_run.h"

#ifdef VYR_BOT_BIN

namespace vyr::e2e {
namespace {

// Runs the bot binary through runBot and judges it by exit status, stdout and stderr, and in the
// two live tests also by the log of a server started first, since the bot needs its port. The
// statuses told apart are 0 for a complete run, 2 for a usage error and 3 for a run in which bots
// were refused. The server log is searched for the bots only after runBot has returned, so these
// checks read what a finished run left behind.
ToolRun runBot(const std::vector<std::string>& args, Millis limit = Millis(20000)) {
    return runTool(VYR_BOT_BIN, args, limit);
}

TEST(BotTool, HelpNamesEveryOptionAndUsageErrorsExitWithTwo) {
    const ToolRun help = runBot({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty()) << help.err;
    for (const char* option :
         {"--server", "--bots", "--drivers", "--area", "--walk-speed", "--drive-speed", "--join-window",
          "--warmup", "--duration", "--rate", "--tickrate", "--timeout", "--threads", "--server-pid",
          "--raw", "--join-only", "--first-ip", "--name", "--seed", "--json", "--profile-out", "--chat", "--event",
          "--arg", "--help"}) {
        // The two leading spaces are part of the searched text, so an option merely mentioned
        // after a single space in running text does not count.
        EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos) << option << " is not explained";
    }
    EXPECT_EQ(runBot({"-h"}).status, 0);

    struct Row {
        std::vector<std::string> args;
        std::string said;  // on stderr
    };
    // No server runs in this test: each row has to fail on its arguments alone, before port 1
    // could matter. The name row holds 65 bytes, one past the limit its message states.
    const std::vector<Row> rows = {
        {{}, "не задан --server"},
        {{"--bots", "1"}, "не задан --server"},
        {{"--server", "127.0.0.1"}, "--server ждёт IP:ПОРТ"},
        {{"--server", "127.0.0.1:1", "--arg", "1"}, "--arg относится к --event"},
        {{"--server", "127.0.0.1:1", "--nonsense"}, "неизвестный параметр --nonsense"},
        {{"--server", "127.0.0.1:1", "--bots"}, "у --bots нет значения"},
        {{"--server", "127.0.0.1:1", "--name", std::string(65, 'x')}, "--name длиннее 64 байт"},
    };
    for (const Row& row : rows) {
        const ToolRun run = runBot(row.args);
        EXPECT_EQ(run.status, 2) << row.said;
        EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("vyr-bot --help"), std::string::npos) << "points to the help";
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST(BotTool, BotTypesChatRaisesAnEventWithArgumentsAndLeaves) {
    ServerProcess server;
    // The handler prints each argument with its type. It counts with select('#', ...) because that
    // includes nil arguments, and math.type gives integer or float for numbers but nil for
    // everything else, where type(v) takes over.
    const std::map<std::string, std::string> resources = {
        {"probe/fxmanifest.lua", "server_script 'sv.lua'\n"},
        {"probe/sv.lua",
         "RegisterNetEvent('probe:hit', function(...)\n"
         "  local parts = {}\n"
         "  for i = 1, select('#', ...) do\n"
         "    local v = select(i, ...)\n"
         "    parts[#parts + 1] = (math.type(v) or type(v)) .. '=' .. tostring(v)\n"
         "  end\n"
         "  print('probe from ' .. source .. ': ' .. table.concat(parts, ','))\n"
         "end)\n"
         "RegisterCommand('ping', function(src, args) print('pong ' .. src .. ' ' .. (args[1] or '')) end)\n"},
    };
    ASSERT_TRUE(server.start(quietConfig("resources = probe\n"), resources));
    // The --arg texts cover one value type each: 5 arrives as an integer, 2.5 as a float, and the
    // s: prefix keeps 42 a string. The second chat line starts with a slash and reaches the ping
    // command, with 7 as args[1].
    const ToolRun run = runBot({"--server", "127.0.0.1:" + std::to_string(server.port()), "--bots", "1",
                                "--first-ip", "127.0.0.2", "--warmup", "0", "--duration", "0.5", "--timeout",
                                "15", "--chat", "привет", "--chat", "/ping 7", "--event", "probe:hit",
                                "--arg", "5", "--arg", "2.5", "--arg", "true", "--arg", "nil", "--arg",
                                "s:42", "--arg", "слово"});
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("\"ready\": 1"), std::string::npos) << run.out;

    EXPECT_TRUE(server.waitForLog("[чат] bot00000: привет", Millis(3000)));
    EXPECT_TRUE(server.waitForLog("pong 1 7", Millis(3000)));
    EXPECT_TRUE(server.waitForLog(
        "probe from 1: integer=5,float=2.5,boolean=true,nil=nil,string=42,string=слово", Millis(3000)))
        << server.log();
    // In the order given, after the bot entered the game.
    const std::string log = server.log();
    // A text that is missing yields npos, the largest size_t, so a missing left side fails here. A
    // missing right side would pass, which is why the waits above check the presence of each line
    // first.
    EXPECT_LT(log.find("bot00000 загрузил ресурсы"), log.find("[чат] bot00000: привет"));
    EXPECT_LT(log.find("[чат] bot00000: привет"), log.find("pong 1 7"));
    EXPECT_LT(log.find("pong 1 7"), log.find("probe from 1"));
    EXPECT_TRUE(server.waitForLog("Отключился bot00000 (id 1): вышел", Millis(3000)))
        << "the bot says goodbye instead of falling silent";
}

TEST(BotTool, NamesTakeThePrefixAndRefusalsAreCountedByReason) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig("maxplayers = 2\n")));
    ASSERT_TRUE(server.typeLine("banip 127.0.0.4"));
    // The ban has to be in force before the first bot connects, otherwise the bot at that address
    // could take one of the two slots.
    ASSERT_TRUE(server.waitForLog("Бан 127.0.0.4", Millis(3000)));
    // Four bots, two slots, one banned address: whatever the order of the
    // connects, two get in, the banned one is refused for the ban and the
    // last for the full server.
    const ToolRun run = runBot({"--server", "127.0.0.1:" + std::to_string(server.port()), "--bots", "4",
                                "--first-ip", "127.0.0.2", "--join-only", "--join-window", "0.2", "--timeout",
                                "15", "--name", "Тест_"});
    EXPECT_EQ(run.status, 3) << run.err << run.out;
    EXPECT_NE(run.out.find("\"ready\": 2, \"denied\": 2"), std::string::npos) << run.out;
    // The searched text fixes the order of the two reasons, although the refusals may happen in
    // either order. It is also their UTF-8 byte order: D0 92 comes before D0 A1.
    EXPECT_NE(run.out.find("\"denied_reasons\": {\"Вы заблокированы на этом сервере\": 1, \"Сервер заполнен\": 1}"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("отказано ботам: 1: \"Сервер заполнен\""), std::string::npos) << run.err;
    // Bot numbers have five digits, as in bot00000, so leaving out the last one matches whichever
    // two of the four got in.
    EXPECT_EQ(server.countLog("Подключился Тест_0000"), 2u) << server.log();
    EXPECT_EQ(server.countLog("Подключился bot"), 0u) << server.log();
}

}  // namespace
}  // namespace vyr::e2e

#endif  // VYR_BOT_BIN
