/*
 * Drives the embedded Lua host through its entry points (event, netEvent, command, resource start
 * and stop, tick) and judges it by return values, queued messages and log text. A typical test
 * starts a resource from source text, calls newLines() to discard what starting it logged, makes
 * its calls and compares joined() with one exact string. Reading the log consumes it, so a
 * comparison covers just the lines since the previous read. Chunks run by eval() share globals
 * with the prelude, which lets tests replace the functions the host calls by name. Repeated checks
 * of lua_gettop against 0 hold the host to an empty Lua stack, even after an error.
 */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"
#include "script_fixture.h"
#include "server_support.h"

namespace vyr::unit {
namespace {

// Inside this namespace the fixture's name hides vyr::ScriptHost, the class under test; tests
// reach that object through host(), whose type was fixed in the base class.
class ScriptHost : public ScriptTest {
protected:
    // The call needs its unit:: prefix: unqualified, the name would find this member instead of
    // the namespace's three-argument helper. Id 1 gets the name "p1", which the shutdown test
    // expects in the log.
    Player& addPlayer(uint16_t id, bool admin) {
        Player& p = unit::addPlayer(*server, id, "p" + std::to_string(id));
        p.admin = admin;
        return p;
    }
};

bool containsLine(const std::vector<std::string>& lines, const std::string& want) {
    for (const std::string& l : lines)
        if (l == want) return true;
    return false;
}


// The host turns this into a script value by calling the global vector3, so a script that replaces
// that function can make the conversion fail.
const ScriptArg kPosition = ScriptArg::vector3(vyr::Vec3{1.5f, 2.0f, 3.0f});

TEST_F(ScriptHost, StartsWithServerFlagAndChatEventAcceptedFromPlayers) {
    EXPECT_EQ(eval("return __isServer"), "true");
    startCode("chat", "AddEventHandler('chat:addMessage', function(m) print('got ' .. m) end)");
    newLines();
    // Wire form of one text argument: a count byte 1, type byte 5, a 32-bit byte length of 2, then
    // the bytes without a terminator. The chat event passes although the script used plain
    // AddEventHandler; other names need RegisterNetEvent.
    vyr::ByteWriter w;
    w.u8(1);
    w.u8(5);
    w.u32(2);
    w.raw("hi", 2);
    vyr::ByteReader r(w.data(), w.size());
    EXPECT_TRUE(netEvent("chat:addMessage", 3, r));
    EXPECT_EQ(joined(), "got hi");
}

TEST_F(ScriptHost, PassesServerFilesInOrderWithTheirBytes) {
    // Built from pieces because a std::string made from a plain literal would end at the zero
    // byte. The script sees a, zero, b and prints 3; a host that took the code as a C string would
    // cut the chunk short.
    const std::string withZero = std::string("local s = '") + "a" + std::string(1, '\0') +
                                 "b' print('len ' .. #s)";
    start("res", {{"shared.lua", "print('shared ' .. GetCurrentResourceName())"},
                  {"sub/server.lua", withZero}});
    EXPECT_EQ(joined(), "shared res|len 3");
}

TEST_F(ScriptHost, ResourceWithoutServerFilesStillRaisesStart) {
    // The watcher also hears its own start, so the event must be raised after the resource's files
    // have run and registered their handlers.
    startCode("watcher", "AddEventHandler('onResourceStart', function(n) print('started ' .. n) end)");
    EXPECT_EQ(joined(), "started watcher");
    start("empty", {});
    EXPECT_EQ(joined(), "started empty");
}

TEST_F(ScriptHost, EventResultFollowsCancellationOnly) {
    EXPECT_TRUE(event("playerJoining", 1));  // no handler at all
    // The line breaks matter: the handler that calls error sits on the fifth line of this chunk,
    // and the expected message names main.lua:5.
    startCode("gate",
              "AddEventHandler('playerConnecting', function(name)\n"
              "  print('connecting ' .. name .. ' ' .. source)\n"
              "  if name == 'bad' then CancelEvent() end\n"
              "end)\n"
              "AddEventHandler('playerDropped', function() error('boom') end)\n"
              "AddEventHandler('playerDropped', function(reason) print('dropped ' .. reason) end)\n");
    newLines();
    EXPECT_TRUE(event("playerConnecting", 4, {ScriptArg::text("good")}));
    EXPECT_FALSE(event("playerConnecting", 5, {ScriptArg::text("bad")}));
    EXPECT_EQ(joined(), "connecting good 4|connecting bad 5");

    EXPECT_TRUE(event("playerDropped", 4, {ScriptArg::text("timeout")}));
    const std::vector<std::string> lines = newLines();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 is a prefix test, as more text may follow the message. How many lines
    // the error takes is left open, so the second handler's output is searched for instead of
    // indexed.
    EXPECT_EQ(lines[0].rfind("[gate] ошибка в потоке: gate/main.lua:5: boom", 0), 0u) << lines[0];
    EXPECT_TRUE(containsLine(lines, "dropped timeout"));
    EXPECT_EQ(lua_gettop(state()), 0);
}

TEST_F(ScriptHost, EventArgumentsMayBeBuiltWithVector3) {
    startCode("spawn",
              "AddEventHandler('playerSpawned', function(p) print(IsVector3(p), tostring(p)) end)");
    newLines();
    EXPECT_TRUE(event("playerSpawned", 2, {kPosition}));
    // The host's print separates its arguments with two spaces, and so do the expected strings
    // elsewhere in these tests.
    EXPECT_EQ(joined(), "true  vector3(1.500, 2.000, 3.000)");
}

TEST_F(ScriptHost, EventArgumentsArriveAsTheirLuaTypes) {
    // table.pack records n, so the leading nil still counts towards 7. Text is shown as length and
    // content with zero bytes printed as 0: the three bytes a, zero, b become 3:a0b, and the empty
    // string becomes 0: with nothing after it. math.type tells integer from float and yields nil
    // for anything else, where type takes over.
    startCode("types",
              "AddEventHandler('typed', function(...)\n"
              "  local t = table.pack(...)\n"
              "  for i = 1, t.n do\n"
              "    local v = t[i]\n"
              "    local shown = type(v) == 'string' and (#v .. ':' .. v:gsub('%z', '0')) or tostring(v)\n"
              "    t[i] = (math.type(v) or type(v)) .. '=' .. shown\n"
              "  end\n"
              "  print(t.n, table.concat(t, ';', 1, t.n))\n"
              "end)");
    newLines();
    EXPECT_TRUE(event("typed", 1,
                      {ScriptArg::nil(), ScriptArg::boolean(true), ScriptArg::boolean(false),
                       ScriptArg::integer(-2147483648LL), ScriptArg::number(2.5),
                       ScriptArg::text(std::string("a\0b", 3)), ScriptArg::text("")}));
    EXPECT_EQ(joined(),
              "7  nil=nil;boolean=true;boolean=false;integer=-2147483648;float=2.5;string=3:a0b;string=0:");
}

TEST_F(ScriptHost, GameTimerFollowsTheClockTheHostIsHanded) {
    EXPECT_EQ(eval("return GetGameTimer()"), "0");
    advanceMs(1234);
    EXPECT_EQ(eval("return GetGameTimer()"), "1234");
    startCode("timer", "RegisterCommand('t', function() print('at ' .. GetGameTimer()) end)");
    newLines();
    // 1234 + 66 gives 1300. The command reads the time passed to this very call; no tick runs in
    // between to refresh it.
    advanceMs(66);
    EXPECT_TRUE(command(0, "t", ""));
    EXPECT_EQ(joined(), "at 1300");
}

TEST_F(ScriptHost, ArgumentCallbackErrorIsReportedUnderTheEventName) {
    startCode("veto", "AddEventHandler('playerSpawned', function() print('ran') CancelEvent() end)");
    // Level 0 keeps Lua from prefixing a source position, so the logged line can be compared
    // exactly.
    eval("vector3 = function() error('no vectors today', 0) end");
    newLines();
    // The handler never runs, and a failed event is not a cancelled one.
    EXPECT_TRUE(event("playerSpawned", 2, {kPosition}));
    EXPECT_EQ(joined(), "[lua] playerSpawned: no vectors today");
    EXPECT_EQ(lua_gettop(state()), 0);
}

TEST_F(ScriptHost, BrokenEntryFunctionsAreReportedWithTheirLabels) {
    // Three entry functions become nil and one a number, so each host call below fails at the call
    // itself. Events still return true, since nothing cancelled them, while the command returns
    // false, as if not found. Five calls give five lines, in call order.
    eval("__dispatch = nil __command = 5 __startResource = nil __stopResource = nil");
    newLines();
    EXPECT_TRUE(event("playerJoining", 1));
    vyr::ByteReader empty;
    EXPECT_TRUE(netEvent("custom", 1, empty));
    EXPECT_FALSE(command(0, "help", ""));
    start("r", {});
    stopResource("r");
    const std::vector<std::string> lines = newLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("[lua] playerJoining: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[lua] custom: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("[lua] command: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("[lua] start resource: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("[lua] stop resource: ", 0), 0u) << lines[4];
}

TEST_F(ScriptHost, ErrorValuesThatAreNotTextAreStillReported) {
    // Three error values: a table whose __tostring works is logged by that text, one whose
    // __tostring itself fails falls back to its type name, and error() without a value is logged
    // as nil. None of them may escape the tick.
    eval("__tick = function() error(setmetatable({}, {__tostring = function() return 'custom' end})) end");
    tickNow();
    eval("__tick = function() error(setmetatable({}, {__tostring = function() error('x') end})) end");
    tickNow();
    eval("__tick = function() error() end");
    tickNow();
    EXPECT_EQ(joined(), "[lua] tick: custom|[lua] tick: table|[lua] tick: nil");
    EXPECT_EQ(lua_gettop(state()), 0);
}

TEST_F(ScriptHost, NetEventsNeedRegistration) {
    startCode("net",
              "AddEventHandler('local:only', function() print('local ran') end)\n"
              "RegisterNetEvent('net:ok', function(...) print('n=' .. select('#', ...), ...) end)\n");
    newLines();
    // Two values: type 2 is true and has no payload, type 3 is an integer in eight bytes. Each
    // call below wraps these bytes in a new reader, so decoding begins at the count again.
    vyr::ByteWriter w;
    w.u8(2);
    w.u8(2);       // true
    w.u8(3);       // integer 7
    w.u64(7);
    w.u8(0xEE);    // trailing bytes are ignored
    {
        vyr::ByteReader r(w.data(), w.size());
        // A refused event still returns true, because the result reports cancellation and not
        // delivery. The refusal shows only in the log.
        EXPECT_TRUE(netEvent("local:only", 9, r));
    }
    EXPECT_EQ(joined(), "событие 'local:only' от игрока 9 не зарегистрировано через RegisterNetEvent");
    {
        vyr::ByteReader r(w.data(), w.size());
        EXPECT_TRUE(netEvent("net:ok", 9, r));
    }
    EXPECT_EQ(joined(), "n=2  true  7");
    // Count 2 with one value: the handlers run without arguments.
    const uint8_t broken[] = {0x02, 0x02};
    vyr::ByteReader r(broken, sizeof broken);
    EXPECT_TRUE(netEvent("net:ok", 9, r));
    EXPECT_EQ(joined(), "n=0");
    EXPECT_EQ(lua_gettop(state()), 0);
}

TEST_F(ScriptHost, CommandsAreFoundCaseInsensitively) {
    EXPECT_FALSE(command(0, "kick", ""));
    startCode("admin",
              "RegisterCommand('Kick', function(src, args, line)\n"
              "  print(src .. ':' .. source .. ':' .. #args .. ':' .. table.concat(args, ',') .. ':' .. line)\n"
              "end)\n");
    newLines();
    EXPECT_TRUE(command(0, "kick", ""));
    // Arguments split at runs of blanks and tabs, giving a, b, c, while the third parameter keeps
    // the raw spacing and the name as typed. With empty raw text no space follows the name; with
    // two blanks the line ends in three, the joining one included.
    EXPECT_TRUE(command(0, "KICK", "a  b\tc"));
    EXPECT_TRUE(command(0, "Kick", "  "));
    EXPECT_EQ(joined(), "0:0:0::/kick|0:0:3:a,b,c:/KICK a  b\tc|0:0:0::/Kick   ");
    // The registered name was 'Kick' but the list holds it in lower case, and this one command is
    // its sole entry.
    EXPECT_EQ(eval("local c = GetRegisteredCommands() return #c .. c[1].name"), "1kick");
}

TEST_F(ScriptHost, RestrictedCommandRunsForConsoleAndAdminsAndAnswersOthers) {
    vyr::Player& guest = addPlayer(1, false);
    vyr::Player& admin = addPlayer(2, true);
    // The third argument, true, restricts the command. Source 0 is the console and passes without
    // a player; source 2 passes by its admin flag.
    startCode("adm", "RegisterCommand('Ban', function(src) print('ban by ' .. src) end, true)");
    newLines();

    EXPECT_TRUE(command(0, "ban", ""));
    EXPECT_TRUE(command(2, "ban", ""));
    EXPECT_EQ(joined(), "ban by 0|ban by 2");
    EXPECT_TRUE(admin.conn.reliableQueue.empty());

    // True means the name was found, even though the handler did not run. The refusal goes to the
    // player as a chat message and not to the log.
    EXPECT_TRUE(command(1, "BAN", "x"));
    EXPECT_EQ(joined(), "");
    // This must be an ASSERT, since front() on an empty queue is undefined.
    ASSERT_EQ(guest.conn.reliableQueue.size(), 1u);
    const auto& msg = guest.conn.reliableQueue.front();
    EXPECT_EQ(msg.id, vyr::MsgId::ClientEvent);
    vyr::ByteWriter expected;
    expected.str("chat:addMessage");
    const std::string text = "~r~Нет доступа к команде /BAN";
    expected.u8(1);
    expected.u8(5);
    // The length counts bytes, not characters: in UTF-8 a Cyrillic letter takes two. The text
    // repeats the name as typed, BAN, not as registered.
    expected.u32(static_cast<uint32_t>(text.size()));
    expected.raw(text.data(), text.size());
    EXPECT_EQ(msg.data, expected.buf);
}

TEST_F(ScriptHost, MissingTickFunctionIsReportedEveryTickAndNothingElseBreaks) {
    startCode("t", "RegisterCommand('ping', function() print('pong') end)");
    eval("__tick = nil");
    newLines();
    tickNow();
    tickNow();
    EXPECT_TRUE(command(0, "ping", ""));
    EXPECT_EQ(joined(), "[lua] tick: attempt to call a nil value|[lua] tick: attempt to call a nil value|pong");
}

// What lets an empty server sleep between ticks: a tick asked for it tells
// when the threads next wake; every other entry may have started threads,
// so after one it is not known until the next such tick.
TEST_F(ScriptHost, TickTellsWhenThreadsNextWakeAndOtherEntriesMakeItUnknown) {
    // Minus infinity lies before any clock value, so a sleeper that compares it with the time
    // would not sleep; plus infinity means no thread is waiting.
    const double unknown = -HUGE_VAL;
    EXPECT_EQ(host().nextTickDue(), unknown);
    host().tick(now, true);
    EXPECT_EQ(host().nextTickDue(), HUGE_VAL);  // no thread at all
    startCode("w", "CreateThread(function() Wait(300) Wait(1000) end)\n"
                   "RegisterCommand('later', function() Wait(120) end)");
    EXPECT_EQ(host().nextTickDue(), unknown);
    host().tick(now, true);
    EXPECT_DOUBLE_EQ(host().nextTickDue(), kStart + 0.300);
    advanceMs(100);
    EXPECT_TRUE(command(0, "later", ""));
    EXPECT_EQ(host().nextTickDue(), unknown);
    host().tick(now, true);
    // The clock stands at 100.5 ms, but waits count from whole script milliseconds: 100 + 120
    // gives 220, earlier than the other thread's 300.
    EXPECT_DOUBLE_EQ(host().nextTickDue(), kStart + 0.220);  // the command's thread comes first
    host().tick(now, false);
    EXPECT_EQ(host().nextTickDue(), unknown);
    advanceMs(200);
    host().tick(now, true);  // both resumed: the first waits a second more
    // At 300 ms both waits are over. The command's thread ends, and the other waits 1000 more, to
    // 1300.
    EXPECT_DOUBLE_EQ(host().nextTickDue(), kStart + 1.300);
    stopResource("w");
    host().tick(now, true);
    EXPECT_EQ(host().nextTickDue(), HUGE_VAL);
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
    for (int i = 0; i < 3000; ++i) {
        tickNow();
        // The handler cancels and then waits, so the result must be taken from what it did before
        // it first suspended.
        EXPECT_FALSE(event("e", 1, {ScriptArg::text("stop")}));
        EXPECT_TRUE(event("none", 1));
        vyr::ByteReader r(block, sizeof block);
        netEvent("n", 1, r);
        vyr::ByteReader b(broken, sizeof broken);
        netEvent("unregistered", 1, b);
        command(0, "c", "a b");
        command(1, "r", "");
        command(0, "missing", "");
        // The refused command 'r' queues one message for player 1 per round; without this,
        // thousands would pile up.
        server->players[1]->conn.reliableQueue.clear();
        if (i % 500 == 0) {
            // In round 0 nothing named "other" has started yet, so stopping an unknown resource is
            // covered too.
            stopResource("other");
            start("other", {{"a.lua", "CreateThread(function() Wait(10) end)"}});
        }
        ASSERT_EQ(lua_gettop(state()), 0) << "after round " << i;
    }
    // From here each tick takes the error path, which must also restore the stack.
    eval("__tick = nil");
    for (int i = 0; i < 1000; ++i) tickNow();
    EXPECT_EQ(lua_gettop(state()), 0);
}

TEST_F(ScriptHost, FinalizersRunAtShutdownMayStillCallNativesButRaiseNoEvents) {
    addPlayer(1, false);
    startCode("late",
              "AddEventHandler('playerDropped', function() print('dropped event') end)\n"
              "keep = setmetatable({}, {__gc = function() DropPlayer(1, 'bye') print('finalized') end})");
    newLines();
    // The global keeps its table reachable until the state closes, so the finalizer runs inside
    // shutdown. Its DropPlayer removes the player and is logged, yet the playerDropped handler
    // stays silent. TearDown calls shutdown once more, so a second call must do no harm.
    host().shutdown();
    EXPECT_FALSE(host().ready());
    EXPECT_EQ(joined(), "Отключился p1 (id 1): bye|finalized");
    EXPECT_TRUE(server->players.empty());
    // Without a state the entries answer as if nobody listened: the event is not cancelled and the
    // command is not found.
    EXPECT_TRUE(event("playerJoining", 1));
    EXPECT_FALSE(command(0, "help", ""));
}

TEST_F(ScriptHost, InitCanRunAgainOnAFreshState) {
    eval("leftover = 1");
    // There is no shutdown call first: init must replace a live state by itself. eval() fetches
    // the state anew on each call, so it never holds the old pointer.
    ASSERT_TRUE(host().init(now));
    EXPECT_EQ(eval("return leftover"), "nil");
    EXPECT_EQ(eval("return type(__dispatch)"), "function");
}

}  // namespace
}  // namespace vyr::unit
