// Client message handling: each handler reads its whole payload first and
// changes nothing on a short one.
#include <cstring>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace vyr::unit {
namespace {

// The defaults describe a player on foot: vehicle 0 and seat -2, where -1 is the driver's seat and
// 0 a passenger's. Health 150 differs from the 200 a fresh player has, so a stored update can be
// told from an ignored one.
ByteWriter stateUpdate(const Vec3& pos, uint16_t vehicleId = 0, int8_t seat = -2,
                       uint16_t health = 150) {
    PlayerState s;
    s.position = pos;
    s.health = health;
    s.vehicleId = vehicleId;
    s.seat = seat;
    ByteWriter w;
    s.write(w);
    return w;
}

// The optional tail of a state update: a vehicle id, then the vehicle's state with flags 0x03.
// condA 900 differs from the 1000 of a fresh VehicleState, which shows whether the part was used.
void appendVehiclePart(ByteWriter& w, uint16_t vid, const Vec3& pos, uint16_t condA = 900) {
    VehicleState vs;
    vs.position = pos;
    vs.condA = condA;
    w.u16(vid);
    vs.write(w, 0x03);
}

// vid goes into the player's own block and partVid into the vehicle part, so a test can make them
// disagree: drivingUpdate(4, pos, 3) claims vehicle 4 but reports on vehicle 3.
ByteWriter drivingUpdate(uint16_t vid, const Vec3& pos, uint16_t partVid) {
    ByteWriter w = stateUpdate(pos, vid, -1);
    appendVehiclePart(w, partVid, pos);
    return w;
}

class MessageTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        a = &admit("Alice", 2);
        b = &admit("Bob", 3);
        // The tests count on ids 1 to 8 being taken here, and on 99 being unknown.
        for (int i = 0; i < 8; ++i) server.createVehicle(100 + i, Vec3{}, 0.0f, 0, 0, "", "res");
        // Admission leaves messages such as Welcome and PlayerJoined queued. The tests compare
        // whole queues or expect empty ones, so these have to go first.
        clearAllQueues();
    }
    // The address of what admit returned, still used after further players are admitted, so adding
    // a player must leave the existing Player objects where they are.
    Player* a = nullptr;
    Player* b = nullptr;
};

TEST_F(MessageTest, StateUpdateIsStoredWhole) {
    message(*a, MsgId::PlayerStateUpdate, stateUpdate(Vec3{1, 2, 3}, 0, -2, 77));
    EXPECT_TRUE(a->hasState);
    EXPECT_EQ(a->state.position.y, 2.0f);
    EXPECT_EQ(a->state.health, 77);
    // Nothing is relayed at once: other players learn of positions through the per-tick snapshots,
    // which use the unreliable queue.
    EXPECT_TRUE(a->conn.reliableQueue.empty());
    EXPECT_TRUE(b->conn.reliableQueue.empty());
}

TEST_F(MessageTest, StateUpdateOneByteShortChangesNothing) {
    ByteWriter w = stateUpdate(Vec3{5, 5, 5});
    // Pins the size of the player block, so that dropping one byte leaves exactly one missing. The
    // fragment tests below use the same 53 as a literal.
    ASSERT_EQ(w.size(), 53u);
    w.buf.pop_back();
    message(*a, MsgId::PlayerStateUpdate, w);
    EXPECT_FALSE(a->hasState);
    EXPECT_EQ(a->state.position.x, 0.0f);
    EXPECT_EQ(a->state.health, 200);
}

TEST_F(MessageTest, DriverReportSetsDriverAndVehicleState) {
    // Seat -1 together with a part naming the same vehicle is what makes the sender its driver.
    message(*a, MsgId::PlayerStateUpdate, drivingUpdate(3, Vec3{10, 0, 0}, 3));
    Vehicle* v = server.vehicle(3);
    EXPECT_EQ(v->driver, a->id);
    EXPECT_EQ(v->state.position.x, 10.0f);
    EXPECT_EQ(v->state.condA, 900);
    EXPECT_EQ(v->state.flags, 0x03);
}

TEST_F(MessageTest, VehiclePartIsUsedOnlyWhenItMatchesAndIsComplete) {
    struct Case {
        const char* label;
        ByteWriter payload;
    };
    std::vector<Case> cases;
    cases.push_back({"part for another vehicle", drivingUpdate(4, Vec3{1, 1, 1}, 3)});
    // Block and part agree here, so only the missing vehicle stops the part from being used.
    cases.push_back({"vehicle does not exist", drivingUpdate(99, Vec3{1, 1, 1}, 99)});
    {
        ByteWriter w = drivingUpdate(3, Vec3{1, 1, 1}, 3);
        w.buf.pop_back();
        cases.push_back({"part one byte short", std::move(w)});
    }
    {
        ByteWriter w = stateUpdate(Vec3{1, 1, 1}, 3, 0);
        appendVehiclePart(w, 3, Vec3{1, 1, 1});
        cases.push_back({"passenger seat", std::move(w)});
    }
    {
        ByteWriter w = stateUpdate(Vec3{1, 1, 1}, 3, -1);
        // A single byte is not even a whole vehicle id, which takes two.
        w.u8(3);
        cases.push_back({"one byte after the block", std::move(w)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The vehicle and the flag are reset for each case, so that a case which wrongly took
        // effect cannot hide or cause the result of the next one.
        Vehicle* v3 = server.vehicle(3);
        v3->driver = 0;
        v3->state = VehicleState{};
        a->hasState = false;
        message(*a, MsgId::PlayerStateUpdate, c.payload);
        EXPECT_TRUE(a->hasState);  // the player's block is stored regardless
        EXPECT_EQ(a->state.position.x, 1.0f);
        EXPECT_EQ(v3->driver, 0);
        // 1000 is the value of a fresh VehicleState; the part would have made it 900.
        EXPECT_EQ(v3->state.condA, 1000);
    }
}

TEST_F(MessageTest, MismatchedPartStillClearsThePreviousVehicle) {
    message(*a, MsgId::PlayerStateUpdate, drivingUpdate(7, Vec3{}, 7));
    ASSERT_EQ(server.vehicle(7)->driver, a->id);
    // The player's block now names vehicle 8 while the part is for 7. Vehicle 7 loses its driver
    // because Alice's state has left it, and 8 gains none because no matching part came with the
    // claim.
    message(*a, MsgId::PlayerStateUpdate, drivingUpdate(8, Vec3{}, 7));
    EXPECT_EQ(server.vehicle(7)->driver, 0);
    EXPECT_EQ(server.vehicle(8)->driver, 0);
    EXPECT_EQ(a->state.vehicleId, 8);
}

TEST_F(MessageTest, PresentDriverKeepsTheVehicleUntilItLeavesTheSeat) {
    message(*a, MsgId::PlayerStateUpdate, drivingUpdate(3, Vec3{1, 0, 0}, 3));
    message(*b, MsgId::PlayerStateUpdate, drivingUpdate(3, Vec3{2, 0, 0}, 3));
    // Bob's claim fails as a whole: neither the driver nor the position from his part gets in
    // while Alice's own state still puts her in that seat.
    EXPECT_EQ(server.vehicle(3)->driver, a->id);
    EXPECT_EQ(server.vehicle(3)->state.position.x, 1.0f);

    // Alice gets out: her own update clears her, and Bob's next claim wins.
    message(*a, MsgId::PlayerStateUpdate, stateUpdate(Vec3{}, 0, -2));
    EXPECT_EQ(server.vehicle(3)->driver, 0);
    message(*b, MsgId::PlayerStateUpdate, drivingUpdate(3, Vec3{2, 0, 0}, 3));
    EXPECT_EQ(server.vehicle(3)->driver, b->id);
    EXPECT_EQ(server.vehicle(3)->state.position.x, 2.0f);
}

TEST_F(MessageTest, StaleDriverWhoseStateMovedOnLosesTheClaim) {
    // The field is set directly, without an update from Alice. Being named as driver protects a
    // vehicle only while that player's own state agrees.
    server.vehicle(3)->driver = a->id;  // Alice's state says she is on foot
    message(*b, MsgId::PlayerStateUpdate, drivingUpdate(3, Vec3{}, 3));
    EXPECT_EQ(server.vehicle(3)->driver, b->id);
    server.vehicle(4)->driver = 999;  // a driver who is gone
    message(*b, MsgId::PlayerStateUpdate, drivingUpdate(4, Vec3{}, 4));
    EXPECT_EQ(server.vehicle(4)->driver, b->id);
    EXPECT_EQ(server.vehicle(3)->driver, 0);  // Bob moved on from vehicle 3
}

TEST_F(MessageTest, GettingOutOrDrivingWithoutAPartKeepsTheRules) {
    message(*a, MsgId::PlayerStateUpdate, drivingUpdate(5, Vec3{}, 5));
    // Still in the driver's seat but no part this time: stays driver.
    message(*a, MsgId::PlayerStateUpdate, stateUpdate(Vec3{}, 5, -1));
    // A matching part is needed to take the wheel, not to keep it.
    EXPECT_EQ(server.vehicle(5)->driver, a->id);
    // Passenger seat of the same vehicle: no longer its driver.
    message(*a, MsgId::PlayerStateUpdate, stateUpdate(Vec3{}, 5, 0));
    EXPECT_EQ(server.vehicle(5)->driver, 0);
}

TEST_F(MessageTest, AppearanceIsStoredAndRelayedToEveryoneElse) {
    Player& c = admit("Carl", 4);
    clearAllQueues();
    Appearance look;
    look.model = 0x12345678;
    look.slotValue[3] = 9;
    look.extraValue[1] = 4;
    ByteWriter w;
    look.write(w);
    message(*a, MsgId::AppearanceUpdate, w);
    EXPECT_TRUE(a->hasAppearance);
    EXPECT_EQ(a->appearance.model, 0x12345678u);

    // The relayed payload is the sender's id followed by the same appearance block that came in.
    ByteWriter expected;
    expected.u16(a->id);
    look.write(expected);
    EXPECT_TRUE(a->conn.reliableQueue.empty());
    for (Player* p : {b, &c}) {
        ASSERT_EQ(reliableIds(*p), std::vector<uint8_t>{MsgId::PlayerAppearance});
        EXPECT_EQ(p->conn.reliableQueue[0].data, expected.buf);
    }

    clearAllQueues();
    // The payload that was just accepted from Alice, now one byte short and sent by Bob, must be
    // neither stored nor relayed.
    w.buf.pop_back();
    message(*b, MsgId::AppearanceUpdate, w);
    EXPECT_FALSE(b->hasAppearance);
    EXPECT_TRUE(a->conn.reliableQueue.empty());
}

ByteWriter chat(const std::string& text) {
    ByteWriter w;
    w.str(text);
    return w;
}

// Decodes the chat lines queued for one player, in the order they were queued.
std::vector<std::string> chatLines(const Player& p) {
    std::vector<std::string> out;
    for (const auto& payload : reliablePayloads(p, MsgId::ChatLine)) out.push_back(chatText(payload));
    return out;
}

TEST_F(MessageTest, ChatLinesGoToEveryoneWithMarkersDisarmed) {
    // The text is trimmed at both ends and each ~ becomes a dash, giving hello-r-, so a player
    // cannot inject colour markers. The markers around the name are the server's own and stay.
    // Unlike an appearance, the line also goes back to its sender.
    message(*a, MsgId::ChatInput, chat("  hello~r~ \t"));
    const std::vector<std::string> expected = {"~b~Alice~s~: hello-r-"};
    EXPECT_EQ(chatLines(*a), expected);
    EXPECT_EQ(chatLines(*b), expected);
}

TEST_F(MessageTest, ChatIsCutTo200Letters) {
    std::string longText;
    // This letter takes two bytes in UTF-8, so the text is 500 bytes long. The limit counts
    // letters: 200 of them, or 400 bytes, remain, where a cut at 200 bytes would leave only 100.
    for (int i = 0; i < 250; ++i) longText += "ы";
    message(*a, MsgId::ChatInput, chat(longText));
    std::string cut;
    for (int i = 0; i < 200; ++i) cut += "ы";
    EXPECT_EQ(chatLines(*b), std::vector<std::string>{"~b~Alice~s~: " + cut});
}

TEST_F(MessageTest, EmptyOrBrokenChatDoesNothing) {
    message(*a, MsgId::ChatInput, chat("   \t  "));
    message(*a, MsgId::ChatInput, chat(""));
    ByteWriter cutShort;
    // The length prefix promises ten bytes but three follow, so the string cannot be read whole.
    cutShort.u16(10);
    cutShort.raw("abc", 3);
    message(*a, MsgId::ChatInput, cutShort);
    EXPECT_TRUE(a->conn.reliableQueue.empty());
    EXPECT_TRUE(b->conn.reliableQueue.empty());
}

TEST_F(MessageTest, UnknownCommandIsAnsweredToTheSenderAlone) {
    message(*a, MsgId::ChatInput, chat("/nosuch x y"));
    // Leading blanks are trimmed before the slash is looked for, so this is a command and not
    // chat. The answer quotes only the first word, with ~ turned into a dash there as well.
    message(*a, MsgId::ChatInput, chat("  /heal"));
    message(*a, MsgId::ChatInput, chat("/tp~x 1"));
    const std::vector<std::string> expected = {
        "~r~Неизвестная команда: ~s~/nosuch",
        "~r~Неизвестная команда: ~s~/heal",
        "~r~Неизвестная команда: ~s~/tp-x",
    };
    EXPECT_EQ(chatLines(*a), expected);
    EXPECT_TRUE(b->conn.reliableQueue.empty());
}

ByteWriter hit(uint16_t victim, uint16_t amount, uint32_t cause) {
    ByteWriter w;
    w.u16(victim);
    w.u16(amount);
    w.u32(cause);
    return w;
}

TEST_F(MessageTest, HitReportsFailingAnyCheckAreDropped) {
    a->state.position = Vec3{0, 0, 0};
    b->state.position = Vec3{0, 0, 0};
    struct Case {
        const char* label;
        ByteWriter payload;
        Vec3 victimAt;
    };
    ByteWriter shortOne = hit(b->id, 5, 1);
    shortOne.buf.pop_back();
    // Each case fails a single check and would otherwise pass. The diagonal one is 240 on every
    // axis: the root of 3 * 240 * 240 is about 415.7, over 400, while any two axes alone give only
    // about 339.4.
    const std::vector<Case> cases = {
        {"against oneself", hit(a->id, 5, 1), Vec3{}},
        {"amount 0", hit(b->id, 0, 1), Vec3{}},
        {"missing victim", hit(42, 5, 1), Vec3{}},
        {"victim id 0", hit(0, 5, 1), Vec3{}},
        {"just over 400", hit(b->id, 5, 1), Vec3{400.01f, 0, 0}},
        {"over 400 in three dimensions", hit(b->id, 5, 1), Vec3{240, 240, 240}},
        {"short payload", shortOne, Vec3{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        b->state.position = c.victimAt;
        message(*a, MsgId::HitReport, c.payload);
        EXPECT_TRUE(b->conn.reliableQueue.empty());
        EXPECT_TRUE(a->conn.reliableQueue.empty());
    }
}

TEST_F(MessageTest, HitAtExactly400ReachesTheVictim) {
    a->state.position = Vec3{100, 50, 0};
    // The two differ only in z, by exactly 400, which shows that the limit is inclusive and that
    // the third axis counts.
    b->state.position = Vec3{100, 50, 400};
    message(*a, MsgId::HitReport, hit(b->id, 25, 0xF9FB1D3A));
    ASSERT_EQ(reliableIds(*b), std::vector<uint8_t>{MsgId::HitTaken});
    ByteWriter expected;
    // The notice has the layout of the report, but its first field names the attacker instead of
    // the victim.
    expected.u16(a->id);
    expected.u16(25);
    expected.u32(0xF9FB1D3A);
    EXPECT_EQ(b->conn.reliableQueue[0].data, expected.buf);
    EXPECT_TRUE(a->conn.reliableQueue.empty());
}

TEST_F(MessageTest, ClientReadyJoinsOnce) {
    LogCapture log;
    message(*a, MsgId::ClientReady, ByteWriter{});
    EXPECT_TRUE(a->joined);
    ByteWriter junk;
    // ClientReady needs no payload, and extra bytes do not matter.
    junk.u32(7);
    message(*a, MsgId::ClientReady, junk);
    EXPECT_TRUE(a->joined);
    // The joined flag is true after both messages, so only the log count shows that the second one
    // did nothing.
    EXPECT_EQ(log.count("Alice загрузил ресурсы и вошёл в игру"), 1u) << log.text();
}

TEST_F(MessageTest, ChatAndCommandsAreLogged) {
    LogCapture log;
    message(*a, MsgId::ChatInput, chat("hi there"));
    message(*a, MsgId::ChatInput, chat("/tp 1 2 3"));
    EXPECT_EQ(log.count("[чат] Alice: hi there"), 1u) << log.text();
    EXPECT_EQ(log.count("Alice: /tp 1 2 3"), 1u) << log.text();
}

TEST_F(MessageTest, SpawnReportMovesOnlyThePosition) {
    ByteWriter w;
    w.vec3(Vec3{7, 8, 9});
    message(*a, MsgId::SpawnReport, w);
    EXPECT_EQ(a->state.position.z, 9.0f);
    EXPECT_EQ(a->state.health, 200);
    // A position alone does not count as state. The player stays out of snapshots until a full
    // state update arrives.
    EXPECT_FALSE(a->hasState);

    w.buf.pop_back();
    message(*b, MsgId::SpawnReport, w);
    EXPECT_EQ(b->state.position.x, 0.0f);
}

TEST_F(MessageTest, UnknownIdsAndServerIdsAreIgnored) {
    for (int id : {0, 2, 9, 10, 14, 27, 63, 72, 255}) {
        // The payload is a valid state update, so an id that wrongly reached that handler would
        // set hasState.
        ByteWriter w = stateUpdate(Vec3{3, 3, 3});
        message(*a, static_cast<uint8_t>(id), w);
    }
    EXPECT_FALSE(a->hasState);
    EXPECT_TRUE(a->conn.reliableQueue.empty());
    EXPECT_TRUE(b->conn.reliableQueue.empty());
}

// total is the size of the joined payload, not of this chunk, and is repeated in each piece.
ByteWriter piece(uint8_t inner, uint32_t total, const std::vector<uint8_t>& chunk) {
    ByteWriter w;
    w.u8(inner);
    w.u32(total);
    w.raw(chunk.data(), chunk.size());
    return w;
}

TEST_F(MessageTest, FragmentsAreJoinedAndHandledUnderTheirInnerId) {
    ByteWriter whole = stateUpdate(Vec3{4, 5, 6});
    const std::vector<uint8_t> bytes = whole.buf;
    // The 53 bytes are split into 30 and 23, so the first piece leaves the message incomplete and
    // the second completes it.
    const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + 30);
    const std::vector<uint8_t> rest(bytes.begin() + 30, bytes.end());
    message(*a, MsgId::Fragment, piece(MsgId::PlayerStateUpdate, 53, first));
    EXPECT_FALSE(a->hasState);
    message(*a, MsgId::Fragment, piece(MsgId::PlayerStateUpdate, 53, rest));
    EXPECT_TRUE(a->hasState);
    EXPECT_EQ(a->state.position.y, 5.0f);
    // The buffer has to be empty again, or the next fragmented message would start with old bytes.
    EXPECT_TRUE(a->fragmentBuffer.empty());

    // A whole chat line in one piece, larger than the channel would carry.
    std::string text(1500, 'x');
    ByteWriter line = chat(text);
    // The total equals the chunk, 1502 bytes with the length prefix, so this one piece completes
    // the message. The handler's own limit then still cuts the text to 200 letters.
    message(*b, MsgId::Fragment, piece(MsgId::ChatInput, static_cast<uint32_t>(line.size()), line.buf));
    ASSERT_EQ(chatLines(*a).size(), 1u);
    EXPECT_EQ(chatLines(*a)[0], "~b~Bob~s~: " + std::string(200, 'x'));
}

TEST_F(MessageTest, JoinedFragmentClaimingToBeAFragmentIsDropped) {
    // A well-formed fragment in its own right: handled a second time, it would store Alice's
    // state. Dropping it means fragments cannot nest.
    ByteWriter inner = piece(MsgId::PlayerStateUpdate, 53, stateUpdate(Vec3{1, 1, 1}).buf);
    message(*a, MsgId::Fragment, piece(MsgId::Fragment, static_cast<uint32_t>(inner.size()), inner.buf));
    EXPECT_FALSE(a->hasState);
    EXPECT_TRUE(a->fragmentBuffer.empty());
}

}  // namespace
}  // namespace vyr::unit
