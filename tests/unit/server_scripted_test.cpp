// Admission and message handling with real script handlers: cancellation,
// handlers that drop players, and the arguments that events carry.
#include <lua.hpp>

#include <string>
#include <vector>

#include "host_support.h"
#include "script/host.h"
#include "server_fixture.h"

namespace vyr::unit {
namespace {

class ScriptedTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The host starts only after the base class has set up the server it is attached to.
        ASSERT_TRUE(host.init(now));
    }
    void TearDown() override { host.shutdown(); }

    // Initialised with the fixture object, after the base class part that holds the server and
    // before SetUp calls init on it.
    ScriptHost& host = attachScriptHost(server);

    // ASSERT in a helper ends only the helper, so after a script error the test is marked failed
    // but goes on. The stack is emptied to drop any values the chunk returned.
    void lua(const std::string& code) {
        lua_State* L = host.state();
        ASSERT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << lua_tostring(L, -1);
        lua_settop(L, 0);
    }
    // luaL_tolstring turns a value of any type into text, so an unset global reads as "nil". The
    // bytes are copied before the stack is cleared, because Lua owns the string and may free it
    // afterwards.
    std::string global(const char* name) {
        lua_State* L = host.state();
        lua_getglobal(L, name);
        size_t n = 0;
        const char* s = luaL_tolstring(L, -1, &n);
        std::string out(s, n);
        lua_settop(L, 0);
        return out;
    }
};

TEST_F(ScriptedTest, CancelledConnectIsRefusedAndNobodyLearnsOfIt) {
    Player& other = admit("Other");
    clearAllQueues();
    // The handler already sees the trimmed nick and, as source, the id the player would get: 2,
    // the next one after Other.
    lua("AddEventHandler('playerConnecting', function(nick) seen = nick .. '/' .. source; CancelEvent() end)");
    const NetAddress from = peer.at();
    LogCapture log;
    EXPECT_EQ(connect(from, "  Alice ", 0xBEEF), 0);
    EXPECT_EQ(log.text(), "");

    EXPECT_EQ(global("seen"), "Alice/2");
    // The player list and the address lookup both have to forget the refused player, or one would
    // keep an entry without the other.
    EXPECT_EQ(server.players.size(), 1u);
    EXPECT_EQ(server.playerByAddr.size(), 1u);
    EXPECT_TRUE(other.conn.reliableQueue.empty());
    auto got = sentBefore(from);
    ASSERT_EQ(got.size(), 1u);
    ByteWriter deny;
    writePacketHeader(deny, PacketKind::Deny);
    // The refusal repeats the number from the connect request.
    deny.u32(0xBEEF);
    deny.str("Сервер отклонил подключение");
    EXPECT_EQ(got[0].bytes, deny.buf);
}

TEST_F(ScriptedTest, ConnectingHandlerThatDropsThePlayerRefusesIt) {
    // Dropping the player from inside its own connecting event must end like a cancellation: no id
    // is returned and nothing stays registered.
    lua("AddEventHandler('playerConnecting', function() DropPlayer(source, 'нет') end)");
    const NetAddress from = peer.at();
    EXPECT_EQ(connect(from, "Alice", 5), 0);
    EXPECT_TRUE(server.players.empty());
    EXPECT_TRUE(server.playerByAddr.empty());
    auto got = sentBefore(from);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().kind(), static_cast<uint8_t>(PacketKind::Deny));
    // Other datagrams may come before the refusal, but an Accept must not be among them.
    for (const Datagram& d : got) EXPECT_NE(d.kind(), static_cast<uint8_t>(PacketKind::Accept));
}

TEST_F(ScriptedTest, DroppedHandlerDroppingAgainRemovesOnce) {
    // The handler drops the same player again while the first drop is still running. If that
    // raised the event once more, the handler would call itself without end.
    lua("drops = 0 AddEventHandler('playerDropped', function(reason) drops = drops + 1; why = reason;"
        " DropPlayer(source, 'again') end)");
    Player& a = admit("Alice");
    Player& b = admit("Bob");
    clearAllQueues();
    LogCapture log;
    server.dropPlayer(a.id, "вышел", false, now);
    EXPECT_EQ(global("drops"), "1");
    EXPECT_EQ(global("why"), "вышел");
    EXPECT_EQ(server.players.size(), 1u);
    // One PlayerLeft and one log line show that the removal, too, happened a single time.
    EXPECT_EQ(reliableIds(b), std::vector<uint8_t>{MsgId::PlayerLeft});
    EXPECT_EQ(log.count("Отключился"), 1u) << log.text();
    EXPECT_EQ(log.count("Отключился Alice (id 1): вышел"), 1u) << log.text();
}

TEST_F(ScriptedTest, ChatEventGetsIdNameAndTextAndMayCancel) {
    Player& a = admit("Alice");
    Player& b = admit("Bob");
    clearAllQueues();
    // math.type tells an integer id from a float, which would otherwise compare equal in the
    // script.
    lua("AddEventHandler('chatMessage', function(id, name, text) got = math.type(id) .. ':' .. id .. ':'"
        " .. name .. ':' .. text; if text == 'secret' then CancelEvent() end end)");
    ByteWriter w;
    w.str("secret");
    message(a, MsgId::ChatInput, w);
    EXPECT_EQ(global("got"), "integer:1:Alice:secret");
    EXPECT_TRUE(b.conn.reliableQueue.empty());
    // Cancelling also withholds the line from its sender, who would normally see it echoed.
    EXPECT_TRUE(a.conn.reliableQueue.empty());
}

TEST_F(ScriptedTest, HitEventCarriesSignedCauseAndItsHandlerCanStopTheNotice) {
    Player& a = admit("Alice");
    Player& b = admit("Bob");
    clearAllQueues();
    lua("AddEventHandler('playerHit', function(victim, amount, cause) hit = source .. ',' .. victim .. ','"
        " .. amount .. ',' .. cause; if amount == 13 then DropPlayer(victim) end;"
        " if amount == 14 then CancelEvent() end end)");
    ByteWriter w;
    w.u16(b.id);
    w.u16(5);
    // The cause is unsigned on the wire but reaches the script as a signed 32-bit number:
    // 0xFFFFFFFE becomes -2.
    w.u32(0xFFFFFFFE);
    message(a, MsgId::HitReport, w);
    EXPECT_EQ(global("hit"), "1,2,5,-2");
    EXPECT_EQ(reliableIds(b), std::vector<uint8_t>{MsgId::HitTaken});

    clearAllQueues();
    // Byte 2 is the low byte of the amount, right after the two-byte victim id, so the report
    // turns from 5 into 14, which the handler cancels.
    w.buf[2] = 14;
    message(a, MsgId::HitReport, w);
    EXPECT_TRUE(b.conn.reliableQueue.empty());

    w.buf[2] = 13;
    // The victim is gone when the handler returns, so the server may not go on using the Player it
    // found before the event. The test likewise looks the id up again instead of touching b.
    message(a, MsgId::HitReport, w);
    EXPECT_EQ(server.player(2), nullptr);  // dropped by the handler; no notice went anywhere
    EXPECT_EQ(reliableIds(a), std::vector<uint8_t>{MsgId::PlayerLeft});
}

TEST_F(ScriptedTest, DeathAndSpawnAndJoiningEventsCarryTheirArguments) {
    Player& a = admit("Alice");
    lua("AddEventHandler('playerDied', function(killer, cause) died = source .. ',' .. killer .. ',' .. cause end)"
        " AddEventHandler('playerSpawned', function(pos) spawned = pos.x .. ',' .. pos.y .. ',' .. pos.z end)"
        " joins = 0 AddEventHandler('playerJoining', function() joins = joins + 1 end)");
    ByteWriter death;
    death.u16(0);
    // The lowest signed 32-bit value, which checks the conversion at its edge.
    death.u32(0x80000000u);
    message(a, MsgId::DeathReport, death);
    EXPECT_EQ(global("died"), "1,0,-2147483648");

    ByteWriter spawn;
    spawn.vec3(Vec3{1.5f, -2.0f, 30.25f});
    message(a, MsgId::SpawnReport, spawn);
    // The y value prints as -2.0, not -2, because coordinates arrive as Lua floats.
    EXPECT_EQ(global("spawned"), "1.5,-2.0,30.25");

    message(a, MsgId::ClientReady, ByteWriter{});
    message(a, MsgId::ClientReady, ByteWriter{});
    EXPECT_EQ(global("joins"), "1");
}

TEST_F(ScriptedTest, ReplacedVector3FailsTheSpawnEventUnderItsNameAndTheServerKeepsThePosition) {
    Player& a = admit("Alice");
    // Error level 0 keeps Lua from putting a source position before the message, so the log can be
    // matched exactly.
    lua("vector3 = function() error('broken', 0) end"
        " AddEventHandler('playerSpawned', function(pos) spawned = tostring(pos) end)");
    LogCapture log;
    ByteWriter spawn;
    spawn.vec3(Vec3{4.0f, 5.0f, 6.0f});
    message(a, MsgId::SpawnReport, spawn);
    EXPECT_EQ(log.count("[lua] playerSpawned: broken"), 1u) << log.text();
    EXPECT_EQ(log.count("[lua] vector3"), 0u) << log.text();
    // The handler never ran, as its argument could not be built.
    EXPECT_EQ(global("spawned"), "nil");
    // The position is kept whatever becomes of the event.
    EXPECT_EQ(a.state.position.x, 4.0f);
    EXPECT_EQ(a.state.position.z, 6.0f);
}

// One message as it stands inside a Data packet: the id, a zero byte, the payload length in two
// bytes, then the payload. Several can be appended to the same packet.
std::vector<uint8_t> chatRecord(const std::string& text) {
    ByteWriter payload;
    payload.str(text);
    ByteWriter w;
    w.u8(MsgId::ChatInput);
    w.u8(0);
    w.u16(static_cast<unsigned short>(payload.size()));
    w.raw(payload.data(), payload.size());
    return w.buf;
}

TEST_F(ScriptedTest, HandlerThatDropsTheSenderEndsItsPacket) {
    lua("lines = 0 AddEventHandler('chatMessage', function(id, name, text) lines = lines + 1;"
        " if text == 'bye' then DropPlayer(id) end end)");
    const NetAddress from = loopback(2, 7100);
    const uint16_t id = connect(from, "Alice", 0x99);
    ASSERT_NE(id, 0);
    ByteWriter w;
    writePacketHeader(w, PacketKind::Data);
    // The number must be the one given at connect.
    w.u32(0x99);
    w.u16(0);
    w.u16(0);
    // All three lines travel in one packet. The second makes the handler drop the sender, so the
    // third must not be handled for a player who no longer exists.
    for (const char* text : {"hi", "bye", "after"}) {
        auto rec = chatRecord(text);
        w.raw(rec.data(), rec.size());
    }
    feed(from, w.buf);
    EXPECT_EQ(global("lines"), "2");
    EXPECT_EQ(server.player(id), nullptr);
}

// The published count (metrics, status) follows the log: every error a
// script made counts once, wherever the prelude or the host caught it.
TEST_F(ScriptedTest, EveryScriptErrorTheLogReportsIsCounted) {
    // The limit is set before the host is started a second time; SetUp has already started it
    // once.
    host.setTimeout(1.0);
    ASSERT_TRUE(host.init(now));
    LogCapture log;
    // The checks below compare with this starting value, so earlier errors do not matter.
    const uint64_t before = server.stats.scriptErrors;
    lua("AddEventHandler('boom', function() error('in a handler') end)");
    host.event("boom", 0, {}, now);
    EXPECT_EQ(server.stats.scriptErrors, before + 1) << "a failed handler";
    lua("CreateThread(function() error('in a thread') end)");
    EXPECT_EQ(server.stats.scriptErrors, before + 2) << "a failed thread";
    // This text does not compile, so the error arises on loading, before any of the code runs.
    lua("__startResource('broken', { { path = 'main.lua', code = 'this is not lua' } })");
    EXPECT_EQ(server.stats.scriptErrors, before + 3) << "a file of a start that does not load";
    // Every look at the clock moves it on, so the runaway's second is soon used up.
    lua("AddEventHandler('spin', function() while true do end end)");
    // From here on the clock advances by 0.25 at each look, so four looks use up the limit of 1.0
    // without any real waiting. It comes last because it changes the time for everything after it.
    server.clock = [this] { return now += 0.25; };
    host.event("spin", 0, {}, now);
    EXPECT_EQ(server.stats.scriptErrors, before + 4) << "a watchdog abort";
    const std::string text = log.text();
    size_t reports = 0;
    // Counts the error reports in the log; four have to match the four counted errors, one for
    // each way of failing.
    for (size_t at = text.find("ошибка в"); at != std::string::npos; at = text.find("ошибка в", at + 1)) ++reports;
    EXPECT_EQ(reports, 4u) << text;
    EXPECT_NE(text.find("превышено время выполнения"), std::string::npos) << text;
}

}  // namespace
}  // namespace vyr::unit
