#include <gtest/gtest.h>
#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"
#include "script_fixture.h"

namespace {

using vyr::test::ScriptTest;
using vyr::L;

class ScriptHost : public ScriptTest {
protected:
    vyr::Player& addPlayer(uint16_t id, bool admin) {
        auto p = std::make_unique<vyr::Player>();
        p->id = id;
        p->name = "p" + std::to_string(id);
        p->admin = admin;
        vyr::Player& ref = *p;
        server->players[id] = std::move(p);
        return ref;
    }
};

bool containsLine(const std::vector<std::string>& lines, const std::string& want) {
    for (const std::string& l : lines)
        if (l == want) return true;
    return false;
}

int pushNameArg(lua_State* state, void* user) {
    lua_pushstring(state, static_cast<const char*>(user));
    return 1;
}

int pushPosition(lua_State* state, void*) {
    lua_getglobal(state, "vector3");
    lua_pushnumber(state, 1.5);
    lua_pushnumber(state, 2.0);
    lua_pushnumber(state, 3.0);
    lua_call(state, 3, 1);
    return 1;
}

TEST_F(ScriptHost, StartsWithServerFlagAndChatEventAcceptedFromPlayers) {
    EXPECT_EQ(eval("return __isServer"), "true");
    startCode("chat", "AddEventHandler('chat:addMessage', function(m) print('got ' .. m) end)");
    newLines();
    vyr::ByteWriter w;
    w.u8(1);
    w.u8(5);
    w.u32(2);
    w.raw("hi", 2);
    vyr::ByteReader r(w.data(), w.size());
    EXPECT_TRUE(vyr::scriptNetEvent("chat:addMessage", 3, r));
    EXPECT_EQ(joined(), "got hi");
}

TEST_F(ScriptHost, PassesServerFilesInOrderWithTheirBytes) {
    const std::string withZero = std::string("local s = '") + "a" + std::string(1, '\0') +
                                 "b' print('len ' .. #s)";
    start("res", {{"shared.lua", "print('shared ' .. GetCurrentResourceName())"},
                  {"sub/server.lua", withZero}});
    EXPECT_EQ(joined(), "shared res|len 3");
}

TEST_F(ScriptHost, ResourceWithoutServerFilesStillRaisesStart) {
    startCode("watcher", "AddEventHandler('onResourceStart', function(n) print('started ' .. n) end)");
    EXPECT_EQ(joined(), "started watcher");
    start("empty", {});
    EXPECT_EQ(joined(), "started empty");
}

TEST_F(ScriptHost, EventResultFollowsCancellationOnly) {
    EXPECT_TRUE(vyr::scriptEvent("playerJoining", 1, nullptr, nullptr));  // no handler at all
    startCode("gate",
              "AddEventHandler('playerConnecting', function(name)\n"
              "  print('connecting ' .. name .. ' ' .. source)\n"
              "  if name == 'bad' then CancelEvent() end\n"
              "end)\n"
              "AddEventHandler('playerDropped', function() error('boom') end)\n"
              "AddEventHandler('playerDropped', function(reason) print('dropped ' .. reason) end)\n");
    newLines();
    char good[] = "good";
    char bad[] = "bad";
    EXPECT_TRUE(vyr::scriptEvent("playerConnecting", 4, pushNameArg, good));
    EXPECT_FALSE(vyr::scriptEvent("playerConnecting", 5, pushNameArg, bad));
    EXPECT_EQ(joined(), "connecting good 4|connecting bad 5");

    char reason[] = "timeout";
    EXPECT_TRUE(vyr::scriptEvent("playerDropped", 4, pushNameArg, reason));
    const std::vector<std::string> lines = newLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("[gate] ошибка в потоке: gate/main.lua:5: boom", 0), 0u) << lines[0];
    EXPECT_TRUE(containsLine(lines, "dropped timeout"));
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptHost, EventArgumentsMayBeBuiltWithVector3) {
    startCode("spawn",
              "AddEventHandler('playerSpawned', function(p) print(IsVector3(p), tostring(p)) end)");
    newLines();
    EXPECT_TRUE(vyr::scriptEvent("playerSpawned", 2, pushPosition, nullptr));
    EXPECT_EQ(joined(), "true  vector3(1.500, 2.000, 3.000)");
}

TEST_F(ScriptHost, ArgumentCallbackErrorIsReportedUnderTheEventName) {
    eval("vector3 = function() error('no vectors today', 0) end");
    EXPECT_TRUE(vyr::scriptEvent("playerSpawned", 2, pushPosition, nullptr));
    EXPECT_EQ(joined(), "[lua] playerSpawned: no vectors today");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptHost, BrokenEntryFunctionsAreReportedWithTheirLabels) {
    eval("__dispatch = nil __command = 5 __startResource = nil __stopResource = nil");
    newLines();
    EXPECT_TRUE(vyr::scriptEvent("playerJoining", 1, nullptr, nullptr));
    vyr::ByteReader empty;
    EXPECT_TRUE(vyr::scriptNetEvent("custom", 1, empty));
    EXPECT_FALSE(vyr::scriptCommand(0, "help", ""));
    start("r", {});
    vyr::scriptStopResource("r");
    const std::vector<std::string> lines = newLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("[lua] playerJoining: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[lua] custom: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("[lua] command: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("[lua] start resource: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("[lua] stop resource: ", 0), 0u) << lines[4];
}

TEST_F(ScriptHost, ErrorValuesThatAreNotTextAreStillReported) {
    eval("__tick = function() error(setmetatable({}, {__tostring = function() return 'custom' end})) end");
    vyr::scriptTick();
    eval("__tick = function() error(setmetatable({}, {__tostring = function() error('x') end})) end");
    vyr::scriptTick();
    eval("__tick = function() error() end");
    vyr::scriptTick();
    EXPECT_EQ(joined(), "[lua] tick: custom|[lua] tick: table|[lua] tick: nil");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptHost, NetEventsNeedRegistration) {
    startCode("net",
              "AddEventHandler('local:only', function() print('local ran') end)\n"
              "RegisterNetEvent('net:ok', function(...) print('n=' .. select('#', ...), ...) end)\n");
    newLines();
    vyr::ByteWriter w;
    w.u8(2);
    w.u8(2);       // true
    w.u8(3);       // integer 7
    w.u64(7);
    w.u8(0xEE);    // trailing bytes are ignored
    {
        vyr::ByteReader r(w.data(), w.size());
        EXPECT_TRUE(vyr::scriptNetEvent("local:only", 9, r));
    }
    EXPECT_EQ(joined(), "событие 'local:only' от игрока 9 не зарегистрировано через RegisterNetEvent");
    {
        vyr::ByteReader r(w.data(), w.size());
        EXPECT_TRUE(vyr::scriptNetEvent("net:ok", 9, r));
    }
    EXPECT_EQ(joined(), "n=2  true  7");
    // Count 2 with one value: the handlers run without arguments.
    const uint8_t broken[] = {0x02, 0x02};
    vyr::ByteReader r(broken, sizeof broken);
    EXPECT_TRUE(vyr::scriptNetEvent("net:ok", 9, r));
    EXPECT_EQ(joined(), "n=0");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptHost, CommandsAreFoundCaseInsensitively) {
    EXPECT_FALSE(vyr::scriptCommand(0, "kick", ""));
    startCode("admin",
              "RegisterCommand('Kick', function(src, args, line)\n"
              "  print(src .. ':' .. source .. ':' .. #args .. ':' .. table.concat(args, ',') .. ':' .. line)\n"
              "end)\n");
    newLines();
    EXPECT_TRUE(vyr::scriptCommand(0, "kick", ""));
    EXPECT_TRUE(vyr::scriptCommand(0, "KICK", "a  b\tc"));
    EXPECT_TRUE(vyr::scriptCommand(0, "Kick", "  "));
    EXPECT_EQ(joined(), "0:0:0::/kick|0:0:3:a,b,c:/KICK a  b\tc|0:0:0::/Kick   ");
    EXPECT_EQ(eval("local c = GetRegisteredCommands() return #c .. c[1].name"), "1kick");
}

TEST_F(ScriptHost, RestrictedCommandRunsForConsoleAndAdminsAndAnswersOthers) {
    vyr::Player& guest = addPlayer(1, false);
    vyr::Player& admin = addPlayer(2, true);
    startCode("adm", "RegisterCommand('Ban', function(src) print('ban by ' .. src) end, true)");
    newLines();

    EXPECT_TRUE(vyr::scriptCommand(0, "ban", ""));
    EXPECT_TRUE(vyr::scriptCommand(2, "ban", ""));
    EXPECT_EQ(joined(), "ban by 0|ban by 2");
    EXPECT_TRUE(admin.conn.reliableQueue.empty());

    EXPECT_TRUE(vyr::scriptCommand(1, "BAN", "x"));
    EXPECT_EQ(joined(), "");
    ASSERT_EQ(guest.conn.reliableQueue.size(), 1u);
    const auto& msg = guest.conn.reliableQueue.front();
    EXPECT_EQ(msg.id, vyr::MsgId::ClientEvent);
    vyr::ByteWriter expected;
    expected.str("chat:addMessage");
    const std::string text = "~r~Нет доступа к команде /BAN";
    expected.u8(1);
    expected.u8(5);
    expected.u32(static_cast<uint32_t>(text.size()));
    expected.raw(text.data(), text.size());
    EXPECT_EQ(msg.data, expected.buf);
}

TEST_F(ScriptHost, MissingTickFunctionIsReportedEveryTickAndNothingElseBreaks) {
    startCode("t", "RegisterCommand('ping', function() print('pong') end)");
    eval("__tick = nil");
    newLines();
    vyr::scriptTick();
    vyr::scriptTick();
    EXPECT_TRUE(vyr::scriptCommand(0, "ping", ""));
    EXPECT_EQ(joined(), "[lua] tick: attempt to call a nil value|[lua] tick: attempt to call a nil value|pong");
}

TEST_F(ScriptHost, NoStackSlotLeaksAcrossThousandsOfCalls) {
    addPlayer(1, false);
    startCode("busy",
              "RegisterNetEvent('n', function() end)\n"
              "AddEventHandler('e', function(a) if a == 'stop' then CancelEvent() end Wait(0) end)\n"
              "RegisterCommand('c', function() Wait(0) end, false)\n"
              "RegisterCommand('r', function() end, true)\n"
              "CreateThread(function() while true do Wait(0) end end)\n");
    const uint8_t block[] = {0x01, 0x06, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02};
    const uint8_t broken[] = {0x01, 0x07};
    char stop[] = "stop";
    for (int i = 0; i < 3000; ++i) {
        vyr::scriptTick();
        EXPECT_FALSE(vyr::scriptEvent("e", 1, pushNameArg, stop));
        EXPECT_TRUE(vyr::scriptEvent("none", 1, nullptr, nullptr));
        vyr::ByteReader r(block, sizeof block);
        vyr::scriptNetEvent("n", 1, r);
        vyr::ByteReader b(broken, sizeof broken);
        vyr::scriptNetEvent("unregistered", 1, b);
        vyr::scriptCommand(0, "c", "a b");
        vyr::scriptCommand(1, "r", "");
        vyr::scriptCommand(0, "missing", "");
        server->players[1]->conn.reliableQueue.clear();
        if (i % 500 == 0) {
            vyr::scriptStopResource("other");
            start("other", {{"a.lua", "CreateThread(function() Wait(10) end)"}});
        }
        ASSERT_EQ(lua_gettop(L), 0) << "after round " << i;
    }
    eval("__tick = nil");
    for (int i = 0; i < 1000; ++i) vyr::scriptTick();
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptHost, InitCanRunAgainOnAFreshState) {
    eval("leftover = 1");
    ASSERT_TRUE(vyr::scriptInit(server.get()));
    EXPECT_EQ(eval("return leftover"), "nil");
    EXPECT_EQ(eval("return type(__dispatch)"), "function");
}

}  // namespace
