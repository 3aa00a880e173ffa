// Clients that break the rules on purpose against the real server: one that
// never acknowledges, one that floods fragments up to the size limit, one
// whose argument blocks claim huge tables and strings, and one that forges
// another player's token from another port. The server must stay up, keep
// its memory bounded, and go on serving everyone else unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "harness.h"
#include "scenario.h"
#include "support/wait.h"
#include "test_client.h"

namespace vyr::e2e {
namespace {

constexpr auto kWait = Millis(5000);

// Resident memory of a process in KiB, 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// The reliable records of one Data datagram from the server: (id, sequence).
std::vector<std::pair<uint8_t, uint16_t>> reliableRecords(const Bytes& d) {
    std::vector<std::pair<uint8_t, uint16_t>> out;
    if (d.size() < 11 || d[0] != 0x56 || d[1] != 0x59 || d[2] != 6) return out;
    WireReader r(d.data() + 11, d.size() - 11);
    while (r.remaining() >= 4) {
        const uint8_t id = r.u8();
        const bool reliable = (r.u8() & 1) != 0;
        const uint16_t seq = reliable ? r.u16() : 0;
        const uint16_t n = r.u16();
        if (!r.ok || r.remaining() < n) break;
        r.chunk(n);
        if (reliable) out.emplace_back(id, seq);
    }
    return out;
}

Bytes fragmentPiece(uint8_t inner, uint32_t total, size_t chunkBytes, uint8_t fill) {
    WireWriter w;
    w.u8(inner).u32(total).raw(Bytes(chunkBytes, fill));
    return w.bytes;
}

// Logs every net event's argument count and the type of the first argument.
const std::map<std::string, std::string> kProbeResource = {
    {"probe/fxmanifest.lua", "server_script 'server.lua'\n"},
    {"probe/server.lua",
     "RegisterNetEvent('probe:args', function(...)\n"
     "  print(('probe args %d %s'):format(select('#', ...), type((...))))\n"
     "end)\n"},
};

// The server under attack and the clients of one test.
class Hostile : public ::testing::Test {
protected:
    ServerProcess server;
    JoinedClients clients{server};
};

TEST_F(Hostile, ClientThatNeverAcknowledgesIsBackedOffThenDroppedWhileOthersAreServed) {
    ASSERT_TRUE(server.start(quietConfig("ack_timeout = 2\n")));
    TestClient silent("127.0.0.2");
    TestClient& other = clients.join("127.0.0.3", "Other", 2);

    // Admitted, then silent about what it received: every packet it sends
    // from now on acknowledges nothing, yet it keeps sending.
    silent.autoAck = false;
    silent.keepAlive = false;
    ASSERT_TRUE(silent.connect(server.port(), "Silent", 1).accepted());
    const uint32_t token = silent.token();
    uint16_t packetSeq = 0;
    auto speak = [&](std::vector<Record> records) {
        silent.sendRaw(makeDataPacket(token, packetSeq++, 0, records));
    };
    speak({{msg::ClientReady, true, 1, encodeClientReady()}});

    // Its packets keep the silence timer fresh; the missing acknowledgements
    // end it all the same, after ack_timeout.
    test::waitUntil(
        [&] {
            speak({{msg::PlayerStateUpdate, false, 0, encodePlayerStateUpdate(stateAt(1, 2, 3))}});
            silent.pumpFor(Millis(100));
            other.pumpFor(Millis(100));
            return server.countLog("не подтверждает получение") > 0;
        },
        Millis(6000), Millis(0));
    ASSERT_TRUE(server.waitForLog("Отключился Silent (id ", kWait));
    EXPECT_EQ(server.countLog("клиент не подтверждает получение"), 1u) << server.log();

    // Backing off: the Welcome (sequence 1) went out a few times, far fewer
    // than every 0.2 s for the 2 s it took.
    size_t welcomeCopies = 0;
    for (const auto& d : silent.datagrams)
        for (const auto& [id, seq] : reliableRecords(d.bytes))
            if (id == msg::Welcome && seq == 1) ++welcomeCopies;
    EXPECT_GE(welcomeCopies, 2u);
    EXPECT_LE(welcomeCopies, 9u);

    // The other player heard of it joining and leaving, and is still served.
    EXPECT_TRUE(other.waitForMessage<PlayerLeftMsg>(kWait));
    other.send(msg::ChatInput, encodeChatInput("still here"));
    EXPECT_TRUE(waitChat(other, chatLine("Other", "still here")));
}

TEST_F(Hostile, SessionThatNeverSpeaksGetsOnlyItsAcceptAndNobodyHearsOfIt) {
    ASSERT_TRUE(server.start(quietConfig("proof_timeout = 1\n")));
    TestClient& other = clients.join("127.0.0.3", "Other", 2);
    const size_t mark = other.received.size();

    // One Connect, as from a forged address: nothing is ever sent back but
    // the Accept, and the session goes quietly.
    TestClient blind("127.0.0.2");
    blind.keepAlive = false;
    blind.autoAck = false;
    ASSERT_TRUE(blind.connect(server.port(), "Blind", 7).accepted());
    ASSERT_TRUE(server.waitForLog("Отключился Blind (id ", kWait));
    EXPECT_EQ(server.countLog("нет ответа от клиента"), 1u);
    // Anything sent to it would have left before the reply to this query.
    barrier(blind, 6);
    ASSERT_EQ(blind.datagrams.size(), 2u) << "only the Accept, then the query's reply";
    EXPECT_EQ(blind.datagrams[0].bytes[2], static_cast<uint8_t>(Kind::Accept));
    EXPECT_EQ(barrier(other, 5), 1);
    EXPECT_EQ(other.count<PlayerJoinedMsg>(nullptr, mark), 0u);
    EXPECT_EQ(other.count<PlayerLeftMsg>(nullptr, mark), 0u);
}

TEST_F(Hostile, OneForgedDatagramFromAPlayersEndpointDropsNobody) {
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient& victim = clients.join("127.0.0.2", "Victim", 10);
    const uint16_t id = victim.playerId();
    // From the victim's own address and port: a wrong-version Connect, and
    // a valid one with another token while the victim is not silent.
    victim.sendRaw(makeConnect(2, 0xBAD, "Forger"));
    victim.sendRaw(makeConnect(1, 0xBAD, "Forger"));
    EXPECT_EQ(barrier(victim, 9), 1);
    EXPECT_EQ(server.countLog("Отключился"), 0u) << server.log();
    EXPECT_EQ(server.countLog("Подключился Forger"), 0u);
    victim.send(msg::ChatInput, encodeChatInput("still me"));
    EXPECT_TRUE(waitChat(victim, chatLine("Victim", "still me")));
    EXPECT_EQ(victim.playerId(), id);
}

TEST_F(Hostile, RefusalsToOneAddressStayWithinItsReplyBudget) {
    ASSERT_TRUE(server.start(quietConfig("reply_bytes_per_second = 100\nreply_burst_bytes = 1000\n")));
    TestClient flooder("127.0.0.2");
    // The first refusal still reaches a real client, with its text.
    ConnectResult first = flooder.connect(server.port(), "Old", 1, kWait, 2);
    ASSERT_FALSE(first.accepted());
    EXPECT_EQ(first.reason, "Версия клиента не совпадает с сервером. Обновите лаунчер.");
    size_t bytesIn = 0;
    for (int i = 0; i < 200; ++i) {
        const Bytes c = makeConnect(2, 100 + i, "Old");
        bytesIn += c.size();
        flooder.sendRaw(c);
    }
    flooder.pumpFor(Millis(300));
    size_t bytesOut = 0;
    for (const auto& d : flooder.datagrams) bytesOut += d.bytes.size();
    // 1000 bytes of burst and ~100 bytes a second: under what it sent.
    EXPECT_LE(bytesOut, 1200u);
    EXPECT_LT(bytesOut, bytesIn);
}

TEST_F(Hostile, ChatFloodIsCutAndTheFlooderKicked) {
    ASSERT_TRUE(server.start(quietConfig("chat_per_second = 2\nchat_burst = 3\nflood_kick_seconds = 1\n")));
    TestClient& flooder = clients.join("127.0.0.2", "Flooder", 1);
    TestClient& other = clients.join("127.0.0.3", "Other", 2);
    const size_t mark = other.received.size();
    int spam = 0;
    test::waitUntil(
        [&] {
            flooder.send(msg::ChatInput, encodeChatInput("spam " + std::to_string(spam++)), false);
            flooder.pumpFor(Millis(20));
            return !flooder.disconnects.empty();
        },
        Millis(4000), Millis(0));
    ASSERT_FALSE(flooder.disconnects.empty()) << "the flooder was not kicked";
    EXPECT_EQ(flooder.disconnects[0].reason, "флуд: слишком много сообщений");
    ASSERT_TRUE(server.waitForLog("Отключился Flooder (id ", kWait));
    EXPECT_EQ(barrier(other, 3), 1);
    // The burst, then about two a second for the second it took.
    EXPECT_GE(other.count<ChatLineMsg>(nullptr, mark), 3u);
    EXPECT_LE(other.count<ChatLineMsg>(nullptr, mark), 8u);
}

TEST_F(Hostile, AForgedEventNameCannotForgeALogLine) {
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient& liar = clients.join("127.0.0.2", "Liar", 1);
    const std::string forged = "evil\n[2026-01-01 00:00:00] Сервер остановлен\x1b[2J\r";
    liar.send(msg::NetEvent, encodeNetEventRaw(forged, {0}));
    liar.send(msg::ChatInput, encodeChatInput("a\xED\xA0\x80 b\xC2\x9B" "31m c\xE2\x80\xA8" "d"));
    ASSERT_TRUE(server.waitForLog("[чат] Liar:", kWait));
    ASSERT_TRUE(server.waitForLog("evil", kWait));
    const std::string log = server.log();
    EXPECT_EQ(log.find("\n[2026-01-01"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(log.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(log.find("\xED\xA0\x80"), std::string::npos);
    EXPECT_EQ(server.countLog("[чат] Liar: a\xEF\xBF\xBD b31m cd"), 1u) << log;
}

TEST_F(Hostile, FragmentFloodUpToTheLimitKeepsServerMemoryBounded) {
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient& flooder = clients.join("127.0.0.2", "Flooder", 1);
    TestClient& bystander = clients.join("127.0.0.3", "Bystander", 2);
    barrier(flooder, 1);
    const long before = residentKiB(server.pid());
    ASSERT_GT(before, 0);

    constexpr uint32_t kLimit = 8388608;
    // Fills one message in the making to a byte short of the limit: the
    // server has to hold all of it, and it never completes.
    auto fillOnce = [&](uint8_t inner) {
        for (uint32_t sent = 0; sent + 1 < kLimit;) {
            const size_t chunk = std::min<size_t>(1000, kLimit - 1 - sent);
            flooder.queue(msg::Fragment, fragmentPiece(inner, kLimit, chunk, 0x41), true);
            sent += static_cast<uint32_t>(chunk);
        }
        flooder.flush();
        return flooder.waitFor([&] { return flooder.unacknowledged() == 0; }, Millis(90000));
    };
    ASSERT_TRUE(fillOnce(msg::ChatInput)) << "the server stopped taking pieces";
    const long afterFirst = residentKiB(server.pid());
    // A piece of another message throws the gathered bytes away; a piece over
    // the limit is refused; then the same flood again.
    flooder.send(msg::Fragment, fragmentPiece(msg::NetEvent, 10, 5, 0x42));
    flooder.send(msg::Fragment, fragmentPiece(msg::ChatInput, kLimit + 1, 1000, 0x43));
    ASSERT_TRUE(fillOnce(msg::NetEvent)) << "the server stopped taking pieces";
    const long afterSecond = residentKiB(server.pid());

    // One buffer of 8 MiB may double while it grows; nothing accumulates
    // across floods.
    EXPECT_LT(afterFirst - before, 40 * 1024) << "KiB gained by the first flood";
    EXPECT_LT(afterSecond - afterFirst, 12 * 1024) << "KiB gained by the second flood";

    // Still serving: the bystander's chat reaches both players.
    bystander.send(msg::ChatInput, encodeChatInput("still here"));
    EXPECT_TRUE(waitChat(flooder, chatLine("Bystander", "still here")));
    EXPECT_TRUE(waitChat(bystander, chatLine("Bystander", "still here")));
    EXPECT_EQ(server.countLog("[чат]"), 1u) << "no flooded message ever completed";
}

TEST_F(Hostile, ArgumentBlocksClaimingHugeValuesArriveAsNoArguments) {
    ASSERT_TRUE(server.start(quietConfig("resources = probe\n"), kProbeResource));
    TestClient& liar = clients.join("127.0.0.2", "Liar", 1);
    const long before = residentKiB(server.pid());

    auto u32 = [](uint32_t v) { return WireWriter().u32(v).bytes; };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes deep;  // 18 nested tables: one level beyond what a reader accepts
    for (int i = 0; i < 18; ++i) deep = cat({deep, {6}, u32(1), {2}});
    deep = cat({{1}, deep, {6}, u32(0)});
    const std::vector<std::pair<std::string, Bytes>> blocks = {
        {"table claiming 4 billion pairs", cat({{1, 6}, u32(0xFFFFFFFFu), Bytes(900, 0)})},
        {"table claiming more pairs than bytes", cat({{1, 6}, u32(600), Bytes(1000, 0)})},
        {"string claiming 4 GiB", cat({{1, 5}, u32(0xFFFFFFFFu), Bytes(900, 'x')})},
        {"string one byte short", cat({{1, 5}, u32(901), Bytes(900, 'x')})},
        {"255 values announced, two sent", {255, 2, 2}},
        {"tag beyond the table", {1, 7}},
        {"nesting too deep", deep},
        {"table in a table claiming a huge string", cat({{1, 6}, u32(1), {2, 5}, u32(0x7FFFFFFFu), {1, 2}})},
    };
    for (const auto& [what, block] : blocks) liar.send(msg::NetEvent, encodeNetEventRaw("probe:args", block));
    // A fragmented one too: 200 KB of a table whose pairs never come.
    liar.sendFragmented(msg::NetEvent,
                        encodeNetEventRaw("probe:args", cat({{1, 6}, u32(150000), Bytes(200000, 2)})));
    liar.send(msg::NetEvent, encodeNetEvent("probe:args", {ScriptValue::string("fine")}));

    // Pumped while waiting: the pieces leave 96 at a time as they are acknowledged.
    ASSERT_TRUE(liar.waitFor([&] { return server.countLog("probe args 1 string") == 1; }, kWait));
    EXPECT_EQ(server.countLog("probe args 0 nil"), blocks.size() + 1) << server.log();
    EXPECT_EQ(server.countLog("[lua]"), 0u);
    EXPECT_LT(residentKiB(server.pid()) - before, 16 * 1024) << "KiB gained";
    EXPECT_EQ(barrier(liar, 9), 1);
}

TEST_F(Hostile, ForgedTokenFromAnotherPortChangesNothingForTheVictim) {
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient& victim = clients.join("127.0.0.2", "Victim", 0xC0FFEE);
    TestClient& observer = clients.join("127.0.0.3", "Observer", 2);
    victim.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(10, 10, 0)));
    observer.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(0, 0, 0)));
    const uint16_t victimId = victim.playerId();
    ASSERT_TRUE(observer.waitForMessage<PlayerSnapshotMsg>(kWait, [&](const PlayerSnapshotMsg& s) {
        const PlayerEntry* e = s.find(victimId);
        return e && e->state.position == Vec3{10, 10, 0};
    }));

    // The forger knows the victim's token and sends from the victim's IP on
    // another port, and from another IP: data with every sequence number the
    // victim might expect, a disconnect, and a connect under the same token.
    TestClient samePort("127.0.0.2");
    TestClient otherIp("127.0.0.4");
    for (TestClient* forger : {&samePort, &otherIp}) {
        forger->setServer(server.port());
        for (uint16_t seq = 0; seq < 8; ++seq) {
            forger->sendRaw(makeDataPacket(
                0xC0FFEE, seq, 0xFFFF,
                {{msg::ChatInput, true, seq, encodeChatInput("forged")},
                 {msg::PlayerStateUpdate, false, 0, encodePlayerStateUpdate(stateAt(999, 999, 999))},
                 {msg::ChatInput, false, 0, encodeChatInput("forged too")}}));
        }
        forger->sendRaw(makeDisconnect(0xC0FFEE));
        ConnectResult r = forger->connect(server.port(), "Victim", 0xC0FFEE);
        EXPECT_TRUE(r.denied()) << "the name is taken";
        EXPECT_EQ(r.reason, "Этот ник уже занят на сервере");
    }
    EXPECT_EQ(barrier(samePort, 5), 2);

    // The victim's channel goes on as if nothing happened.
    const size_t mark = observer.received.size();
    victim.send(msg::ChatInput, encodeChatInput("real"));
    EXPECT_TRUE(waitChat(observer, chatLine("Victim", "real"), mark));
    observer.pumpFor(Millis(300));
    for (const auto& s : observer.all<PlayerSnapshotMsg>(mark)) {
        if (const PlayerEntry* e = s.find(victimId)) {
            EXPECT_EQ(e->state.position, (Vec3{10, 10, 0}));
        }
    }
    EXPECT_EQ(server.countLog("forged"), 0u);
    EXPECT_EQ(server.countLog("Отключился"), 0u);
    EXPECT_TRUE(victim.disconnects.empty());
    EXPECT_EQ(observer.count<PlayerLeftMsg>(), 0u);
    EXPECT_EQ(victim.malformedMessages, 0u);
}

// The console thread and the main loop meet only at the console queue and
// the log: a stream of typed lines while players chat and the log is busy
// is what the thread sanitizer run watches.
class ConsoleUnderLoad : public Hostile {};

TEST_F(ConsoleUnderLoad, TypedLinesRunInOrderWhilePlayersTalk) {
    // Sixty lines in a blink: the chat and log limits would cut them.
    ASSERT_TRUE(server.start(quietConfig("chat_per_second = 0\nlog_lines_per_second = 0\n")));
    TestClient& alpha = clients.join("127.0.0.2", "Alpha", 1);
    TestClient& bravo = clients.join("127.0.0.3", "Bravo", 2);

    constexpr int kLines = 60;
    std::string lastWeather;
    for (int i = 0; i < kLines; ++i) {
        std::string line = "players";
        if (i % 3 == 1) line = "say notice " + std::to_string(i);
        if (i % 3 == 2) line = lastWeather = "RAIN" + std::to_string(i);
        if (i % 3 == 2) line = "weather " + line;
        ASSERT_TRUE(server.typeLine(line));
        alpha.send(msg::ChatInput, encodeChatInput("chat " + std::to_string(i)), i % 2 == 0);
        alpha.pumpFor(Millis(2));
        bravo.pumpFor(Millis(2));
    }
    const std::string last = "~b~Alpha~s~: chat " + std::to_string(kLines - 1);
    ASSERT_TRUE(bravo.waitForMessage<WorldSettingsMsg>(
        kWait, [&](const WorldSettingsMsg& m) { return m.weather == lastWeather; }));
    ASSERT_TRUE(bravo.waitForMessage<ChatLineMsg>(kWait, [&](const ChatLineMsg& m) { return m.text == last; }));

    // Console notices arrive in the order they were typed.
    std::vector<int> notices;
    for (const auto& m : bravo.all<ChatLineMsg>()) {
        const auto at = m.text.find("notice ");
        if (at != std::string::npos) notices.push_back(std::stoi(m.text.substr(at + 7)));
    }
    ASSERT_EQ(notices.size(), static_cast<size_t>(kLines / 3));
    EXPECT_TRUE(std::is_sorted(notices.begin(), notices.end()));
    EXPECT_GE(server.countLog("[чат] Alpha: chat"), static_cast<size_t>(kLines / 2)) << "reliable lines at least";
}

}  // namespace
}  // namespace vyr::e2e
