// A runaway script cannot freeze the server: each place a script runs from
// gets a one-second budget, after which the call is aborted and reported
// with its resource and line, the players go on receiving snapshots, and the
// console still stops the server cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "harness.h"
#include "scenario.h"
#include "test_client.h"

namespace vyr::e2e {
namespace {

constexpr auto kWait = Millis(5000);
// script_timeout + 1 s: the longest a runaway may hold the players up.
constexpr auto kResume = Millis(2000);

enum class Trigger { None, Command, Event, NetEvent };

struct RunawayCase {
    const char* name;
    const char* manifest;
    const char* main;  // loop on line 2 of main.lua (or of the manifest)
    Trigger trigger;
    const char* where;  // what the log names
    bool traceback;     // a Lua traceback follows (a manifest is one short chunk)
};

const RunawayCase kRunaways[] = {
    {"command", "server_script 'main.lua'\n",
     "RegisterCommand('spin', function()\n  while true do end\nend)\n", Trigger::Command,
     "runaway/main.lua:2:", true},
    {"event", "server_script 'main.lua'\n",
     "AddEventHandler('playerSpawned', function()\n  while true do end\nend)\n", Trigger::Event,
     "runaway/main.lua:2:", true},
    {"net event", "server_script 'main.lua'\n",
     "RegisterNetEvent('spin', function()\n  while true do end\nend)\n", Trigger::NetEvent,
     "runaway/main.lua:2:", true},
    {"thread", "server_script 'main.lua'\n",
     "CreateThread(function() Wait(300)\n  while true do end\nend)\n", Trigger::None,
     "runaway/main.lua:2:", true},
    {"resource start", "server_script 'main.lua'\n", "local n = 0\nwhile true do n = n + 1 end\n",
     Trigger::None, "runaway/main.lua:2:", true},
    // The error cannot be caught for good, and a coroutine of the script's
    // own is watched like the handler that runs it.
    {"pcall around it", "server_script 'main.lua'\n",
     "RegisterCommand('spin', function()\n  while true do pcall(function() while true do end end) end\nend)\n",
     Trigger::Command, "runaway/main.lua:2:", true},
    {"own coroutine", "server_script 'main.lua'\n",
     "RegisterCommand('spin', function()\n  coroutine.wrap(function() while true do end end)()\nend)\n",
     Trigger::Command, "runaway/main.lua:2:", true},
    // Each handler it sets off is within the budget, the loop is not.
    {"events in a loop", "server_script 'main.lua'\n",
     "AddEventHandler('x', function() local t = os.clock() while os.clock() - t < 0.6 do end end)\n"
     "RegisterCommand('spin', function()\n  while true do TriggerEvent('x') end\nend)\n",
     Trigger::Command, "runaway/main.lua:3:", true},
    {"manifest", "server_script 'main.lua'\nwhile true do end\n", "print('never')\n", Trigger::None,
     "fxmanifest.lua:2:", false},
    // One call of the library that would take many seconds (a pattern that
    // backtracks) runs no script instruction, and is stopped all the same.
    {"library call", "server_script 'main.lua'\n",
     "RegisterCommand('spin', function()\n  string.find(string.rep('a', 30000), '.-.-.-.-.-b')\nend)\n",
     Trigger::Command, "runaway/main.lua:2:", true},
};

class Runaway : public ::testing::TestWithParam<RunawayCase> {};

TEST_P(Runaway, IsAbortedWithItsLineAndTheServerGoesOn) {
    const RunawayCase& c = GetParam();
    ServerProcess server;
    const std::map<std::string, std::string> resources = {
        {"runaway/fxmanifest.lua", c.manifest},
        {"runaway/main.lua", c.main},
    };
    ASSERT_TRUE(server.start(quietConfig("script_timeout = 1\nresources = runaway\n"), resources));
    TestClient viewer("127.0.0.2");
    TestClient mover("127.0.0.3");
    ASSERT_TRUE(startSnapshots(server, viewer, mover, kWait)) << "snapshots flow before the runaway";

    const auto triggered = std::chrono::steady_clock::now();
    switch (c.trigger) {
    case Trigger::Command: mover.send(msg::ChatInput, encodeChatInput("/spin")); break;
    case Trigger::Event: mover.send(msg::SpawnReport, encodeSpawnReport({1.0f, 1.0f, 0.0f})); break;
    case Trigger::NetEvent: mover.send(msg::NetEvent, encodeNetEvent("spin", {})); break;
    case Trigger::None: break;
    }
    ASSERT_TRUE(server.waitForLog("превышено время выполнения", kWait)) << server.log();
    viewer.pumpFor(Millis(20));  // what was queued before the abort
    const size_t mark = viewer.received.size();
    mover.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(2, 1, 0)), false);
    EXPECT_TRUE(viewer.waitForMessage<PlayerSnapshotMsg>(kResume, nullptr, mark))
        << "snapshots resume after the abort";
    if (c.trigger != Trigger::None) {
        EXPECT_LE(std::chrono::steady_clock::now() - triggered, kResume)
            << "the players waited longer than the budget and a second";
    }
    const std::string log = server.log();
    EXPECT_NE(log.find(std::string(c.where) + " превышено время выполнения"), std::string::npos) << log;
    EXPECT_NE(log.find("runaway"), std::string::npos) << log;
    if (c.traceback) {
        EXPECT_NE(log.find("stack traceback:"), std::string::npos) << log;
    }

    ASSERT_TRUE(server.typeLine("quit"));
    EXPECT_EQ(server.stop(kWait), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, Runaway, ::testing::ValuesIn(kRunaways),
                         [](const ::testing::TestParamInfo<RunawayCase>& info) { return caseName(info.param.name); });

// A stop asked for during a runaway call: the signal aborts the call at
// once, even with a budget far away; `quit` typed meanwhile runs as soon as
// the budget has aborted it.
struct StopCase {
    const char* name;
    const char* timeout;   // script_timeout
    bool bySignal;         // else `quit` on the console
    const char* abortText;
    const char* runaway;   // line 3 of the command
};

constexpr const char* kLoop = "while true do end";
// A single library call that runs for many seconds without an instruction.
constexpr const char* kLongCall = "string.find(string.rep('a', 30000), '.-.-.-.-.-b')";

const StopCase kStops[] = {
    {"signal", "60", true, "сервер останавливается, вызов прерван", kLoop},
    {"quit", "1", false, "превышено время выполнения", kLoop},
    {"signal in a library call", "60", true, "сервер останавливается, вызов прерван", kLongCall},
    {"quit in a library call", "1", false, "превышено время выполнения", kLongCall},
};

class StopDuringRunaway : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringRunaway, TakesEffectWithinTheBudget) {
    const StopCase& c = GetParam();
    ServerProcess server;
    const std::map<std::string, std::string> resources = {
        {"runaway/fxmanifest.lua", "server_script 'main.lua'\n"},
        {"runaway/main.lua",
         std::string("RegisterCommand('spin', function()\n  print('spinning')\n  ") + c.runaway + "\nend)\n"},
    };
    ASSERT_TRUE(server.start(quietConfig(std::string("script_timeout = ") + c.timeout + "\nresources = runaway\n"),
                             resources));
    TestClient mover("127.0.0.3");
    ASSERT_TRUE(mover.join(server.port(), "Mover", 2));
    mover.send(msg::ChatInput, encodeChatInput("/spin"));
    ASSERT_TRUE(server.waitForLog("spinning", kWait)) << server.log();
    if (c.bySignal) {
        // stop() sends the signal and fails the test unless the server is
        // gone within the time given.
        EXPECT_EQ(server.stop(kResume), 0);
    } else {
        ASSERT_TRUE(server.typeLine("quit"));
        EXPECT_TRUE(server.waitForExit(kResume)) << "quit did not stop the server within the budget and a second";
        EXPECT_EQ(server.stop(kWait), 0);
    }
    const std::string log = server.log();
    EXPECT_NE(log.find(c.abortText), std::string::npos) << log;
    EXPECT_NE(log.find("runaway/main.lua:3:"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Ways, StopDuringRunaway, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return caseName(info.param.name); });

// A handler that is slow but within its budget, by its own work or waiting
// for the system in a call nothing can interrupt: the late tick is blamed
// on it either way.
struct SlowCase {
    const char* name;
    const char* body;  // takes about 0.4 s
    bool posixShell;   // needs a POSIX shell (not there under Wine)
};

const SlowCase kSlowCases[] = {
    {"busy", "local t = os.clock()\n  while os.clock() - t < 0.4 do end", false},
    {"os execute", "os.execute('sleep 0.4')", true},
    // The console keeps waiting for a line meanwhile: the pipe must not wait
    // for it.
    {"io popen", "assert(io.popen('sleep 0.4; echo x'):read('a') == 'x\\n')", true},
};

class SlowHandler : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowHandler, GivesOneHitchLineNamingItAndPerfListsIt) {
    const SlowCase& c = GetParam();
    if (c.posixShell && emulatedServer()) GTEST_SKIP() << "no POSIX shell for the emulated server";
    ServerProcess server;
    const std::map<std::string, std::string> resources = {
        {"slowpoke/fxmanifest.lua", "server_script 'main.lua'\n"},
        {"slowpoke/main.lua",
         std::string("RegisterCommand('slow', function()\n  ") + c.body + "\n  print('slow done')\nend)\n"},
    };
    ASSERT_TRUE(server.start(quietConfig("script_timeout = 5\nresources = slowpoke\n"), resources));
    const size_t mark = server.log().size();
    ASSERT_TRUE(server.typeLine("slow"));
    ASSERT_TRUE(server.waitForLog("slow done", kWait, mark));
    ASSERT_TRUE(server.waitForLog("Тик опоздал", kWait, mark)) << server.log();
    ASSERT_TRUE(server.typeLine("perf"));
    ASSERT_TRUE(server.waitForLog("Худший — самый долгий", kWait, mark));
    EXPECT_EQ(server.countLog("Тик опоздал", mark), 1u) << server.log();
    EXPECT_EQ(server.countLog("больше всех: slowpoke ", mark), 1u) << server.log();
    EXPECT_EQ(server.countLog("превышено", mark), 0u);
    EXPECT_EQ(server.countLog("slowpoke  ", mark), 1u) << "perf has a row for it: " << server.log();
    EXPECT_EQ(server.countLog("(ядро)  ", mark), 1u) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Ways, SlowHandler, ::testing::ValuesIn(kSlowCases),
                         [](const ::testing::TestParamInfo<SlowCase>& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace vyr::e2e
