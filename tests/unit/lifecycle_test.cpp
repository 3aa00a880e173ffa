#include <gtest/gtest.h>
#include <lua.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"
#include "net/socket.h"
#include "host_support.h"
#include "script/host.h"
#include "server/server.h"
#include "util/config.h"
#include "util/log.h"
#include "server_support.h"
#include "socket_support.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// A server built from a configuration file in a scratch folder that is also
// the working directory, logging to that folder, with a clock the test sets.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        logOpen(dir.file("server.log"), false);
    }
    void TearDown() override {
        server.reset();
        logOpen("", true);
    }

    bool start(const std::string& cfg) {
        writeBytes(dir.file("server.cfg"), cfg);
        Config config;
        if (!config.load(dir.file("server.cfg"))) return false;
        server = std::make_unique<Server>();
        host_ = &attachScriptHost(*server);
        server->consoleEnabled = false;
        server->clock = [this] { return fakeNow; };
        return server->init(config);
    }
    ScriptHost& host() { return *host_; }

    Player& addPlayer(uint16_t id, const NetAddress& addr, uint32_t token, double lastRecv) {
        return unit::addPlayer(*server, id, "p" + std::to_string(id), addr, token, lastRecv);
    }
    // What the server sent to `peer` before the reply to a marker from `from`.
    std::vector<Datagram> sentBefore(Peer& peer, const NetAddress& from) {
        return unit::sentBefore(*server, peer, from, 0x4D41524Bu + markers++);
    }

    std::string log() const { return fromLogText(readBytes(dir.file("server.log"))); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    // The folder outlives the working directory's stay in it.
    TempFolder dir;
    CwdGuard cwd;
    std::unique_ptr<Server> server;
    ScriptHost* host_ = nullptr;  // owned by the server
    double fakeNow = 0.0;
    uint32_t markers = 0;
};

const char* const kUnlisted = "listed = 0\nport = 0\n";

TEST_F(Lifecycle, SettingsAreReadWithDefaultsAndBroughtIntoRange) {
    struct Row {
        const char* file;
        int maxPlayers, maxPerIp, tickrate, hour;
        int port;
    };
    const std::vector<Row> rows = {
        {"", 64, 4, 20, 12, 30200},
        {"maxplayers = 0\ntickrate = 100\nhour = -3\n", 1, 4, 60, 0, 30200},
        {"maxplayers = 5000\ntickrate = 1\nhour = 30\nmax_per_ip = 0\n", 1000, 1, 5, 23, 30200},
        {"max_per_ip = 2000\nhour = 6 # morning\n", 64, 1000, 20, 6, 30200},
        {"maxplayers = abc\nport =\n", 1, 4, 20, 12, 30200},
        {"port = abc\n", 64, 4, 20, 12, 0},
        {"Hour = 5\nport = 95736\n", 64, 4, 20, 12, 95736},
        {"tickrate = 30\ntickrate = 10\n", 64, 4, 10, 12, 30200},
    };
    for (const Row& row : rows) {
        writeBytes(dir.file("t.cfg"), row.file);
        Server s;
        ASSERT_TRUE(s.config.load(dir.file("t.cfg")));
        int port = s.readSettings();
        EXPECT_EQ(s.maxPlayers, row.maxPlayers) << row.file;
        EXPECT_EQ(s.maxPerIp, row.maxPerIp) << row.file;
        EXPECT_EQ(s.tickrate, row.tickrate) << row.file;
        EXPECT_EQ(s.hour, row.hour) << row.file;
        EXPECT_EQ(s.minute, 0) << row.file;
        EXPECT_EQ(port, row.port) << row.file;
    }
    Server s;
    s.config.set("name", "\"Мой сервер\"");
    s.config.set("weather", "RAIN ; wet");
    s.readSettings();
    EXPECT_EQ(s.name, "\"Мой сервер\"");
    EXPECT_EQ(s.gamemode, "Roleplay");
    EXPECT_EQ(s.weather, "RAIN ; wet");
    Server d;
    d.readSettings();
    EXPECT_EQ(d.name, "VYR Server");
    EXPECT_EQ(d.weather, "CLEAR");
}

TEST_F(Lifecycle, InitOpensTheLow16BitsOfThePortAndLogsTheNumberAsConfigured) {
    UdpSocket probe;
    ASSERT_TRUE(probe.open(0));
    const unsigned short free = probe.localPort();
    probe.close();
    const int configured = 65536 + free;
    ASSERT_TRUE(start("listed = 0\nname = Тест\nmaxplayers = 7\nport = " +
                      std::to_string(configured) + "\n"));
    EXPECT_EQ(server->socket.localPort(), free);
    EXPECT_EQ(server->port, free);
    EXPECT_TRUE(logged("Сервер 'Тест' запущен на UDP порту " + std::to_string(configured) +
                       ", мест: 7\n"));
    EXPECT_TRUE(logged("listed=0: сервера нет в общем списке, вход только по адресу\n"));
    EXPECT_FALSE(server->listed);
}

TEST_F(Lifecycle, InitFailsWhenThePortIsTaken) {
    UdpSocket holder;
    ASSERT_TRUE(holder.open(0));
    const int taken = holder.localPort();
    EXPECT_FALSE(start("listed = 0\nport = " + std::to_string(taken) + "\n"));
    EXPECT_TRUE(logged("Не удалось открыть UDP порт " + std::to_string(taken) + " (занят?)\n"));
    EXPECT_FALSE(logged("запущен"));
}

TEST_F(Lifecycle, ListedServerResolvesItsMasterOrRunsUnlisted) {
    ASSERT_TRUE(start("port = 0\nmaster = 127.0.0.1:30999\n"));
    EXPECT_TRUE(server->listed);
    EXPECT_EQ(server->masterAddr, (NetAddress{kLoopback, 30999}));
    EXPECT_TRUE(logged("Сервер будет в общем списке лаунчера (мастер 127.0.0.1:30999)\n"));

    ASSERT_TRUE(start("port = 0\nlisted = yes\nmaster = 127.0.0.1:30999\n"));
    EXPECT_FALSE(server->listed);  // "yes" reads as 0

    ASSERT_TRUE(start("port = 0\nmaster = 127.0.0.1:0\n"));
    EXPECT_FALSE(server->listed);
    EXPECT_TRUE(logged("Не найден мастер-сервер 127.0.0.1:0: сервера не будет в общем списке\n"));
}

TEST_F(Lifecycle, ResourceListSplitsAtBlanksAndDropsOneTrailingComma) {
    ASSERT_TRUE(start(std::string(kUnlisted) + "resources = alpha, beta,gamma   delta, ,\n"));
    std::string text = log();
    // None of these exist; what matters is which names were asked for.
    EXPECT_NE(text.find("'alpha'"), std::string::npos);
    EXPECT_NE(text.find("beta,gamma"), std::string::npos);
    EXPECT_NE(text.find("'delta'"), std::string::npos);
    EXPECT_EQ(text.find("alpha,"), std::string::npos);
    EXPECT_EQ(text.find("delta,"), std::string::npos);
    // The resource lines come before the start line.
    EXPECT_LT(text.find("'alpha'"), text.find("запущен на UDP"));
}

TEST_F(Lifecycle, TicksTwentyTimesASecondAndTheFirstPassTicks) {
    ASSERT_TRUE(start(kUnlisted));
    server->startLoop(5.0);
    EXPECT_DOUBLE_EQ(server->loopStep, 0.05);
    server->runPass(5.0);
    EXPECT_EQ(server->ticksRun, 1u);
    for (int k = 1; k < 500; ++k) server->runPass(5.0 + k * 0.002);
    EXPECT_EQ(server->ticksRun, 20u);
}

TEST_F(Lifecycle, ShortStallIsCaughtUpOneTickPerPass) {
    ASSERT_TRUE(start(kUnlisted));
    server->startLoop(100.0);
    server->runPass(100.0);
    ASSERT_EQ(server->ticksRun, 1u);
    // 0.3 s late: ticks due at .05 .. .35 run one per pass, 2 ms apart.
    std::vector<uint64_t> perPass;
    for (int k = 0; k < 10; ++k) {
        uint64_t before = server->ticksRun;
        server->runPass(100.35 + k * 0.002);
        perPass.push_back(server->ticksRun - before);
    }
    EXPECT_EQ(perPass, (std::vector<uint64_t>{1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_NEAR(server->nextTick, 100.40, 1e-9);
}

TEST_F(Lifecycle, CountsTicksLateTicksAndTheirDurations) {
    ASSERT_TRUE(start(kUnlisted));
    server->startLoop(100.0);
    fakeNow = 100.0;
    server->runPass(100.0);
    fakeNow = 100.05 + 0.003;  // this tick takes 3 ms by the clock
    server->runPass(100.05);
    // 0.3 s after its slot: late, and so is the catch-up tick after it.
    fakeNow = 100.35;
    server->runPass(100.35);
    server->runPass(100.35);
    const ServerStats& st = server->stats;
    EXPECT_EQ(st.ticks, 4u);
    EXPECT_EQ(st.lateTicks, 2u);
    EXPECT_NEAR(st.tickSecondsSum, 0.003, 1e-9);
    // Three ticks of no time in the first bucket, the 3 ms one at 5 ms.
    EXPECT_EQ(st.tickBuckets[0], 3u);
    EXPECT_EQ(st.tickBuckets[3], 1u);
}

TEST_F(Lifecycle, LongStallRestartsTheTimeLineWithoutABurst) {
    ASSERT_TRUE(start(kUnlisted));
    server->startLoop(100.0);
    server->runPass(100.0);
    server->runPass(101.55);
    EXPECT_EQ(server->ticksRun, 2u);
    EXPECT_NEAR(server->nextTick, 101.60, 1e-9);
    server->runPass(101.552);
    server->runPass(101.599);
    EXPECT_EQ(server->ticksRun, 2u);
    server->runPass(101.60);
    EXPECT_EQ(server->ticksRun, 3u);
}

// The wait of an empty server ends at the first thing a pass has to do,
// never later than a second; with anybody on it (an unproven session too),
// at the next tick.
TEST_F(Lifecycle, EmptyServerWaitsUntilThePassHasWorkAndAnOccupiedOneUntilTheTick) {
    struct Row {
        const char* settings;
        bool player;
        double until;  // after the pass at 100.0, whose tick's slot was 100.0
    };
    const std::vector<Row> rows = {
        {"minute_seconds = 0\n", false, 101.0},
        {"minute_seconds = 0.25\n", false, 100.25},
        {"minute_seconds = 0\n", true, 100.05},
        {"minute_seconds = 0.01\n", false, 100.05},  // a minute before the tick: the tick is the sooner pass
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(start(std::string(kUnlisted) + row.settings));
        if (row.player) addPlayer(1, NetAddress{kLoopback, 40000}, 1, 100.0);
        server->startLoop(100.0);
        server->runPass(100.0);
        EXPECT_NEAR(server->planWait(100.0), row.until, 1e-9) << row.settings << row.player;
        // A pass that ran past the next tick (a slow command): that tick
        // comes first, and reports the stall.
        EXPECT_NEAR(server->planWait(100.4), 100.05, 1e-9) << row.settings << row.player;
    }
}

// Ticks of an empty server whose scripts wait are slept through: the
// threads still resume at the very ticks they would with every tick run,
// no tick is reported late, and the passes in between are only those the
// scripts need. Tick rate 16 keeps every time exact in binary.
TEST_F(Lifecycle, EmptyServerSleepsThroughTicksAndScriptThreadsKeepTheirTiming) {
    fakeNow = 100.0;
    ASSERT_TRUE(start(std::string(kUnlisted) + "tickrate = 16\nminute_seconds = 0\n"));
    lua_State* L = host().state();
    ASSERT_EQ(luaL_dostring(L, "CreateThread(function() for i = 1, 3 do Wait(330);"
                               " seen = (seen or '') .. GetGameTimer() .. ' ' end end)"),
              LUA_OK);
    server->startLoop(100.0);
    std::vector<double> passes;
    for (double t = 100.0; t < 102.5; t = server->planWait(t)) {
        fakeNow = t;
        server->runPass(t);
        passes.push_back(t);
    }
    lua_getglobal(L, "seen");
    EXPECT_STREQ(lua_tostring(L, -1), "375 750 1125 ");
    lua_pop(L, 1);
    // The first tick, the three the thread waits for, then a second apart.
    EXPECT_EQ(passes, (std::vector<double>{100.0, 100.375, 100.75, 101.125, 102.125}));
    EXPECT_EQ(server->ticksRun, 4u);
    EXPECT_EQ(server->stats.lateTicks, 0u);
    EXPECT_FALSE(logged("Тик опоздал"));
    // Ticking every slot again as soon as somebody is on: the next slot.
    addPlayer(1, NetAddress{kLoopback, 40000}, 1, 102.125);
    EXPECT_DOUBLE_EQ(server->planWait(102.125), 102.1875);
}

// A job added to the schedule is all it takes: an idle server runs it at
// each time it is due, never later and never skipped, whether that time
// lies within the longest idle sleep or beyond it. Times exact in binary.
TEST_F(Lifecycle, AScheduledJobIsNeitherSkippedNorOversleptByAnIdleServer) {
    fakeNow = 100.0;
    ASSERT_TRUE(start(std::string(kUnlisted) + "tickrate = 16\nminute_seconds = 0\n"));
    const std::vector<double> periods = {0.375, 1.5, 2.25};
    std::vector<double> due = {100.375, 100.5, 101.0};
    std::vector<std::vector<double>> ran(periods.size());
    for (size_t i = 0; i < periods.size(); ++i) {
        server->schedule.add({"test job", [&due, i] { return due[i]; },
                              [&, i](double now) {
                                  ran[i].push_back(now);
                                  due[i] += periods[i];
                              },
                              {}});
    }
    server->startLoop(100.0);
    std::vector<double> passes;
    for (double t = 100.0; t < 105.0; t = server->planWait(t)) {
        fakeNow = t;
        server->runPass(t);
        passes.push_back(t);
        ASSERT_LT(passes.size(), 100u);
    }
    for (size_t i = 0; i < periods.size(); ++i) {
        std::vector<double> expected;
        for (double at = (i == 0 ? 100.375 : i == 1 ? 100.5 : 101.0); at < 105.0; at += periods[i])
            expected.push_back(at);
        EXPECT_EQ(ran[i], expected) << "job " << i;
        // Every run at a pass of its own time: the wait ended for it.
        for (double at : ran[i]) EXPECT_NE(std::find(passes.begin(), passes.end(), at), passes.end()) << at;
    }
}

TEST_F(Lifecycle, WorldClockAdvancesAMinutePerConfiguredSeconds) {
    ASSERT_TRUE(start(std::string(kUnlisted) + "minute_seconds = 2.0\nhour = 23\n"));
    Player& p = addPlayer(1, NetAddress{kLoopback, 40000}, 1, 0.0);
    server->minute = 59;
    server->startLoop(0.0);
    server->runPass(1.9);
    EXPECT_EQ(server->minute, 59);
    p.conn.reliableQueue.clear();
    server->runPass(2.0);
    EXPECT_EQ(server->hour, 0);
    EXPECT_EQ(server->minute, 0);
    ASSERT_EQ(p.conn.reliableQueue.size(), 1u);
    const auto& msg = p.conn.reliableQueue.front();
    EXPECT_EQ(msg.id, MsgId::WorldSettings);
    ByteReader r(msg.data.data(), msg.data.size());
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.str(), "CLEAR");
    EXPECT_TRUE(r.ok);

    // A mere minute step tells nobody.
    server->hour = 10;
    server->minute = 15;
    p.conn.reliableQueue.clear();
    server->runPass(4.0);
    EXPECT_EQ(server->hour, 10);
    EXPECT_EQ(server->minute, 16);
    EXPECT_TRUE(p.conn.reliableQueue.empty());
}

TEST_F(Lifecycle, WorldClockWorksOffABacklogOneMinutePerPass) {
    ASSERT_TRUE(start(std::string(kUnlisted) + "minute_seconds = 2.0\n"));
    server->startLoop(0.0);
    server->runPass(7.0);  // three and a half minutes gathered
    EXPECT_EQ(server->minute, 1);
    server->runPass(7.0);
    server->runPass(7.0);
    EXPECT_EQ(server->minute, 3);
    server->runPass(7.0);
    EXPECT_EQ(server->minute, 3);
    EXPECT_NEAR(server->minuteAccum, 1.0, 1e-9);
}

// Passes come about once a tick when nothing else happens: a game minute
// shorter than a tick must still pass at its own pace, and a stall is still
// worked off a little faster than that, not in one jump.
TEST_F(Lifecycle, WorldClockKeepsPaceWithMinutesShorterThanATick) {
    // Exact in binary: 4 game minutes per tick of 1/16 s.
    ASSERT_TRUE(start(std::string(kUnlisted) + "tickrate = 16\nminute_seconds = 0.015625\nhour = 7\n"));
    Player& p = addPlayer(1, NetAddress{kLoopback, 40000}, 1, 0.0);
    server->startLoop(0.0);
    p.conn.reliableQueue.clear();
    for (int k = 1; k <= 16; ++k) server->runPass(k * 0.0625);
    EXPECT_EQ(server->hour, 8);
    EXPECT_EQ(server->minute, 4);
    // The hour was told once, when it came.
    ASSERT_EQ(p.conn.reliableQueue.size(), 1u);
    EXPECT_EQ(p.conn.reliableQueue.front().id, MsgId::WorldSettings);

    // A one-second stall gathers 64 minutes; a pass takes at most the
    // minutes of two ticks and one more.
    server->runPass(2.0);
    EXPECT_EQ(server->minute, 13);
    server->runPass(2.0);
    EXPECT_EQ(server->minute, 22);
}

TEST_F(Lifecycle, WorldClockStandsStillWithoutPositiveMinuteSeconds) {
    for (const char* value : {"0", "-1"}) {
        ASSERT_TRUE(start(std::string(kUnlisted) + "minute_seconds = " + value + "\n"));
        server->startLoop(0.0);
        for (int k = 1; k <= 50; ++k) server->runPass(k * 10.0);
        EXPECT_EQ(server->hour, 12) << value;
        EXPECT_EQ(server->minute, 0) << value;
    }
}

TEST_F(Lifecycle, SilentPlayersAreDroppedAfterMoreThanTwentySeconds) {
    Peer client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(start(kUnlisted));
    addPlayer(1, client.at(), 11, 0.0);
    addPlayer(2, NetAddress{kLoopback, static_cast<uint16_t>(client.at().port + 1)}, 22, 5.0);
    server->startLoop(0.0);
    server->runPass(20.0);
    EXPECT_EQ(server->players.size(), 2u);  // exactly 20 s stays
    server->runPass(20.001);
    ASSERT_EQ(server->players.size(), 1u);
    EXPECT_EQ(server->players.begin()->first, 2);
    EXPECT_TRUE(logged("Отключился p1 (id 1): потеря связи\n"));
    // Player 2 heard the news; the timed-out player is sent nothing directly.
    ASSERT_FALSE(server->players[2]->conn.reliableQueue.empty());
    EXPECT_EQ(server->players[2]->conn.reliableQueue.back().id, MsgId::PlayerLeft);
    for (const Datagram& stray : sentBefore(client, client.at())) {
        ASSERT_GE(stray.bytes.size(), 3u);
        EXPECT_NE(stray.kind(), static_cast<uint8_t>(PacketKind::Disconnect));
    }
}

TEST_F(Lifecycle, HeartbeatLeavesOnTheFirstPassAndEveryThirtySeconds) {
    Peer master;
    ASSERT_TRUE(master.open());
    ASSERT_TRUE(start("port = 0\nmaster = 127.0.0.1:" + std::to_string(master.at().port) + "\n"));
    ASSERT_TRUE(server->listed);
    server->startLoop(0.0);
    server->runPass(0.0);
    Datagram beat;
    ASSERT_TRUE(master.next(beat));
    const uint16_t port = server->port;
    EXPECT_EQ(beat.bytes, (std::vector<uint8_t>{0x56, 0x59, 8, static_cast<uint8_t>(port & 0xFF),
                                                static_cast<uint8_t>(port >> 8)}));
    server->runPass(29.9);
    server->runPass(30.0);
    ASSERT_TRUE(master.next(beat));
    server->runPass(59.9);
    EXPECT_TRUE(sentBefore(master, master.at()).empty());
}

TEST_F(Lifecycle, UnlistedServerNeverSendsAHeartbeat) {
    Peer master;
    ASSERT_TRUE(master.open());
    ASSERT_TRUE(start("port = 0\nlisted = 0\nmaster = 127.0.0.1:" + std::to_string(master.at().port) + "\n"));
    server->startLoop(0.0);
    for (int k = 0; k < 5; ++k) server->runPass(k * 31.0);
    EXPECT_TRUE(sentBefore(master, master.at()).empty());
}

TEST_F(Lifecycle, TickFlushesEveryPlayersConnection) {
    ASSERT_TRUE(start(kUnlisted));
    Player& a = addPlayer(1, NetAddress{kLoopback, 40001}, 1, 0.0);
    Player& b = addPlayer(2, NetAddress{kLoopback, 40002}, 2, 0.0);
    ByteWriter w;
    w.u8(1);
    a.conn.send(MsgId::ChatLine, w, false);
    b.conn.send(MsgId::ChatLine, w, false);
    server->startLoop(0.0);
    server->runPass(0.01);
    EXPECT_TRUE(a.conn.unreliableQueue.empty());
    EXPECT_TRUE(b.conn.unreliableQueue.empty());
}

TEST_F(Lifecycle, ConsoleLinesQueuedSinceTheLastPassRunInOrder) {
    ASSERT_TRUE(start(kUnlisted));
    {
        std::lock_guard<std::mutex> lock(server->consoleMutex);
        server->consoleQueue = {"weather RAIN", "weather FOGGY"};
    }
    server->startLoop(0.0);
    server->runPass(0.0);
    EXPECT_TRUE(server->consoleQueue.empty());
    EXPECT_EQ(server->weather, "FOGGY");
}

TEST_F(Lifecycle, ShutdownSendsEachPlayerOneNoticeWithItsToken) {
    Peer client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(start(kUnlisted));
    const uint32_t tokens[] = {0xA1B2C3D4u, 7u, 0xFFFFFFFFu};
    for (uint16_t id = 1; id <= 3; ++id) addPlayer(id, client.at(), tokens[id - 1], 0.0);
    server->sendShutdownNotices();
    for (uint32_t token : tokens) {
        Datagram got;
        ASSERT_TRUE(client.next(got));
        ByteReader r(got.bytes.data(), got.bytes.size());
        EXPECT_EQ(r.u8(), 0x56);
        EXPECT_EQ(r.u8(), 0x59);
        EXPECT_EQ(r.u8(), static_cast<uint8_t>(PacketKind::Disconnect));
        EXPECT_EQ(r.u32(), token);
        EXPECT_EQ(r.str(), "сервер выключен");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.remaining(), 0u);
    }
    EXPECT_TRUE(sentBefore(client, client.at()).empty());
    EXPECT_EQ(server->players.size(), 3u);  // nobody is removed
}

TEST_F(Lifecycle, RunEndsAfterThePassThatClearedTheFlagAndNotifiesPlayers) {
    Peer client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(start(kUnlisted));
    addPlayer(1, client.at(), 99, 0.0);
    int reads = 0;
    server->clock = [this, &reads] {
        ++reads;
        if (reads == 4) server->running = false;  // as a signal mid-pass would
        return reads * 0.01;
    };
    server->run();
    // Start, then one pass: its time, the tick's script call timed at entry
    // and exit (the fourth read clears the flag), the tick's duration. No
    // pass after the one that cleared it.
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(server->ticksRun, 1u);
    Datagram got;
    ASSERT_TRUE(client.next(got));
    EXPECT_EQ(got.bytes[2], static_cast<uint8_t>(PacketKind::Disconnect));
}

TEST_F(Lifecycle, StopBeforeRunMeansNoPass) {
    ASSERT_TRUE(start(kUnlisted));
    server->running = false;
    server->run();
    EXPECT_EQ(server->ticksRun, 0u);
}

}  // namespace
}  // namespace vyr::unit
