// The real server with resource scripts: events the server raises reach the
// handlers, and a script that breaks what an event is built with fails that
// event alone, reported under the event's name.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"
#include "scenario.h"
#include "test_client.h"

namespace vyr::e2e {
namespace {

constexpr auto kWait = Millis(3000);

TEST(ScriptEvents, ReplacedVector3FailsTheSpawnEventUnderItsNameAndNothingElse) {
    ServerProcess server;
    const std::map<std::string, std::string> resources = {
        {"spawnwatch/fxmanifest.lua", "server_script 'main.lua'\n"},
        {"spawnwatch/main.lua",
         "AddEventHandler('playerSpawned', function(pos) print('spawned at ' .. tostring(pos)) end)\n"
         "RegisterCommand('breakvectors', function()\n"
         "  _G.vector3 = function() error('no vectors today', 0) end\n"
         "  print('vectors broken')\n"
         "end)\n"
         "RegisterCommand('ping', function() print('pong') end)\n"},
    };
    ASSERT_TRUE(server.start(quietConfig("resources = spawnwatch\n"), resources));
    TestClient player("127.0.0.2");
    ASSERT_TRUE(player.join(server.port(), "Spawner", 1));

    player.send(msg::SpawnReport, encodeSpawnReport({1.5f, 2.0f, 3.0f}));
    ASSERT_TRUE(server.waitForLog("spawned at vector3(1.500, 2.000, 3.000)", kWait));
    player.send(msg::ChatInput, encodeChatInput("/breakvectors"));
    ASSERT_TRUE(server.waitForLog("vectors broken", kWait));

    const size_t mark = server.log().size();
    player.send(msg::SpawnReport, encodeSpawnReport({4.0f, 5.0f, 6.0f}));
    // Handled in order after the spawn: proves the spawn is done with.
    player.send(msg::ChatInput, encodeChatInput("/ping"));
    ASSERT_TRUE(server.waitForLog("pong", kWait, mark));
    EXPECT_EQ(server.countLog("[lua] playerSpawned: no vectors today", mark), 1u) << server.log();
    EXPECT_EQ(server.countLog("spawned at", mark), 0u) << "the handlers never see a stand-in value";
    EXPECT_EQ(server.countLog("[lua] vector3", mark), 0u);
    EXPECT_EQ(barrier(player, 7), 1) << "the player stays connected";
}

}  // namespace
}  // namespace vyr::e2e
