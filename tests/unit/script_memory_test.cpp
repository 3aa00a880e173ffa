// The per-resource cap on Lua memory: what a resource's own code is refused,
// what is never refused (a shrink, the prelude), that freed memory is
// credited back, that a resource that stays full is stopped with a line, and
// that a refusal inside the prelude's bookkeeping leaves its state intact.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "script_fixture.h"

namespace vyr::unit {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kCap = 4 * kMiB;

// Blocks taken straight from the state's allocator by the natives below, so
// that a test decides to the byte what is asked for and by whom.
struct Block {
    void* p = nullptr;
    size_t size = 0;
};
std::vector<Block> g_blocks;

void* callAlloc(lua_State* L, void* p, size_t oldSize, size_t newSize) {
    void* ud = nullptr;
    lua_Alloc f = lua_getallocf(L, &ud);
    return f(ud, p, oldSize, newSize);
}

// grow(bytes) -> index of the new block, or nil when refused
int grow(lua_State* L) {
    const auto size = static_cast<size_t>(luaL_checkinteger(L, 1));
    void* p = callAlloc(L, nullptr, 0, size);
    if (p == nullptr) return 0;
    g_blocks.push_back({p, size});
    lua_pushinteger(L, static_cast<lua_Integer>(g_blocks.size()));
    return 1;
}

// resize(index, bytes) -> true, or false when refused (the block stays)
int resize(lua_State* L) {
    Block& b = g_blocks.at(static_cast<size_t>(luaL_checkinteger(L, 1)) - 1);
    const auto size = static_cast<size_t>(luaL_checkinteger(L, 2));
    void* p = callAlloc(L, b.p, b.size, size);
    if (p != nullptr) b = {p, size};
    lua_pushboolean(L, p != nullptr);
    return 1;
}

// release(index)
int release(lua_State* L) {
    Block& b = g_blocks.at(static_cast<size_t>(luaL_checkinteger(L, 1)) - 1);
    if (b.p != nullptr) callAlloc(L, b.p, b.size, 0);
    b = {};
    return 0;
}

// setCap(bytes): the host's cap, changed from inside a resource's code.
int setCap(lua_State* L) {
    ScriptHost::of(L).setMemoryLimit(luaL_checkinteger(L, 1));
    return 0;
}

class ScriptMemory : public ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        host().setMemoryLimit(kCap);
        lua_register(state(), "grow", grow);
        lua_register(state(), "resize", resize);
        lua_register(state(), "release", release);
        lua_register(state(), "setCap", setCap);
    }
    void TearDown() override {
        for (Block& b : g_blocks)
            if (b.p != nullptr) callAlloc(state(), b.p, b.size, 0);
        g_blocks.clear();
        ScriptTest::TearDown();
    }
    int64_t held(const std::string& resource) {
        uint32_t slot = 0;
        return host().usage().find(resource, slot) ? host().usage().memory(slot) : -1;
    }
    // Started as the server starts one, so that the server's stop finds it.
    void startListed(const std::string& name, const std::string& code) {
        Resource res;
        res.name = name;
        res.instance = 1;
        server->resources.push_back(res);
        startCode(name, code);
    }
    std::string stateOf(const std::string& resource) {
        return eval("return GetResourceState('" + resource + "')");
    }
};

// Each body runs as a command of the resource "r" (its own code) and prints
// what it saw; the printed lines are compared, joined by '|'.
struct AllocCase {
    const char* name;
    const char* body;
    const char* printed;
};

const AllocCase kAllocCases[] = {
    {"growth past the cap is refused, one within it is not",
     "print(grow(3 * 1048576) ~= nil, grow(2 * 1048576) == nil, grow(65536) ~= nil)", "true  true  true"},
    {"a block that grows past the cap is refused and kept",
     "local b = grow(1048576) print(resize(b, 5 * 1048576), resize(b, 2 * 1048576))", "false  true"},
    {"freed memory is credited back",
     "local b = grow(3 * 1048576) print(grow(2 * 1048576) == nil) release(b) print(grow(3 * 1048576) ~= nil)",
     "true|true"},
};

class ScriptMemoryCases : public ScriptMemory, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(ScriptMemoryCases, OwnCodeOfTheResource) {
    const AllocCase& c = GetParam();
    startCode("r", std::string("RegisterCommand('go', function()\n") + c.body + "\nend)\n");
    newLines();
    ASSERT_TRUE(command(0, "go", ""));
    std::string printed;
    for (const std::string& line : newLines()) {
        if (!printed.empty()) printed += '|';
        printed += line;
    }
    EXPECT_EQ(printed, c.printed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptMemoryCases, ::testing::ValuesIn(kAllocCases),
                         [](const ::testing::TestParamInfo<AllocCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST_F(ScriptMemory, TheCapIsPerResourceAndThePreludeIsNeverRefused) {
    startCode("a", "RegisterCommand('take', function() print(grow(3 * 1048576) ~= nil) end)\n");
    startCode("b", "RegisterCommand('takeb', function() print(grow(3 * 1048576) ~= nil) end)\n");
    newLines();
    ASSERT_TRUE(command(0, "take", ""));
    ASSERT_TRUE(command(0, "takeb", ""));
    // Code of no resource, far past any resource's cap.
    EXPECT_EQ(eval("return grow(6 * 1048576) ~= nil"), "true");
    EXPECT_EQ(joined(), "true|true");
    EXPECT_GE(held("a"), 3 * kMiB);
    EXPECT_GE(held("b"), 3 * kMiB);
}

TEST_F(ScriptMemory, ShrinkIsNeverRefusedEvenOverTheCap) {
    // The cap comes down under what the resource holds while its own code
    // runs: a shrink still goes through, a growth does not.
    startCode("r",
              "RegisterCommand('go', function()\n"
              "  local block = grow(3 * 1048576)\n"
              "  setCap(1048576)\n"
              "  local a = resize(block, 2 * 1048576)\n"
              "  local b = resize(block, 2 * 1048576 + 4096)\n"
              "  local c = resize(block, 1024)\n"
              "  setCap(4 * 1048576)\n"
              "  print(a, b, c)\n"
              "end)\n");
    newLines();
    ASSERT_TRUE(command(0, "go", ""));
    EXPECT_EQ(joined(), "true  false  true");
    EXPECT_LT(held("r"), kMiB);
}

TEST_F(ScriptMemory, NoCapRefusesNothing) {
    host().setMemoryLimit(0);
    startCode("r", "RegisterCommand('go', function() print(grow(64 * 1048576) ~= nil) end)\n");
    newLines();
    ASSERT_TRUE(command(0, "go", ""));
    EXPECT_EQ(joined(), "true");
}

TEST_F(ScriptMemory, ScriptMemoryErrorNamesTheResourceAndItsMemory) {
    startListed("hog", "RegisterCommand('big', function()\n  local s = string.rep('x', 8 * 1048576)\n  print(#s)\nend)\n");
    newLines();
    ASSERT_TRUE(command(0, "big", ""));
    const std::vector<std::string> lines = newLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("[hog] ошибка в потоке: нехватка памяти: ресурс hog занимает ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" из 4.0 МиБ и просит ещё 8.0 МиБ"), std::string::npos) << lines[0];
    // One call failed; the resource is not full, so it stays and works.
    tickNow();
    EXPECT_EQ(stateOf("hog"), "started");
    startCode("probe", "RegisterCommand('small', function() print(#string.rep('x', 1000)) end)\n");
    newLines();
    ASSERT_TRUE(command(0, "small", ""));
    EXPECT_EQ(joined(), "1000");
}

TEST_F(ScriptMemory, ResourceThatStaysFullIsStoppedWithALine) {
    // Keeps all it makes (a list grows by small pieces), so after the
    // failure it still cannot take one more piece.
    startListed("hog",
              "hoard = nil\n"
              "CreateThread(function()\n"
              "  local i = 0\n"
              "  while true do i = i + 1; hoard = { s = ('x'):rep(64) .. i, next = hoard } end\n"
              "end)\n");
    const std::string started = joined();
    EXPECT_NE(started.find("[hog] ошибка в потоке: нехватка памяти: ресурс hog занимает"), std::string::npos)
        << started;
    EXPECT_EQ(stateOf("hog"), "started");
    tickNow();
    const std::string ticked = joined();
    EXPECT_NE(ticked.find("Ресурс hog останавливается: его скрипты занимают "), std::string::npos) << ticked;
    EXPECT_NE(ticked.find("при пределе 4.0 МиБ (script_memory_mb)"), std::string::npos) << ticked;
    EXPECT_EQ(stateOf("hog"), "stopped");
    // Stopped once; its memory goes with the next collection.
    tickNow();
    EXPECT_EQ(joined().find("останавливается"), std::string::npos);
    eval("collectgarbage()");
    EXPECT_LT(held("hog"), kMiB);
}

// Refused requests, and whether the resource is stopped at the tick: only
// when what it keeps leaves no room for a small request.
struct StopCase {
    const char* name;
    const char* body;  // top level of "r": blocks taken[1..n] are released at its stop
    bool stopped;
};

const StopCase kStopCases[] = {
    {"full to the last bytes", "fill(16)\n", true},
    {"refused a small request with a sixteenth free", "fill(65536)\nrelease(taken[n])\nn = n - 1\nrelease(taken[n])\nn = n - 1\nrelease(taken[n])\nn = n - 1\nrelease(taken[n])\nn = n - 1\n", false},
    {"one huge request while nearly empty", "assert(grow(1 << 30) == nil)\n", false},
    {"refused, then freed what it kept", "fill(65536)\nfor i = 1, n do release(taken[i]) end\nn = 0\n", false},
};

class ScriptMemoryStops : public ScriptMemory, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ScriptMemoryStops, OnlyAResourceLeftFull) {
    const StopCase& c = GetParam();
    // fill(smallest): takes blocks of 64 KiB, then of a quarter of that
    // and so on down to `smallest`, until each is refused.
    startListed("r", std::string("local taken, n = {}, 0\n"
                               "for i = 1, 1000 do taken[i] = false end\n"
                               "AddEventHandler('onResourceStop', function()\n"
                               "  for i = 1, n do release(taken[i]) end\n"
                               "end)\n"
                               "local function fill(smallest)\n"
                               "  collectgarbage()\n"
                               "  local size = 65536\n"
                               "  while size >= smallest do\n"
                               "    local b = grow(size)\n"
                               "    if b then n = n + 1 taken[n] = b else size = size // 4 end\n"
                               "  end\n"
                               "end\n") +
                       c.body);
    newLines();
    tickNow();
    const std::string ticked = joined();
    EXPECT_EQ(stateOf("r"), c.stopped ? "stopped" : "started") << c.name << ": " << ticked;
    EXPECT_EQ(ticked.find("Ресурс r останавливается") != std::string::npos, c.stopped) << c.name << ": " << ticked;
    if (c.stopped) {
        EXPECT_LT(held("r"), kMiB) << "its blocks went with its stop";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptMemoryStops, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST_F(ScriptMemory, RefusalInsideTheDispatchLeavesTheRunningEventIntact) {
    // The handler cancels its event, fills its memory to within one block
    // and raises another event with many handlers: the copy of their list
    // cannot be made. Its own event must stay cancelled, with its source
    // and resource.
    startCode("r",
              "for _ = 1, 10000 do AddEventHandler('inner', function() end) end\n"
              "AddEventHandler('outer', function()\n"
              "  CancelEvent()\n"
              "  local taken, n = {}, 0\n"
              "  for i = 1, 200 do taken[i] = false end\n"
              "  collectgarbage()\n"
              "  while true do local b = grow(65536) if not b then break end n = n + 1 taken[n] = b end\n"
              "  local ok, err = pcall(TriggerEvent, 'inner')\n"
              "  for i = 1, n do release(taken[i]) end\n"
              "  print(ok, tostring(err):find('not enough memory', 1, true) ~= nil, WasEventCanceled(), source,\n"
              "    GetCurrentResourceName())\n"
              "end)\n");
    newLines();
    EXPECT_FALSE(event("outer", 7));
    EXPECT_EQ(joined(), "false  true  true  7  r");
    // The prelude goes on as before: events dispatch, the resource stops.
    EXPECT_TRUE(event("inner", 1));
    stopResource("r");
    EXPECT_EQ(stateOf("r"), "stopped");
}

}  // namespace
}  // namespace vyr::unit
