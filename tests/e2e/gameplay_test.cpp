// The real server over loopback with joined players: snapshots and their
// range, loading players, chat and commands, hits and appearances.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "harness.h"
#include "scenario.h"
#include "test_client.h"

namespace vyr::e2e {
namespace {

constexpr auto kWait = Millis(3000);
// Several ticks at the default tick rate: long enough to see a snapshot
// that should not be there.
constexpr auto kQuietWindow = Millis(400);

// find gives a null pointer when the player has no entry in the snapshot, so this is a pure
// presence test.
bool snapshotShows(const PlayerSnapshotMsg& s, uint16_t id) { return s.find(id) != nullptr; }

// Waits until `viewer` receives a snapshot (at or after `from`) in which
// player `id` stands at `position`.
bool waitUntilSeenAt(TestClient& viewer, uint16_t id, const Vec3& position, size_t from = 0) {
    return viewer
        .waitForMessage<PlayerSnapshotMsg>(kWait,
                                           [&](const PlayerSnapshotMsg& s) {
                                               // The null check must come first, as many snapshots
                                               // may not hold this player at all. Comparing floats
                                               // exactly works because the server relays the state
                                               // unchanged, so the same bits come back.
                                               const PlayerEntry* e = s.find(id);
                                               return e && e->state.position == position;
                                           },
                                           from)
        .has_value();
}

TEST(Gameplay, StatesAreRelayedWithinRangeAndNotBeyond) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient viewer("127.0.0.2");
    TestClient edge("127.0.0.3");
    TestClient beyond("127.0.0.4");
    // The three joins finish before a position is sent, so the ids used below are known and a
    // missing entry cannot be due to a player still loading.
    ASSERT_TRUE(viewer.join(server.port(), "Viewer", 1));
    ASSERT_TRUE(edge.join(server.port(), "Edge", 2));
    ASSERT_TRUE(beyond.join(server.port(), "Beyond", 3));

    viewer.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(0, 0, 0)), false);
    // Sent before the edge player's state, so stored before it too.
    beyond.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(0, 550.1f, 0)), true);
    // The edge player stands on the x axis and the far one on the y axis, which also keeps those
    // two out of each other's range. From the viewer at the origin the distances are 550.0, just
    // inside, and 550.1, just outside.
    const PlayerStateBlock edgeState = distinctiveState(550.0f, 0, 0);
    edge.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(edgeState), true);

    auto seen = viewer.waitForMessage<PlayerSnapshotMsg>(
        kWait, [&](const PlayerSnapshotMsg& s) { return snapshotShows(s, edge.playerId()); });
    ASSERT_TRUE(seen) << "a player at exactly 550 units is in range";
    EXPECT_EQ(seen->find(edge.playerId())->state, edgeState) << "the state block is relayed unchanged";

    // Only snapshots from here on are judged. The edge player is visible by now and the far
    // player's state was stored before that, so its absence is a matter of range and not of
    // timing.
    const size_t mark = viewer.received.size();
    viewer.pumpFor(kQuietWindow);
    const auto snapshots = viewer.all<PlayerSnapshotMsg>(mark);
    // Four snapshots in the 400 ms window mean at least one per 100 ms on average; the bound is a
    // minimum, so a faster tick passes too.
    EXPECT_GE(snapshots.size(), 4u) << "one snapshot per tick while someone is in range";
    for (const auto& s : snapshots) {
        EXPECT_FALSE(snapshotShows(s, beyond.playerId())) << "550.1 units is out of range";
        EXPECT_FALSE(snapshotShows(s, viewer.playerId())) << "nobody is sent its own state";
        EXPECT_EQ(s.count, s.entries.size());
    }
    // Goes through the raw messages because the decoded snapshots do not show how they were
    // delivered.
    for (size_t i = mark; i < viewer.received.size(); ++i) {
        if (viewer.received[i].id == msg::PlayerSnapshot) {
            EXPECT_FALSE(viewer.received[i].reliable) << "snapshots travel unreliable";
        }
    }
    EXPECT_EQ(viewer.malformedMessages, 0u);

    // The far player has nobody in range (550.1 units from the viewer, about
    // 778 from the edge), and an empty snapshot is never sent.
    beyond.pumpFor(Millis(100));
    EXPECT_EQ(beyond.count<PlayerSnapshotMsg>(), 0u);
}

TEST(Gameplay, LoadingPlayerReceivesSnapshotsButIsNotInThem) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient ready("127.0.0.2");
    TestClient loading("127.0.0.3");
    ASSERT_TRUE(ready.join(server.port(), "Ready", 1));
    // Uses connect instead of join so that the client stops after loading. ClientReady is held
    // back and sent by hand further down, which keeps the player in the loading state for the
    // checks between.
    ASSERT_TRUE(loading.connect(server.port(), "Loading", 2).accepted());
    ASSERT_TRUE(loading.waitFor([&] { return loading.loaded(); }, kWait));

    ready.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(10, 10, 0)));
    // Two units from the ready player, far inside the range, so distance cannot explain why the
    // loading player is left out.
    loading.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(12, 10, 0)));
    // A recipient needs a reported state, so this proves the loading
    // player's state is stored.
    ASSERT_TRUE(waitUntilSeenAt(loading, ready.playerId(), {10, 10, 0}));

    const size_t mark = ready.received.size();
    ready.pumpFor(kQuietWindow);
    for (const auto& s : ready.all<PlayerSnapshotMsg>(mark))
        EXPECT_FALSE(snapshotShows(s, loading.playerId())) << "a loading player is in nobody's snapshot";

    loading.send(msg::ClientReady, encodeClientReady());
    EXPECT_TRUE(server.waitForLog("Loading загрузил ресурсы и вошёл в игру", kWait));
    // No new state is sent after ClientReady: the position reported while loading is the one that
    // appears. Searching from the old mark does no harm, since the loop above found no such entry.
    EXPECT_TRUE(waitUntilSeenAt(ready, loading.playerId(), {12, 10, 0}, mark));
}

TEST(Gameplay, NineteenPlayersInRangeArriveAsSnapshotsOf18And1) {
    ServerProcess server;
    // Twenty clients take part, and the raised limit leaves room for all of them.
    ASSERT_TRUE(server.start(quietConfig("maxplayers = 32\n")));
    // Held by pointer so that a client keeps its address while the vector grows; the references
    // taken in and after the loop stay valid.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 20; ++i) {
        // Five addresses, four players each: the default limit per address.
        clients.push_back(std::make_unique<TestClient>("127.0.0." + std::to_string(10 + i / 4)));
        TestClient& c = *clients.back();
        ConnectResult r = c.connect(server.port(), "Crowd" + std::to_string(i), 1000u + static_cast<uint32_t>(i));
        ASSERT_TRUE(r.accepted()) << i << ": " << r.reason;
        // The state is queued ahead of ClientReady so that a position is known when the player
        // enters the game. Standing at x = 0 to 19, all are well within range of each other.
        c.queue(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(static_cast<float>(i), 0, 0)), true);
        c.queue(msg::ClientReady, encodeClientReady(), true);
        c.flush();
    }
    TestClient& viewer = *clients[0];
    std::set<uint16_t> others;
    for (size_t i = 1; i < clients.size(); ++i) others.insert(clients[i]->playerId());

    // Looks for one tick's pair: a full message of 18 followed by one of 1,
    // together naming all 19 others.
    auto pairFound = [&] {
        const auto snaps = viewer.all<PlayerSnapshotMsg>();
        // Written as i + 1 < size because size - 1 would wrap to a huge number while no snapshot
        // has arrived.
        for (size_t i = 0; i + 1 < snaps.size(); ++i) {
            if (snaps[i].count != 18 || snaps[i + 1].count != 1) continue;
            std::set<uint16_t> ids;
            for (const auto& e : snaps[i].entries) ids.insert(e.playerId);
            for (const auto& e : snaps[i + 1].entries) ids.insert(e.playerId);
            // The sizes alone do not prove a pair. The set comparison rejects two messages that
            // repeat or miss a player, as could happen if they came from different ticks.
            if (ids == others) return true;
        }
        return false;
    };
    // Waits longer than the other tests.
    EXPECT_TRUE(viewer.waitFor(pairFound, Millis(5000)));
    // Checks the limit on all snapshots received, including those sent while the crowd was still
    // gathering.
    for (const auto& s : viewer.all<PlayerSnapshotMsg>()) EXPECT_LE(s.count, 18);
    EXPECT_EQ(viewer.malformedMessages, 0u);
}

TEST(Gameplay, ChatIsFormattedForEveryoneAndUnknownCommandsAnsweredToTheSender) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient alpha("127.0.0.2");
    TestClient bravo("127.0.0.3");
    ASSERT_TRUE(alpha.join(server.port(), "Alpha", 1));
    ASSERT_TRUE(bravo.join(server.port(), "Bravo", 2));

    // Covers two rules at once: outer spaces are trimmed, and each "~" typed by a player becomes
    // "-", so the text arrives as "hello-r-" and cannot switch colours.
    alpha.send(msg::ChatInput, encodeChatInput("  hello~r~  "));
    // Nothing is left after trimming, so no line may come of it. The messages that follow show
    // that the server has moved past it.
    alpha.send(msg::ChatInput, encodeChatInput(" \t "), false);
    alpha.send(msg::ChatInput, encodeChatInput("/nosuch x y"));
    alpha.send(msg::ChatInput, encodeChatInput("после"), false);

    // The second list differs by the reply to the unknown command, which must sit between the two
    // chat lines: replies keep their place in the order of sending.
    const std::vector<std::string> everyone = {"~b~Alpha~s~: hello-r-", "~b~Alpha~s~: после"};
    const std::vector<std::string> toSender = {"~b~Alpha~s~: hello-r-", "~r~Неизвестная команда: ~s~/nosuch",
                                               "~b~Alpha~s~: после"};
    auto texts = [](const TestClient& c) {
        std::vector<std::string> out;
        for (const auto& m : c.all<ChatLineMsg>()) out.push_back(m.text);
        return out;
    };
    // The waits look at the number of lines only; the full comparison comes after the extra time,
    // so that a wrong, surplus or misplaced line shows up with its text.
    EXPECT_TRUE(alpha.waitFor([&] { return texts(alpha).size() >= toSender.size(); }, kWait));
    EXPECT_TRUE(bravo.waitFor([&] { return texts(bravo).size() >= everyone.size(); }, kWait));
    // A little longer, to catch a line that should not have been sent.
    alpha.pumpFor(Millis(150));
    bravo.pumpFor(Millis(150));
    EXPECT_EQ(texts(alpha), toSender);
    EXPECT_EQ(texts(bravo), everyone);

    EXPECT_TRUE(server.waitForLog("[чат] Alpha: hello-r-", kWait));
    EXPECT_TRUE(server.waitForLog("Alpha: /nosuch x y", kWait));
    // The unknown command is logged without the chat tag and the blank line not at all, which
    // leaves the two real chat lines.
    EXPECT_EQ(server.countLog("[чат]"), 2u);
}

TEST(Gameplay, HitsAreRelayedToTheVictimOnlyWhenPlausible) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient attacker("127.0.0.2");
    TestClient victim("127.0.0.3");
    ASSERT_TRUE(attacker.join(server.port(), "Attacker", 1));
    ASSERT_TRUE(victim.join(server.port(), "Victim", 2));
    const uint16_t victimId = victim.playerId();
    const uint16_t attackerId = attacker.playerId();

    attacker.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(0, 0, 0)));
    victim.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(0, 400.5f, 0)));
    // A recipient needs a stored state of its own, so this one snapshot shows that both positions
    // are known. A refusal below is then due to the distance and not to a missing position.
    ASSERT_TRUE(waitUntilSeenAt(attacker, victimId, {0, 400.5f, 0}));

    struct Row {
        const char* what;
        uint16_t target;
        uint16_t amount;
    };
    // Each row breaks one rule. The amounts all differ from the 22 used for the valid hit, so a
    // report that slipped through would be recognised by its amount.
    const std::vector<Row> refused = {
        {"beyond 400 units", victimId, 11},
        {"against oneself", attackerId, 12},
        {"amount 0", victimId, 0},
        {"missing victim", 999, 13},
    };
    for (const auto& row : refused) attacker.send(msg::HitReport, encodeHitReport(row.target, row.amount, 7));

    // Messages from one client are handled in order, so once the victim's
    // move is visible, the refused reports were handled before it.
    const size_t mark = attacker.received.size();
    // Moves the victim by half a unit, from 400.5 to exactly 400, to show that the limit itself
    // still counts as in range.
    victim.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(0, 400.0f, 0)));
    ASSERT_TRUE(waitUntilSeenAt(attacker, victimId, {0, 400.0f, 0}, mark));
    attacker.send(msg::HitReport, encodeHitReport(victimId, 22, 0xDEADBEEF), false);

    auto hit = victim.waitForMessage<HitTakenMsg>(kWait);
    ASSERT_TRUE(hit) << "a hit at exactly 400 units is accepted";
    EXPECT_EQ(hit->attacker, attackerId);
    EXPECT_EQ(hit->amount, 22);
    EXPECT_EQ(hit->cause, 0xDEADBEEFu);
    // Gives a wrongly relayed report time to arrive before the exact count. The first hit received
    // being the one with amount 22 already shows that none came ahead of it.
    victim.pumpFor(Millis(100));
    EXPECT_EQ(victim.count<HitTakenMsg>(), 1u) << "refused reports sent nothing";
    EXPECT_EQ(attacker.count<HitTakenMsg>(), 0u) << "the attacker is not told";
}

TEST(Gameplay, AppearanceIsRelayedToOthersAndGivenToNewcomers) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient alpha("127.0.0.2");
    TestClient bravo("127.0.0.3");
    ASSERT_TRUE(alpha.join(server.port(), "Alpha", 1));
    ASSERT_TRUE(bravo.join(server.port(), "Bravo", 2));

    AppearanceBlock look;
    look.model = 0x9C9EFFD8;
    // Gives each slot its own pair, so swapped or shifted slots would fail the comparison. The
    // values run from 256 to 333 and so need both bytes; the variants run from 1 to 12.
    for (size_t i = 0; i < 12; ++i) {
        look.slotValue[i] = static_cast<uint16_t>(0x0100 + i * 7);
        look.slotVariant[i] = static_cast<uint8_t>(i + 1);
    }
    // Includes the largest 16-bit value and one above 255, so a field cut to fewer bits would not
    // compare equal.
    look.extraValue = {5, 0xFFFF, 300};
    look.extraVariant = {1, 0, 9};
    alpha.send(msg::AppearanceUpdate, encodeAppearanceUpdate(look));

    auto relayed = bravo.waitForMessage<PlayerAppearanceMsg>(kWait);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->playerId, alpha.playerId());
    EXPECT_EQ(relayed->appearance, look);

    // A newcomer hears of each present player, with the look only of those
    // who reported one, in id order.
    TestClient charlie("127.0.0.4");
    ASSERT_TRUE(charlie.connect(server.port(), "Charlie", 3).accepted());
    ASSERT_TRUE(charlie.waitFor([&] { return charlie.loaded(); }, kWait));
    // Guards the fixed indexes below. The expected order is the welcome, Alpha's arrival and look,
    // Bravo's arrival, and then the first resource start.
    ASSERT_GE(charlie.received.size(), 5u);
    EXPECT_NE(charlie.received[0].as<WelcomeMsg>(), nullptr);
    ASSERT_NE(charlie.received[1].as<PlayerJoinedMsg>(), nullptr);
    EXPECT_EQ(charlie.received[1].as<PlayerJoinedMsg>()->playerId, alpha.playerId());
    ASSERT_NE(charlie.received[2].as<PlayerAppearanceMsg>(), nullptr);
    EXPECT_EQ(charlie.received[2].as<PlayerAppearanceMsg>()->appearance, look);
    ASSERT_NE(charlie.received[3].as<PlayerJoinedMsg>(), nullptr);
    EXPECT_EQ(charlie.received[3].as<PlayerJoinedMsg>()->playerId, bravo.playerId());
    // Directly after Bravo's arrival: he reported no look, so no appearance message may stand
    // between the two.
    ASSERT_NE(charlie.received[4].as<ResourceStartMsg>(), nullptr);

    alpha.pumpFor(Millis(100));
    EXPECT_EQ(alpha.count<PlayerAppearanceMsg>(), 0u) << "the sender is not echoed its own look";
}

TEST(Gameplay, UnacknowledgedMessagesAreResentAndDeliveredOnce) {
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig()));
    TestClient talker("127.0.0.2");
    TestClient silent("127.0.0.3");
    ASSERT_TRUE(talker.join(server.port(), "Talker", 1));
    ASSERT_TRUE(silent.join(server.port(), "Silent", 2));
    // Takes in the notice about the player who was already there, and the short pump after it lets
    // other join traffic settle before acknowledgements are switched off.
    ASSERT_TRUE(silent.waitForMessage<PlayerJoinedMsg>(kWait));
    silent.pumpFor(Millis(100));

    // The silent client stops acknowledging and sends nothing at all.
    silent.autoAck = false;
    // Ordinary keep-alive traffic has to stop as well, so that the client really is silent.
    silent.keepAlive = false;
    // The counter runs for the whole session, so repeats are measured against this baseline. Two
    // more are required, which shows that the server keeps trying and does not resend just once.
    const size_t duplicatesBefore = silent.droppedReliable;
    talker.send(msg::ChatInput, encodeChatInput("once"));
    ASSERT_TRUE(silent.waitForMessage<ChatLineMsg>(kWait));
    ASSERT_TRUE(silent.waitFor([&] { return silent.droppedReliable >= duplicatesBefore + 2; }, kWait))
        << "the server repeats a message until it is acknowledged";
    EXPECT_EQ(silent.count<ChatLineMsg>(), 1u) << "a repeated message is delivered once";

    // One acknowledgement confirms everything so far and the repeats stop.
    silent.autoAck = true;
    silent.keepAlive = true;
    // Sends at once instead of waiting for the next regular moment. The pump that follows lets
    // repeats already under way arrive before the counter is read.
    silent.flush();
    silent.pumpFor(Millis(300));
    const size_t settled = silent.droppedReliable;
    // Repeats came while the client was silent, so a counter that stands still for this long shows
    // that the server accepted the acknowledgement.
    silent.pumpFor(Millis(400));
    EXPECT_EQ(silent.droppedReliable, settled);
    EXPECT_EQ(silent.unacknowledged(), 0u);
}

TEST(Gameplay, LargeClientFilesArriveInPiecesAndAreJoined) {
    std::string big;
    // Numbered lines make the pieces differ from one another, so a swapped or doubled piece would
    // spoil the comparison. The loop overshoots and the resize cuts the text to exactly 2500
    // bytes, which needs at least three pieces of up to 1000.
    for (int i = 0; big.size() < 2500; ++i) big += "-- line " + std::to_string(i) + "\n";
    big.resize(2500);
    const std::string small = "print('hi')\n";
    const std::map<std::string, std::string> resources = {
        {"cars/fxmanifest.lua", "client_script 'big.lua'\nclient_script 'small.lua'\n"},
        {"cars/big.lua", big},
        {"cars/small.lua", small},
    };
    ServerProcess server;
    ASSERT_TRUE(server.start(quietConfig("resources = cars\n"), resources));
    TestClient c("127.0.0.2");
    ASSERT_TRUE(c.connect(server.port(), "Loader", 1).accepted());
    ASSERT_TRUE(c.waitFor([&] { return c.loaded(); }, kWait));

    // The exact count comes before the indexing and shows that the pieces surface as one joined
    // message: the welcome, two files and two resource starts.
    ASSERT_EQ(c.received.size(), 5u);
    EXPECT_NE(c.received[0].as<WelcomeMsg>(), nullptr);
    const auto* first = c.received[1].as<ResourceFileDataMsg>();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(c.received[1].fromFragments) << "a payload over 1000 bytes travels in pieces";
    EXPECT_EQ(first->resource, "cars");
    EXPECT_EQ(first->path, "big.lua");
    EXPECT_EQ(first->content, big);
    const auto* second = c.received[2].as<ResourceFileDataMsg>();
    ASSERT_NE(second, nullptr);
    // The second script is 12 bytes long and fits into one message. It still comes after the large
    // file, so joining pieces does not upset the order of the manifest.
    EXPECT_FALSE(c.received[2].fromFragments);
    EXPECT_EQ(second->path, "small.lua");
    EXPECT_EQ(second->content, small);
    EXPECT_EQ(c.received[3].as<ResourceStartMsg>()->resource, "cars");
    EXPECT_EQ(c.received[4].as<ResourceStartMsg>()->resource, "");
    EXPECT_EQ(c.malformedMessages, 0u);
}

}  // namespace
}  // namespace vyr::e2e
