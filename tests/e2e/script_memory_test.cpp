// A script cannot take the server's memory: each resource's Lua memory has
// a cap (script_memory_mb), a call that would pass it fails with a memory
// error naming the resource, a resource that stays full is stopped, and the
// players go on receiving snapshots throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>

#include "harness.h"
#include "scenario.h"
#include "test_client.h"

namespace vyr::e2e {
namespace {

constexpr auto kWait = Millis(8000);
constexpr auto kSample = Millis(2000);

struct HogCase {
    const char* name;
    const char* main;      // main.lua of the resource "hog"
    const char* netEvent;  // sent with the integer below; nullptr: none
    int64_t count;
    bool stopped;  // the resource stays full and is stopped
};

const HogCase kHogs[] = {
    // Keeps every string it makes (in a list that grows by small pieces):
    // full for good, so stopped.
    {"growing thread",
     "CreateThread(function()\n"
     "  local i = 0\n"
     "  while true do\n"
     "    for _ = 1, 5000 do i = i + 1; hoard = { s = ('x'):rep(64) .. i, next = hoard } end\n"
     "    Wait(0)\n"
     "  end\n"
     "end)\n",
     nullptr, 0, true},
    // The size comes from the client: that call fails, the resource stays.
    {"client sized string",
     "RegisterNetEvent('rep', function(n)\n"
     "  print('rep ' .. #string.rep('x', n))\n"
     "end)\n",
     "rep", (int64_t{1} << 31) - 1024, false},
};

class MemoryHog : public ::testing::TestWithParam<HogCase> {};

TEST_P(MemoryHog, FailsInItsOwnCallAndTheServerGoesOn) {
    const HogCase& c = GetParam();
    ServerProcess server;
    const std::map<std::string, std::string> resources = {
        {"hog/fxmanifest.lua", "server_script 'main.lua'\n"},
        {"hog/main.lua", c.main},
    };
    ASSERT_TRUE(server.start(quietConfig("script_memory_mb = 16\nresources = hog\n"), resources));
    TestClient viewer("127.0.0.2");
    TestClient mover("127.0.0.3");
    ASSERT_TRUE(startSnapshots(server, viewer, mover, kWait)) << "snapshots flow before the attack";

    const auto began = std::chrono::steady_clock::now();
    if (c.netEvent != nullptr)
        mover.send(msg::NetEvent, encodeNetEvent(c.netEvent, {ScriptValue::integerValue(c.count)}));
    if (c.stopped) {
        // Refused near its cap (its thread may meet the memory error first,
        // or the refusal of a growth Lua lets fail quietly), still full after
        // a collection at the tick: stopped with the line that says why.
        ASSERT_TRUE(server.waitForLog("Ресурс hog останавливается: его скрипты занимают", kWait)) << server.log();
        ASSERT_TRUE(server.waitForLog("Ресурс hog остановлен", kWait)) << server.log();
        EXPECT_EQ(server.countLog("Ресурс hog останавливается"), 1u) << server.log();
    } else {
        ASSERT_TRUE(server.waitForLog("нехватка памяти: ресурс hog занимает", kWait)) << server.log();
    }
    const double reactSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    viewer.pumpFor(Millis(20));
    const size_t mark = viewer.received.size();
    mover.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(2, 1, 0)), false);
    viewer.pumpFor(kSample);
    const size_t snapshots = viewer.count<PlayerSnapshotMsg>(nullptr, mark);
    // A figure for the record; the rate itself is the bench's business.
    std::cout << "[memory] " << c.name << ": reaction " << reactSeconds << " s, "
              << static_cast<double>(snapshots) * 1000.0 / static_cast<double>(kSample.count())
              << " snapshots/s after\n";
    EXPECT_GT(snapshots, 0u) << "snapshots go on after the attack";
    EXPECT_TRUE(server.running());

    if (!c.stopped) {
        // The resource is still there and answers a sane request.
        const size_t from = server.log().size();
        mover.send(msg::NetEvent, encodeNetEvent(c.netEvent, {ScriptValue::integerValue(10)}));
        EXPECT_TRUE(server.waitForLog("rep 10", kWait, from)) << server.log();
        EXPECT_EQ(server.countLog("Ресурс hog остановлен"), 0u) << server.log();
    }
    ASSERT_TRUE(server.typeLine("quit"));
    EXPECT_EQ(server.stop(kWait), 0);
}

INSTANTIATE_TEST_SUITE_P(Attacks, MemoryHog, ::testing::ValuesIn(kHogs),
                         [](const ::testing::TestParamInfo<HogCase>& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace vyr::e2e
