// The real server over loopback: information queries, admission and its
// refusals, leaving, reconnecting, kicks, heartbeats, shutdown notices and
// datagrams that must be ignored.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "harness.h"
#include "scenario.h"
#include "test_client.h"

namespace vyr::e2e {
namespace {

// A ceiling, not a delay: a wait ends as soon as its condition holds, so only a failing test
// spends all of it.
constexpr auto kWait = Millis(3000);
// How long a test listens to be sure something does not arrive. The server
// answers within one tick (50 ms), so this is several ticks.
constexpr auto kQuietWindow = Millis(300);

// These texts are compared whole with the reason in the Deny, so a change of wording on the server
// has to be repeated here.
const std::string kTooOld = "Версия клиента не совпадает с сервером. Обновите лаунчер.";
const std::string kTooShort = "Слишком короткий ник";
const std::string kFull = "Сервер заполнен";
const std::string kTaken = "Этот ник уже занят на сервере";
const std::string kPerIp = "Слишком много подключений с вашего IP";
const std::string kScriptRefused = "Сервер отклонил подключение";

// Spells out the reply field by field with the test's own writer. The fixed part is 17 bytes: 3 of
// header, 4 of query id, 2 for the constant 1, two text lengths of 2 each, and 2 each for players
// and slots. The name's letters begin at offset 11.
Bytes expectedInfoReply(uint32_t queryId, const std::string& name, uint16_t players, uint16_t slots,
                        const std::string& gamemode) {
    WireWriter w;
    writeHeader(w, Kind::InfoReply);
    w.u32(queryId).u16(1).str(name).u16(players).u16(slots).str(gamemode);
    return w.bytes;
}

// Index of the first InfoReply datagram at or after `from`, or npos.
size_t firstInfoReply(const TestClient& c, size_t from) {
    // The kind is the third byte, after the two magic bytes, so shorter datagrams are passed over
    // before that byte is read.
    for (size_t i = from; i < c.datagrams.size(); ++i)
        if (c.datagrams[i].bytes.size() >= 3 && c.datagrams[i].bytes[2] == uint8_t(Kind::InfoReply)) return i;
    return std::string::npos;
}

// Checks the reply on an empty server and again with one player. The expected reply is 17 + 29 +
// 10 = 56 bytes, shorter than both queries, so it must come back uncut.
TEST(Admission, InfoReplyCarriesTheServerDescriptionByteForByte) {
    ServerProcess server;
    ASSERT_TRUE(server.start("name = Тестовый сервер\ngamemode = Гонки\nmaxplayers = 7\nminute_seconds = 0\n"));
    // Waiting for this start-up line also keeps it from arriving after the log size is noted
    // below, where it would look like a logged query.
    EXPECT_TRUE(server.waitForLog("listed=0: сервера нет в общем списке, вход только по адресу", kWait));

    TestClient launcher("127.0.0.2");
    launcher.setServer(server.port());
    const size_t logBefore = server.log().size();
    // Four different bytes in the id expose a wrong byte order: it travels as D4 C3 B2 A1.
    auto reply = launcher.queryInfo(0xA1B2C3D4);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedInfoReply(0xA1B2C3D4, "Тестовый сервер", 0, 7, "Гонки"));
    EXPECT_EQ(server.log().size(), logBefore) << "an information query is not logged";

    TestClient player("127.0.0.3");
    // The player only connects and does not wait to load, so the count of 1 below shows that an
    // accepted player is counted from the start.
    ASSERT_TRUE(player.connect(server.port(), "Alpha", 11).accepted());
    reply = launcher.queryInfo(0x01020304, 200);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedInfoReply(0x01020304, "Тестовый сервер", 1, 7, "Гонки"));
}

// The reply is never longer than the query that asked for it. Here the full reply has 17 + 130 + 8
// = 155 bytes. A 64-byte query leaves room for 53 bytes of the name: four whole repeats of 13
// bytes and the first half of a two-byte letter. The cut is therefore by bytes, with no regard to
// letters.
TEST(Admission, InfoReplyIsCutToTheLengthOfTheQuery) {
    std::string longName;
    for (int i = 0; i < 10; ++i) longName += "Сервер-";  // 130 bytes, cut lands inside a letter
    ServerProcess server;
    ASSERT_TRUE(server.start("name = " + longName + "\ngamemode = Freeroam\nmaxplayers = 12\n"));
    // Built only for its length, which does not depend on the query id.
    const Bytes full = expectedInfoReply(0, longName, 0, 12, "Freeroam");

    TestClient launcher("127.0.0.2");
    launcher.setServer(server.port());
    for (size_t querySize : {size_t{64}, size_t{65}, size_t{100}, full.size(), size_t{400}}) {
        // Each size gets its own id, 0x5040 for 64 bytes, so a late reply to an earlier query
        // cannot pass for this one.
        const uint32_t id = 0x5000 + static_cast<uint32_t>(querySize);
        auto reply = launcher.queryInfo(id, querySize);
        ASSERT_TRUE(reply) << "query of " << querySize << " bytes";
        Bytes expected = expectedInfoReply(id, longName, 0, 12, "Freeroam");
        // resize would pad with zeros if the query were longer; min keeps the 155 bytes whole for
        // the 400-byte query.
        expected.resize(std::min(expected.size(), querySize));
        EXPECT_EQ(*reply, expected) << "query of " << querySize << " bytes";
    }
}

// Proves silence without a timed wait: a valid query follows the short one from the same socket,
// and its reply marks the point by which an answer to the first would have come.
TEST(Admission, QueryOneByteShortOfTheMinimumGetsNoReply) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient launcher("127.0.0.2");
    launcher.setServer(server.port());
    const size_t mark = launcher.datagrams.size();
    launcher.sendRaw(makeInfoQuery(0xBAD, 63));
    auto reply = launcher.queryInfo(0x600D, 64);
    ASSERT_TRUE(reply);
    // Datagrams from one socket are handled in order, so a reply to the short
    // query would have come first.
    const size_t first = firstInfoReply(launcher, mark);
    ASSERT_NE(first, std::string::npos);
    // The first reply must be the one to 0x600D; the count below then rules out a second datagram
    // of another kind.
    EXPECT_EQ(launcher.datagrams[first].bytes, *reply);
    EXPECT_EQ(launcher.datagrams.size() - mark, 1u);
}

// One Connect attempt and its expected outcome. The loopback address matters as much as the name,
// since the limit per address counts by it.
struct RefusalRow {
    const char* what;
    const char* ip;
    uint16_t version;
    std::string name;
    std::string reason;  // empty: admitted
};

// Runs each row from a fresh socket with its own token, counting up from firstToken. An admitted
// client is destroyed at the end of its row without a disconnect, so the server is not told that
// it left and later rows must allow for its player. A failed ASSERT leaves only this function; the
// calling test goes on to its own checks.
void runRefusalRows(ServerProcess& server, const std::vector<RefusalRow>& rows, uint32_t firstToken) {
    uint32_t token = firstToken;
    for (const auto& row : rows) {
        auto client = std::make_unique<TestClient>(row.ip);
        ASSERT_TRUE(client->isOpen()) << row.what;
        // Taken before the outcome is known, so admitted rows use up a token as well.
        const uint32_t t = token++;
        ConnectResult result = client->connect(server.port(), row.name, t, kWait, row.version);
        if (row.reason.empty()) {
            EXPECT_TRUE(result.accepted()) << row.what << ": " << result.reason;
            continue;
        }
        ASSERT_TRUE(result.denied()) << row.what;
        EXPECT_EQ(result.reason, row.reason) << row.what;
        // The reply to this query comes after whatever the server sent this socket earlier, so a
        // second Deny would already be in the list when it is counted.
        barrier(*client, 0x7000 + t);
        ASSERT_EQ(client->denies.size(), 1u) << row.what << ": exactly one Deny per refused Connect";
        EXPECT_EQ(client->denies[0].token, t) << row.what;
        EXPECT_TRUE(client->accepts.empty()) << row.what;
    }
}

// With both slots occupied, most rows break two rules at once, and the reason given shows which
// one is checked first. A wrong version wins over a full server and over a taken name, a short
// nickname wins over a full server, and a full server wins over a taken name.
TEST(Admission, RefusalsOnAFullServerFollowTheirPrecedence) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig("maxplayers = 2\nmax_per_ip = 2\n")));
    TestClient alpha("127.0.0.2");
    TestClient bravo("127.0.0.3");
    ASSERT_TRUE(alpha.connect(server.port(), "Alpha", 1).accepted());
    ASSERT_TRUE(bravo.connect(server.port(), "Bravo", 2).accepted());
    // The whole log is compared after the rows, so the line of the second admission has to be in
    // before the snapshot is taken.
    ASSERT_TRUE(server.waitForLog("Подключился Bravo", kWait));
    // Both speak, so that neither is removed as unproven while the rows run.
    ASSERT_TRUE(alpha.waitFor([&] { return alpha.loaded(); }, kWait));
    // Each client pumps only its own socket, so waiting for one does nothing for the other; both
    // need a wait of their own.
    ASSERT_TRUE(bravo.waitFor([&] { return bravo.loaded(); }, kWait));
    const std::string logAfterSetup = server.log();

    runRefusalRows(server,
                   {
                       {"version 2 beats full", "127.0.0.4", 2, "Charlie", kTooOld},
                       {"version 0 beats taken", "127.0.0.4", 0, "Alpha", kTooOld},
                       {"one-letter nickname", "127.0.0.4", 1, "Z", kTooShort},
                       {"blanks and controls only", "127.0.0.4", 1, " \t\x01\x02  ", kTooShort},
                       {"full before anything else", "127.0.0.4", 1, "Charlie", kFull},
                       {"full beats taken", "127.0.0.5", 1, "Alpha", kFull},
                       {"full beats too many from one address", "127.0.0.2", 1, "Delta", kFull},
                   },
                   100);
    EXPECT_EQ(server.log(), logAfterSetup) << "refusals are not logged";
    TestClient launcher("127.0.0.6");
    launcher.setServer(server.port());
    // The two original players are still the only ones: no refused attempt took a slot.
    EXPECT_EQ(barrier(launcher, 1), 2);
}

TEST(Admission, TakenNameIsCheckedBeforeTheLimitPerAddress) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig("maxplayers = 10\nmax_per_ip = 2\n")));
    TestClient one("127.0.0.5");
    TestClient two("127.0.0.5");
    ASSERT_TRUE(one.connect(server.port(), "P-one", 1).accepted());
    ASSERT_TRUE(two.connect(server.port(), "P-two", 2).accepted());
    ASSERT_TRUE(one.waitFor([&] { return one.loaded(); }, kWait));
    ASSERT_TRUE(two.waitFor([&] { return two.loaded(); }, kWait));

    // The second row breaks both rules, a taken name and a third connection from one address, and
    // must be refused for the name. The last row is admitted because the minimum length is
    // measured in bytes: "Я" takes two in UTF-8, while the "Z" refused in the test above takes
    // one.
    runRefusalRows(server,
                   {
                       {"third from the same address", "127.0.0.5", 1, "P-three", kPerIp},
                       {"taken name from the same address", "127.0.0.5", 1, "P-one", kTaken},
                       {"taken name from another address", "127.0.0.6", 1, "P-two", kTaken},
                       {"names compare with case", "127.0.0.6", 1, "p-one", ""},
                       {"a single Cyrillic letter is two bytes", "127.0.0.7", 1, "Я", ""},
                   },
                   100);
}

// The name sent in Connect is compared with the one another player is told, so the check covers
// what the server stored and not just that it accepted.
TEST(Admission, NicknamesAreTrimmedAndCutTo24Letters) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient observer("127.0.0.2");
    ASSERT_TRUE(observer.join(server.port(), "Observer", 1));

    std::string thirty;
    std::string twentyFour;
    // Thirty letters are 60 bytes in UTF-8 and the expected result is 48. A limit counted in bytes
    // would leave only 12 letters and fail.
    for (int i = 0; i < 30; ++i) {
        thirty += "Ж";
        if (i < 24) twentyFour += "Ж";
    }
    struct Row {
        std::string sent;
        std::string seen;
    };
    // Blanks, a tab and a carriage return go from both ends; "ab" is the plain case that must come
    // through unchanged.
    const std::vector<Row> rows = {{"  \tViktor \r", "Viktor"}, {thirty, twentyFour}, {"ab", "ab"}};
    uint32_t token = 10;
    for (const auto& row : rows) {
        TestClient c("127.0.0.3");
        // Freed ids are used again, so a later row can get the id of an earlier one. Starting the
        // search here keeps the old announcement from matching.
        const size_t mark = observer.received.size();
        ConnectResult r = c.connect(server.port(), row.sent, token++);
        ASSERT_TRUE(r.accepted()) << row.seen;
        // Announced once its first Data packet proved its address.
        ASSERT_TRUE(c.waitFor([&] { return c.loaded(); }, kWait)) << row.seen;
        auto joined = observer.waitForMessage<PlayerJoinedMsg>(
            kWait, [&](const PlayerJoinedMsg& m) { return m.playerId == r.playerId; }, mark);
        ASSERT_TRUE(joined) << row.seen;
        EXPECT_EQ(joined->name, row.seen);
        c.disconnect();
        ASSERT_TRUE(observer.waitForMessage<PlayerLeftMsg>(
            kWait, [&](const PlayerLeftMsg& m) { return m.playerId == r.playerId; }));
    }
}

// Fills a three-slot server, checks exactly what the first and the last player were told, then
// frees the middle slot and expects its id to be given out again.
TEST(Admission, PlayersAreAdmittedUpToTheSlotCountAndFreedIdsAreReused) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig("name = Slots\nmaxplayers = 3\nhour = 7\nweather = RAIN\n")));
    std::vector<std::unique_ptr<TestClient>> clients;
    const char* names[] = {"One", "Two", "Three"};
    for (uint16_t i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TestClient>("127.0.0.2"));
        ConnectResult r = clients.back()->connect(server.port(), names[i], 100u + i);
        ASSERT_TRUE(r.accepted()) << names[i];
        // Ids start at 1 and follow the order of admission.
        EXPECT_EQ(r.playerId, i + 1);
        // Only the newest client is pumped here; what the server sends the earlier ones meanwhile
        // waits in their sockets.
        ASSERT_TRUE(clients.back()->waitFor([&] { return clients.back()->loaded(); }, kWait));
    }

    // The first player on an empty server learns exactly who it is and that
    // nothing is running, then hears of each newcomer.
    TestClient& first = *clients[0];
    // Catches up on what gathered since the first client loaded. Two announcements are expected,
    // for players 2 and 3.
    ASSERT_TRUE(first.waitFor([&] { return first.count<PlayerJoinedMsg>() == 2; }, kWait));
    ASSERT_GE(first.received.size(), 4u);
    // as returns null when the message has another type, so the check below has to come before the
    // fields are used.
    const auto* welcome = first.received[0].as<WelcomeMsg>();
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->playerId, 1);
    EXPECT_EQ(welcome->serverName, "Slots");
    EXPECT_EQ(welcome->slots, 3);
    EXPECT_EQ(welcome->hour, 7);
    EXPECT_EQ(welcome->minute, 0);
    EXPECT_EQ(welcome->weather, "RAIN");
    // An empty resource name marks the end of the initial transfer; with nothing running it
    // directly follows the Welcome.
    const auto* end = first.received[1].as<ResourceStartMsg>();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->resource, "");
    EXPECT_EQ(first.received[2].as<PlayerJoinedMsg>()->playerId, 2);
    EXPECT_EQ(first.received[3].as<PlayerJoinedMsg>()->playerId, 3);
    EXPECT_EQ(first.malformedMessages, 0u);

    // The third player was told of the two before it, in id order, between
    // its Welcome and the end of the transfer.
    TestClient& third = *clients[2];
    // Four messages at least: Welcome, two players already present, and the end marker.
    ASSERT_GE(third.received.size(), 4u);
    EXPECT_NE(third.received[0].as<WelcomeMsg>(), nullptr);
    EXPECT_EQ(third.received[1].as<PlayerJoinedMsg>()->name, "One");
    EXPECT_EQ(third.received[2].as<PlayerJoinedMsg>()->name, "Two");
    EXPECT_EQ(third.received[3].as<ResourceStartMsg>()->resource, "");

    TestClient late("127.0.0.3");
    // The same socket tries again further down with token 201, so this refusal must not stand in
    // the way of a later attempt.
    ConnectResult refused = late.connect(server.port(), "Four", 200);
    ASSERT_TRUE(refused.denied());
    EXPECT_EQ(refused.reason, kFull);

    clients[1]->disconnect();
    // Seeing the leave announced shows that the server has processed it, so the next Connect meets
    // a free slot.
    ASSERT_TRUE(first.waitForMessage<PlayerLeftMsg>(kWait, [](const PlayerLeftMsg& m) { return m.playerId == 2; }));
    ConnectResult admitted = late.connect(server.port(), "Four", 201);
    ASSERT_TRUE(admitted.accepted());
    EXPECT_EQ(admitted.playerId, 2) << "the smallest free id is reused";
}

// A client whose Accept got lost repeats its Connect, so the same token from the same address must
// be answered again without making a new player or restarting the session.
TEST(Admission, RepeatedConnectWithTheSameTokenGetsTheSameAccept) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient alpha("127.0.0.2");
    TestClient bravo("127.0.0.3");
    ASSERT_TRUE(alpha.join(server.port(), "Alpha", 0xABCD0001));
    ASSERT_TRUE(bravo.join(server.port(), "Bravo", 0xABCD0002));
    // Bravo's arrival has to reach Alpha before the marks are set, so that what comes after them
    // belongs to the repeated Connect.
    ASSERT_TRUE(alpha.waitForMessage<PlayerJoinedMsg>(kWait));
    const size_t alphaMark = alpha.received.size();
    const size_t bravoMark = bravo.received.size();

    // Sent raw because connect would start the client's channel afresh, while here the running
    // session has to go on.
    alpha.sendRaw(makeConnect(1, 0xABCD0001, "Alpha"));
    ASSERT_TRUE(alpha.waitFor([&] { return alpha.accepts.size() == 2; }, kWait));
    // Both the token and the player id must be those of the first Accept.
    EXPECT_EQ(alpha.accepts[1], std::make_pair(uint32_t{0xABCD0001}, alpha.playerId()));
    EXPECT_EQ(barrier(alpha, 42), 2) << "no second player was created";

    // Bravo's datagrams wait in its socket while Alpha is pumped, so the two windows may run one
    // after the other.
    alpha.pumpFor(kQuietWindow);
    bravo.pumpFor(kQuietWindow);
    EXPECT_EQ(alpha.count<WelcomeMsg>(nullptr, alphaMark), 0u) << "the initial state is not sent again";
    EXPECT_EQ(bravo.count<PlayerJoinedMsg>(nullptr, bravoMark), 0u);
    EXPECT_EQ(bravo.count<PlayerLeftMsg>(nullptr, bravoMark), 0u);
    // One admission line for two Connects: the repeat was not treated as a new entry.
    EXPECT_EQ(server.countLog("Подключился Alpha"), 1u);
}

// A Connect from a known address but with a new token takes over from the old session once that
// has been silent long enough, and the others see a leave followed by a join.
TEST(Admission, ReconnectingFromTheSameAddressReplacesTheOldPlayer) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig("reconnect_silence = 0.5\n")));
    TestClient alpha("127.0.0.2");
    TestClient bravo("127.0.0.3");
    ASSERT_TRUE(alpha.join(server.port(), "Alpha", 100));
    ASSERT_TRUE(bravo.join(server.port(), "Bravo", 200));
    // Kept now, because the next connect replaces the id held by the client.
    const uint16_t oldId = alpha.playerId();
    const size_t bravoMark = bravo.received.size();

    // A restarted game client: same address and port, a new token, after
    // the old session fell silent (a live session is never replaced).
    bravo.pumpFor(Millis(700));
    ConnectResult again = alpha.connect(server.port(), "Alpha", 101);
    ASSERT_TRUE(again.accepted()) << again.reason;
    EXPECT_TRUE(server.waitForLog("Отключился Alpha (id " + std::to_string(oldId) + "): переподключение", kWait));

    // A null match takes the first PlayerLeft after the mark, whoever it names; the id is checked
    // separately, so a wrong one fails with a clear message.
    auto left = bravo.waitForMessage<PlayerLeftMsg>(kWait, nullptr, bravoMark);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->playerId, oldId);
    // The newcomer is announced once its first Data packet proved its address.
    ASSERT_TRUE(alpha.waitFor([&] { return alpha.loaded(); }, kWait));
    ASSERT_TRUE(bravo.waitFor(
        [&] {
            // Both id and name are compared, so only the announcement of the new session satisfies
            // the wait.
            return bravo.find<PlayerJoinedMsg>(
                       [&](const PlayerJoinedMsg& m) { return m.playerId == again.playerId && m.name == "Alpha"; },
                       bravoMark)
                .has_value();
        },
        kWait));
    // The announcement of the leave comes before the announcement of the newcomer.
    size_t leftAt = 0, joinedAt = 0;
    // Zero means not found yet. That works because Bravo has already received its own initial
    // transfer, so indices from the mark onward are above zero.
    for (size_t i = bravoMark; i < bravo.received.size(); ++i) {
        if (bravo.received[i].as<PlayerLeftMsg>() && !leftAt) leftAt = i;
        if (bravo.received[i].as<PlayerJoinedMsg>() && !joinedAt) joinedAt = i;
    }
    EXPECT_LT(leftAt, joinedAt);

    ASSERT_TRUE(alpha.waitFor([&] { return alpha.loaded(); }, kWait));
    // received keeps the messages of both sessions, so the new one has to be looked up from
    // connectedAt; it must open with a Welcome of its own.
    EXPECT_NE(alpha.received[alpha.connectedAt()].as<WelcomeMsg>(), nullptr);
    EXPECT_TRUE(alpha.disconnects.empty()) << "a replaced player gets no disconnect notice";
    // Alpha's new session and Bravo: the replaced player no longer counts.
    EXPECT_EQ(barrier(bravo, 5), 2);
}

// Follows a voluntary leave through three places: the message to the remaining player, the log
// line with its reason, and the player count.
TEST(Admission, LeavingPlayerIsAnnouncedToTheOthers) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient alpha("127.0.0.2");
    TestClient bravo("127.0.0.3");
    ASSERT_TRUE(alpha.join(server.port(), "Alpha", 7));
    ASSERT_TRUE(bravo.join(server.port(), "Bravo", 8));
    // Read first, because disconnect makes the client forget its connection.
    const uint16_t alphaId = alpha.playerId();

    alpha.disconnect();
    auto left = bravo.waitForMessage<PlayerLeftMsg>(kWait);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->playerId, alphaId);
    EXPECT_TRUE(server.waitForLog("Отключился Alpha (id " + std::to_string(alphaId) + "): вышел", kWait));
    // Only Bravo is left in the count.
    EXPECT_EQ(barrier(bravo, 3), 1);
    // A notice would leave at once, so it would come before this reply.
    barrier(alpha, 4);
    EXPECT_TRUE(alpha.disconnects.empty()) << "a player who left is not sent a notice";
}

// A kicked player gets the same notice three times, while the others get one ordinary PlayerLeft.
// Three players are needed: two to be kicked and one who stays to watch.
TEST(Admission, ConsoleKickSendsThreeNoticesAndTellsTheOthers) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient alpha("127.0.0.2");
    TestClient bravo("127.0.0.3");
    TestClient charlie("127.0.0.4");
    ASSERT_TRUE(alpha.join(server.port(), "Alpha", 0x1111));
    ASSERT_TRUE(bravo.join(server.port(), "Bravo", 0x2222));
    ASSERT_TRUE(charlie.join(server.port(), "Charlie", 0x3333));

    struct Row {
        TestClient* target;
        std::string line;
        std::string reason;
    };
    // The first line has extra blanks before and after the reason, which must be trimmed while
    // those between the words stay. The second gives no reason and must get the default text.
    const std::vector<Row> rows = {
        {&alpha, "kick " + std::to_string(alpha.playerId()) + "   bad words here ", "bad words here"},
        {&charlie, "kick " + std::to_string(charlie.playerId()), "кик с консоли"},
    };
    for (const auto& row : rows) {
        TestClient& target = *row.target;
        // Id and token are copied before the kick, so the checks compare with the session that was
        // ended.
        const uint16_t id = target.playerId();
        const uint32_t token = target.token();
        // Set anew for each row, so the second kick is not matched by the PlayerLeft of the first.
        const size_t bravoMark = bravo.received.size();
        ASSERT_TRUE(server.typeLine(row.line));
        auto left = bravo.waitForMessage<PlayerLeftMsg>(kWait, nullptr, bravoMark);
        ASSERT_TRUE(left) << row.line;
        EXPECT_EQ(left->playerId, id);
        // The notices leave straight away, before the next flush carries the
        // PlayerLeft, so they are all in the kicked client's socket by now,
        // ahead of the reply to this query.
        barrier(target, 0x4B00 + id);
        ASSERT_EQ(target.disconnects.size(), 3u) << row.line;
        // All three copies must agree, since the client may act on whichever arrives.
        for (const auto& notice : target.disconnects) {
            EXPECT_EQ(notice.token, token);
            EXPECT_EQ(notice.reason, row.reason);
        }
        EXPECT_EQ(target.count<PlayerLeftMsg>([&](const PlayerLeftMsg& m) { return m.playerId == id; }), 0u)
            << "the kicked player is not told about itself";
        EXPECT_TRUE(server.waitForLog("Отключился", kWait));
        // The reason is logged once, although the notice is sent three times.
        EXPECT_EQ(server.countLog("(id " + std::to_string(id) + "): " + row.reason), 1u);
    }
    EXPECT_EQ(barrier(bravo, 9), 1);
    // An id that nobody has must give a line on the console and nothing more.
    ASSERT_TRUE(server.typeLine("kick 999"));
    EXPECT_TRUE(server.waitForLog("Нет игрока 999", kWait));
}

// A test client plays the master here. It never connects; its log of datagrams takes what arrives
// from every sender, which is all this test needs.
TEST(Admission, ListedServerSendsHeartbeatsToTheMaster) {
    TestClient master("127.0.0.1");
    ASSERT_TRUE(master.isOpen());
    // The client has to be bound first, because its ephemeral port goes into the server's
    // configuration.
    const uint16_t masterPort = master.local().port;
    const std::string masterText = "127.0.0.1:" + std::to_string(masterPort);

    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig("listed = 1\nmaster = " + masterText + "\n")));
    EXPECT_TRUE(server.waitForLog("Сервер будет в общем списке лаунчера (мастер " + masterText + ")", kWait));

    ASSERT_TRUE(master.waitFor([&] { return !master.datagrams.empty(); }, kWait));
    // This reference is good only until the next pump, which may grow the vector, so its uses all
    // come before the quiet window.
    const Datagram& beat = master.datagrams[0];
    // Two magic bytes, kind 8 and the game port, low byte first: port 5000 would end in 88 13.
    Bytes expected = {0x56, 0x59, 0x08, static_cast<uint8_t>(server.port() & 0xFF),
                      static_cast<uint8_t>(server.port() >> 8)};
    EXPECT_EQ(beat.bytes, expected);
    EXPECT_EQ(beat.from.port, server.port()) << "heartbeats leave through the game socket";
    // Every 30 s, so no second one follows right away.
    master.pumpFor(kQuietWindow);
    EXPECT_EQ(master.datagrams.size(), 1u);
}

// The clients connect but do not load, so the notice is shown to reach players who are still at
// the very start of their session.
TEST(Admission, StopSendsEachPlayerANoticeWithItsOwnToken) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    std::vector<std::unique_ptr<TestClient>> clients;
    // Distinct tokens reveal a notice that was built once and sent to everybody.
    const uint32_t tokens[] = {0xDEAD0001, 0xBEEF0002, 0xF00D0003};
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TestClient>("127.0.0." + std::to_string(2 + i)));
        ASSERT_TRUE(clients.back()->connect(server.port(), "Player" + std::to_string(i), tokens[i]).accepted());
    }
    // The server has already exited when the clients are first pumped again; the notices wait in
    // their sockets until then.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.log().find("Сервер остановлен"), std::string::npos);
    for (int i = 0; i < 3; ++i) {
        TestClient& c = *clients[static_cast<size_t>(i)];
        ASSERT_TRUE(c.waitFor([&] { return !c.disconnects.empty(); }, kWait)) << i;
        // Leaves time for a second copy to show up: a shutdown sends one notice per player, unlike
        // the three of a kick.
        c.pumpFor(Millis(50));
        ASSERT_EQ(c.disconnects.size(), 1u) << i;
        EXPECT_EQ(c.disconnects[0].token, tokens[i]);
        EXPECT_EQ(c.disconnects[0].reason, "сервер выключен");
    }
}

// The resource cancels the playerConnecting event for one name only, so the same script is shown
// to refuse one player and let another in.
TEST(Admission, ScriptCanRefuseAConnectingPlayer) {
    ServerProcess server;
    // Keys are paths of files below the resources, values their contents; the manifest names the
    // script to run.
    const std::map<std::string, std::string> resources = {
        {"gate/fxmanifest.lua", "server_script 'gate.lua'\n"},
        {"gate/gate.lua",
         "AddEventHandler('playerConnecting', function(name)\n"
         "  if name == 'Blocked' then CancelEvent() end\n"
         "end)\n"},
    };
    ASSERT_TRUE(server.start(quietConfig("resources = gate\n"), resources));
    TestClient observer("127.0.0.2");
    ASSERT_TRUE(observer.join(server.port(), "Observer", 1));
    const size_t mark = observer.received.size();

    TestClient blocked("127.0.0.3");
    ConnectResult refused = blocked.connect(server.port(), "Blocked", 2);
    ASSERT_TRUE(refused.denied());
    // The script gives no text of its own, so the default refusal is expected.
    EXPECT_EQ(refused.reason, kScriptRefused);

    TestClient allowed("127.0.0.4");
    ASSERT_TRUE(allowed.connect(server.port(), "Allowed", 3).accepted());
    ASSERT_TRUE(allowed.waitFor([&] { return allowed.loaded(); }, kWait));
    // No filter here: an announcement of the refused player would come first and fail the name
    // check.
    auto joined = observer.waitForMessage<PlayerJoinedMsg>(kWait, nullptr, mark);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->name, "Allowed") << "the refused player was never announced";
    EXPECT_EQ(server.countLog("Подключился Blocked"), 0u);
    // The observer and the allowed player; the refused one holds no slot.
    EXPECT_EQ(barrier(observer, 4), 2);
}

// A weather name too long for one message reaches a joining player in
// pieces like everything else: the Welcome that carries it is never lost.
TEST(Admission, WelcomeCarriesAWeatherNameLongerThanOneMessage) {
    // The script sets the weather while the resource starts, before the player joins, so the long
    // name is already part of the first Welcome.
    ServerProcess server;
    const std::string weather(1500, 'W');
    const std::map<std::string, std::string> resources = {
        {"sky/fxmanifest.lua", "server_script 'sky.lua'\n"},
        {"sky/sky.lua", "SetWeather(string.rep('W', 1500))\n"},
    };
    ASSERT_TRUE(server.start(quietConfig("resources = sky\n"), resources));
    TestClient player("127.0.0.2");
    ASSERT_TRUE(player.join(server.port(), "Sunny", 1));
    ASSERT_FALSE(player.received.empty());
    const auto* welcome = player.received[0].as<WelcomeMsg>();
    ASSERT_NE(welcome, nullptr);
    // Shows that the message really was split; without this the test could pass even if 1500
    // letters fitted into one message.
    EXPECT_TRUE(player.received[0].fromFragments);
    EXPECT_EQ(welcome->playerId, 1);
    // Comparing the whole text catches a piece that was lost, repeated or joined in the wrong
    // order.
    EXPECT_EQ(welcome->weather, weather);
    EXPECT_EQ(player.malformedMessages, 0u);
}

// Sends one broken or forged datagram after another and checks after each that the player count,
// the log and the chat are as before. At the end the real player and a newcomer must still be
// served.
TEST(Admission, BrokenDatagramsDrawNoReplyAndNoLogLine) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient player("127.0.0.2");
    ASSERT_TRUE(player.join(server.port(), "Alpha", 0x51515151));
    TestClient stranger("127.0.0.3");
    stranger.setServer(server.port());
    // join ends by sending ClientReady, which the server logs. That line must be in before log
    // sizes are compared, or it would be blamed on the first row.
    ASSERT_TRUE(server.waitForLog("загрузил ресурсы", kWait));

    // Pads with zeros or cuts to the given size. The rows with a wrong magic or kind are padded to
    // 64 bytes, the length of a valid query, so that shortness is not what gets them ignored.
    auto withFiller = [](Bytes b, size_t size) {
        b.resize(size, 0);
        return b;
    };
    WireWriter cutName;
    writeHeader(cutName, Kind::Connect);
    // The name claims 10 bytes but only 3 follow.
    cutName.u16(1).u32(77).u16(10).raw(std::string("abc"));
    // A valid chat payload: had one of the forged records been accepted, it would show up as a
    // chat line.
    const Bytes chat = encodeChatInput("forged");
    const uint32_t token = player.token();
    // Forged records carry the sequence number the server expects next, so
    // that wrongly accepting one would also show as a lost genuine message.
    const uint16_t seq = player.nextSendSeq();

    struct Row {
        const char* what;
        bool fromPlayer;  // sent from the player's own address and port
        Bytes datagram;
    };
    // Rows marked true come from the player's own address, so only the token or the length is
    // wrong in them. The token rows differ as little as possible: 0x51515151 becomes 0x51515150 or
    // 0x51515152. An empty data packet is 11 bytes, 3 of header, 4 of token and two u16, so 10 is
    // one short.
    const std::vector<Row> rows = {
        {"empty datagram", false, {}},
        {"one byte", false, {0x56}},
        {"header without kind", false, {0x56, 0x59}},
        {"wrong magic", false, withFiller({0x56, 0x58, 0x01}, 64)},
        {"swapped magic", false, withFiller({0x59, 0x56, 0x01}, 64)},
        {"kind 0", false, withFiller({0x56, 0x59, 0x00}, 64)},
        {"kind InfoReply", false, withFiller({0x56, 0x59, 0x02}, 64)},
        {"kind Accept", false, withFiller({0x56, 0x59, 0x04}, 64)},
        {"kind Deny", false, withFiller({0x56, 0x59, 0x05}, 64)},
        {"kind Heartbeat", false, withFiller({0x56, 0x59, 0x08}, 64)},
        {"kind 9", false, withFiller({0x56, 0x59, 0x09}, 64)},
        {"kind 255", false, withFiller({0x56, 0x59, 0xFF}, 64)},
        {"info query of 63 bytes", false, makeInfoQuery(1, 63)},
        {"info query of 3 bytes", false, {0x56, 0x59, 0x01}},
        {"connect without fields", false, {0x56, 0x59, 0x03}},
        {"connect with version only", false, {0x56, 0x59, 0x03, 0x01, 0x00}},
        {"connect without a name", false, {0x56, 0x59, 0x03, 0x01, 0x00, 0x4D, 0, 0, 0}},
        {"connect with a cut name", false, cutName.bytes},
        {"data from an unknown address", false, makeDataPacket(token, 0, 0, {{msg::ChatInput, true, seq, chat}})},
        {"data with a wrong token", true, makeDataPacket(token ^ 1, 0, 0, {{msg::ChatInput, true, seq, chat}})},
        {"data header only", true, {0x56, 0x59, 0x06}},
        {"data one byte short of its header", true, withFiller(makeDataPacket(token, 0, 0, {}), 10)},
        {"disconnect with a wrong token", true, makeDisconnect(token + 1)},
        {"disconnect without a token", true, {0x56, 0x59, 0x07}},
        {"disconnect from an unknown address", false, makeDisconnect(token)},
    };

    uint32_t queryId = 1000;
    for (const auto& row : rows) {
        // Marks are taken anew for each row, so a failure points at the datagram that caused it.
        const size_t logBefore = server.log().size();
        const size_t strangerMark = stranger.datagrams.size();
        const size_t chatMark = player.received.size();
        if (row.fromPlayer)
            player.sendRaw(row.datagram);
        else
            stranger.sendRaw(row.datagram);
        // From the same socket, the query is handled after the broken datagram.
        TestClient& sender = row.fromPlayer ? player : stranger;
        // The id goes up with each row, so a reply belonging to an earlier row is not mistaken for
        // this one.
        const int players = barrier(sender, ++queryId);
        // Covers both directions: a forged disconnect would give 0, a broken Connect that got in
        // would give 2.
        EXPECT_EQ(players, 1) << row.what << ": the player must still be there";
        if (!row.fromPlayer) {
            // Another kind of answer would sit at the mark itself and push the InfoReply to a
            // higher index.
            const size_t first = firstInfoReply(stranger, strangerMark);
            EXPECT_EQ(first, strangerMark) << row.what << ": something answered the broken datagram";
        }
        // On failure only the text added since the mark is printed.
        EXPECT_EQ(server.log().size(), logBefore) << row.what << ": logged " << server.log().substr(logBefore);
        EXPECT_EQ(player.count<ChatLineMsg>(nullptr, chatMark), 0u) << row.what;
    }
    EXPECT_TRUE(stranger.denies.empty());
    EXPECT_TRUE(stranger.accepts.empty());
    EXPECT_TRUE(player.disconnects.empty());

    // A forged record never took the player's next sequence number: its own
    // chat line with that number is delivered.
    player.send(msg::ChatInput, encodeChatInput("genuine"));
    // Searches the whole session from the beginning, so a forged line that was accepted late would
    // be found first and fail the comparison of the text.
    auto line = player.waitForMessage<ChatLineMsg>(kWait);
    ASSERT_TRUE(line);
    // The server puts the sender's name in front, so this also shows that the line is credited to
    // the right player.
    EXPECT_EQ(line->text, "~b~Alpha~s~: genuine");

    // The server must still admit a new player after all the broken input, not merely keep the old
    // one.
    TestClient good("127.0.0.4");
    ConnectResult r = good.connect(server.port(), "Bravo", 5);
    ASSERT_TRUE(r.accepted());
    EXPECT_TRUE(good.waitFor([&] { return good.loaded(); }, kWait));
}

}  // namespace
}  // namespace vyr::e2e
