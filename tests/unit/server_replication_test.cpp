// What a joining player is told, and the per-tick snapshots.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "server/distance.h"
#include "server_fixture.h"

namespace vyr::unit {
namespace {

using InitialStateTest = ServerTest;

TEST_F(InitialStateTest, FirstPlayerOnAnEmptyServerGetsWelcomeAndTheEndOfLoading) {
    // These are set before admission because Welcome is built while the player is being admitted.
    server.maxPlayers = 32;
    server.hour = 5;
    server.minute = 42;
    server.weather = "RAIN";
    Player& a = admit("Alice");
    // With no players or vehicles to describe, nothing stands between Welcome and ResourceStart.
    ASSERT_EQ(reliableIds(a), (std::vector<uint8_t>{MsgId::Welcome, MsgId::ResourceStart}));

    ByteWriter welcome;
    welcome.u16(a.id);
    welcome.str("Test server");
    welcome.u16(32);
    welcome.u8(5);
    welcome.u8(42);
    welcome.str("RAIN");
    EXPECT_EQ(a.conn.reliableQueue[0].data, welcome.buf);
    EXPECT_EQ(a.conn.reliableQueue[1].data, (std::vector<uint8_t>{0, 0}));
}

TEST_F(InitialStateTest, NewcomerLearnsPlayersVehiclesInOrderAndOthersLearnOfIt) {
    Player& p1 = admit("One");
    Player& p2 = admit("Two");
    Player& p3 = admit("Three");
    p3.hasAppearance = true;
    p3.appearance.model = 99;
    // Frees id 2 between two players who stay. The newcomer takes it over, and the list it
    // receives has to skip from 1 to 3.
    server.dropPlayer(p2.id, "x", false, now);
    const uint16_t v1 = server.createVehicle(11, Vec3{1, 2, 3}, 90.0f, 1, 2, "AAA", "res");
    const uint16_t v2 = server.createVehicle(12, Vec3{4, 5, 6}, 0.0f, 3, 4, "", "res");
    clearAllQueues();

    Player& n = admit("New");
    ASSERT_EQ(n.id, 2);
    // Players come in id order, each followed by its appearance if it has one, which only the
    // third does. Vehicles follow, and ResourceStart comes last.
    const std::vector<uint8_t> expectedIds = {
        MsgId::Welcome,      MsgId::PlayerJoined, MsgId::PlayerJoined, MsgId::PlayerAppearance,
        MsgId::VehicleInfo,  MsgId::VehicleInfo,  MsgId::ResourceStart,
    };
    // Must stop the test on a mismatch, since the queue is indexed up to 5 below.
    ASSERT_EQ(reliableIds(n), expectedIds);
    const auto& q = n.conn.reliableQueue;

    ByteWriter joined1, joined3, look3, info1, info2;
    joined1.u16(1);
    joined1.str("One");
    joined3.u16(3);
    joined3.str("Three");
    look3.u16(3);
    p3.appearance.write(look3);
    // Written with the server's own writeInfo, so this checks which vehicle is sent at which
    // place, not the byte layout.
    server.vehicle(v1)->writeInfo(info1);
    server.vehicle(v2)->writeInfo(info2);
    EXPECT_EQ(q[1].data, joined1.buf);
    EXPECT_EQ(q[2].data, joined3.buf);
    EXPECT_EQ(q[3].data, look3.buf);
    EXPECT_EQ(q[4].data, info1.buf);
    EXPECT_EQ(q[5].data, info2.buf);

    // Those already present get only the new player's id and name. No appearance follows, because
    // the newcomer has not sent one.
    ByteWriter joinedNew;
    joinedNew.u16(2);
    joinedNew.str("New");
    for (Player* other : {&p1, &p3}) {
        ASSERT_EQ(reliableIds(*other), std::vector<uint8_t>{MsgId::PlayerJoined});
        EXPECT_EQ(other->conn.reliableQueue[0].data, joinedNew.buf);
    }
}

class SnapshotTest : public ServerTest {
protected:
    // Fills the state directly instead of sending an update. A player shows up in the snapshots of
    // others only with both hasState and joined set; leaving joined false gives a player who is
    // still loading.
    Player& placed(const std::string& nick, const Vec3& at, bool joined = true) {
        Player& p = admit(nick);
        p.state.position = at;
        p.hasState = true;
        p.joined = joined;
        return p;
    }
    // Player ids in the PlayerSnapshot messages queued for p, one list per message.
    static std::vector<std::vector<uint16_t>> playerEntries(const Player& p) {
        // An entry is the two-byte id plus the 53-byte player block.
        return entries(p, MsgId::PlayerSnapshot, 55);
    }
    static std::vector<std::vector<uint16_t>> vehicleEntries(const Player& p) {
        // An entry is the two-byte id plus 49 bytes of vehicle state, the last of which holds the
        // flags.
        return entries(p, MsgId::VehicleSnapshot, 51);
    }
    // A snapshot payload is a count byte followed by that many entries of fixed size, the id first
    // with its low byte in front. The size checks run for each message, so every test that uses
    // this also checks the limit of 1000 bytes.
    static std::vector<std::vector<uint16_t>> entries(const Player& p, uint8_t id, size_t size) {
        std::vector<std::vector<uint16_t>> out;
        for (const auto& payload : unreliablePayloads(p, id)) {
            std::vector<uint16_t> ids;
            EXPECT_FALSE(payload.empty());
            // EXPECT does not end the loop, and the count byte below must not be read from an
            // empty payload.
            if (payload.empty()) continue;
            EXPECT_EQ(payload.size(), 1 + payload[0] * size);
            EXPECT_LE(payload.size(), 1000u);
            for (size_t off = 1; off + size <= payload.size(); off += size)
                ids.push_back(static_cast<uint16_t>(payload[off] | payload[off + 1] << 8));
            out.push_back(ids);
        }
        return out;
    }
    // A tick that is not the parked vehicles' once-a-second turn, unless
    // asked (the turn is every tickrate-th tick, counted from 0).
    void tick(double at = 1000.5, bool parkedTurn = false) {
        // Leaves only what this tick queues, so a test can call this repeatedly and look at one
        // tick at a time.
        clearAllQueues();
        server.ticksRun = parkedTurn ? 0 : 1;
        server.broadcastSnapshots(at);
    }
};

TEST_F(SnapshotTest, PlayerEntryCarriesTheIdAndTheWholeStateBlock) {
    Player& r = placed("Recipient", Vec3{0, 0, 0});
    Player& q = placed("Other", Vec3{1, 2, 3});
    q.state.health = 123;
    q.state.seat = -1;
    q.state.vehicleId = 77;
    tick();
    auto payloads = unreliablePayloads(r, MsgId::PlayerSnapshot);
    ASSERT_EQ(payloads.size(), 1u);
    ByteWriter expected;
    // The count byte: one player, as recipients are not sent their own entry.
    expected.u8(1);
    expected.u16(q.id);
    q.state.write(expected);
    EXPECT_EQ(payloads[0], expected.buf);
}

TEST_F(SnapshotTest, RangeIs550Inclusive) {
    Player& r = placed("Recipient", Vec3{0, 0, 0});
    Player& in = placed("In", Vec3{550.0f, 0, 0});
    placed("Out", Vec3{550.1f, 0, 0});
    // 330 * 330 + 440 * 440 = 302500 = 550 * 550, so the distance is taken over all axes together
    // and its limit is inclusive.
    Player& diag = placed("Diag", Vec3{330.0f, 440.0f, 0});  // 550 exactly
    placed("Up", Vec3{0, 0, -550.1f});
    tick();
    EXPECT_EQ(playerEntries(r), (std::vector<std::vector<uint16_t>>{{in.id, diag.id}}));
}

TEST_F(SnapshotTest, SquaredLimitDecidesExactlyAsTheRootDoes) {
    // The limit lets squared distances be compared without a root. It is not simply 302500: the
    // next float, 302500.03125, has a root of about 550.00003, which rounds back to 550 because
    // floats there lie about 0.00006 apart. That value must therefore pass too.
    const float limit = squaredRangeLimit(550.0f);
    float d2 = 302500.0f;
    // Steps 64 floats down from 302500. The 128 steps up in the next loop then cover both sides of
    // the boundary.
    for (int i = 0; i < 64; ++i) d2 = std::nextafter(d2, 0.0f);
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(d2 <= limit, std::sqrt(d2) <= 550.0f) << d2;
        d2 = std::nextafter(d2, 1e9f);
    }
    // With the line below, this pins the limit as the largest float whose root still passes.
    EXPECT_FALSE(std::sqrt(std::nextafter(limit, 1e9f)) <= 550.0f);
    EXPECT_TRUE(std::sqrt(limit) <= 550.0f);
}

TEST_F(SnapshotTest, LoadingPlayerIsInNoSnapshotYetReceivesThem) {
    Player& r = placed("Recipient", Vec3{});
    Player& loading = placed("Loading", Vec3{1, 0, 0}, false);
    tick();
    EXPECT_TRUE(playerEntries(r).empty());
    // Being left out works one way only: a loading player already receives the others.
    EXPECT_EQ(playerEntries(loading), (std::vector<std::vector<uint16_t>>{{r.id}}));
}

TEST_F(SnapshotTest, AlonePlayerOrPlayerWithoutStateGetsNothing) {
    Player& alone = placed("Alone", Vec3{});
    server.createVehicle(1, Vec3{5000, 0, 0}, 0.0f, 0, 0, "", "res");
    // The parked turn is used so that the vehicle is held back by its distance, not by the tick.
    tick(1000.0, true);
    EXPECT_TRUE(alone.conn.unreliableQueue.empty());

    Player& stateless = admit("NoState");
    placed("Near", Vec3{});
    // Vehicle and neighbour sit at the origin, which is also the default position of the player
    // without state. Only the missing state keeps them from being sent.
    server.createVehicle(1, Vec3{}, 0.0f, 0, 0, "", "res");
    tick(1000.0, true);
    EXPECT_TRUE(stateless.conn.unreliableQueue.empty());
}

TEST_F(SnapshotTest, SpawnReportAloneDoesNotPutAPlayerInSnapshots) {
    Player& r = placed("Recipient", Vec3{});
    Player& s = admit("Spawner");
    s.joined = true;
    ByteWriter w;
    w.vec3(Vec3{1, 1, 1});
    // This moves the position but leaves hasState false, so being joined is not enough.
    message(s, MsgId::SpawnReport, w);
    tick();
    EXPECT_TRUE(playerEntries(r).empty());
}

TEST_F(SnapshotTest, NineteenPlayersInRangeSplitEighteenAndOne) {
    Player& r = placed("Recipient", Vec3{});
    std::vector<uint16_t> ids;
    // 18 entries make 1 + 18 * 55 = 991 bytes; a nineteenth would make 1046 and break the limit of
    // 1000, so it goes into a second message.
    for (int i = 0; i < 19; ++i) ids.push_back(placed("P" + std::to_string(i), Vec3{float(i), 0, 0}).id);
    tick();
    auto got = playerEntries(r);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::vector<uint16_t>(ids.begin(), ids.begin() + 18));
    EXPECT_EQ(got[1], std::vector<uint16_t>{ids[18]});
}

TEST_F(SnapshotTest, TwentyVehiclesInRangeSplitNineteenAndOne) {
    Player& r = placed("Recipient", Vec3{});
    placed("Driver", Vec3{1000, 0, 0});
    for (int i = 0; i < 20; ++i) server.createVehicle(1, Vec3{float(i), 0, 0}, 0.0f, 0, 0, "", "res");
    // All twenty vehicles are parked and so need the parked turn. 19 entries make 1 + 19 * 51 =
    // 970 bytes, 20 would make 1021.
    tick(1000.0, true);
    auto got = vehicleEntries(r);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 19u);
    EXPECT_EQ(got[0].front(), 1);
    EXPECT_EQ(got[1], std::vector<uint16_t>{20});
}

TEST_F(SnapshotTest, DrivenVehiclesEveryTickWithBit7ParkedOnceASecond) {
    Player& r = placed("Recipient", Vec3{});
    // The driver is out of range while the vehicle is near, so it is the vehicle's own position
    // that counts.
    Player& d = placed("DriverD", Vec3{2000, 0, 0});
    const uint16_t parked = server.createVehicle(1, Vec3{1, 0, 0}, 0.0f, 0, 0, "", "res");
    const uint16_t driven = server.createVehicle(1, Vec3{2, 0, 0}, 0.0f, 0, 0, "", "res");
    server.vehicle(parked)->state.flags = 0x85;  // a stray bit 7 from a client
    server.vehicle(driven)->state.flags = 0x05;
    server.vehicle(driven)->driver = d.id;

    tick(1000.5);
    ASSERT_EQ(vehicleEntries(r), (std::vector<std::vector<uint16_t>>{{driven}}));
    auto payload = unreliablePayloads(r, MsgId::VehicleSnapshot)[0];
    ByteWriter expected;
    expected.u8(1);
    expected.u16(driven);
    // The stored flags are 0x05; bit 7 is added on sending to mark the vehicle as driven.
    server.vehicle(driven)->state.write(expected, 0x85);
    EXPECT_EQ(payload, expected.buf);

    tick(1003.04, true);
    auto payloads = unreliablePayloads(r, MsgId::VehicleSnapshot);
    ASSERT_EQ(payloads.size(), 1u);
    ASSERT_EQ(payloads[0].size(), 1u + 2 * 51);
    EXPECT_EQ(payloads[0][1], parked);
    EXPECT_EQ(payloads[0][51], 0x05);  // parked: bit 7 cleared
    EXPECT_EQ(payloads[0][52], driven);
    // The second entry starts at 1 + 51 = 52, and its flags are the last byte, 50 further on.
    EXPECT_EQ(payloads[0][1 + 51 + 50], 0x85);
    EXPECT_EQ(server.vehicle(parked)->state.flags, 0x85);  // stored flags untouched

    tick(1003.06);
    EXPECT_EQ(vehicleEntries(r), (std::vector<std::vector<uint16_t>>{{driven}}));
}

TEST_F(SnapshotTest, DriverNeverGetsItsOwnVehiclePassengerDoes) {
    Player& driver = placed("Driver", Vec3{});
    Player& passenger = placed("Passenger", Vec3{});
    const uint16_t v = server.createVehicle(1, Vec3{}, 0.0f, 0, 0, "", "res");
    // Passenger's state does not put it in the vehicle at all. What matters is only who the
    // vehicle's driver is.
    server.vehicle(v)->driver = driver.id;
    tick();
    EXPECT_TRUE(vehicleEntries(driver).empty());
    EXPECT_EQ(vehicleEntries(passenger), (std::vector<std::vector<uint16_t>>{{v}}));
    // Both still see each other.
    EXPECT_EQ(playerEntries(driver), (std::vector<std::vector<uint16_t>>{{passenger.id}}));
}

TEST_F(SnapshotTest, NothingInRangeQueuesNoMessage) {
    Player& r = placed("Recipient", Vec3{});
    placed("Far", Vec3{10000, 0, 0});
    const uint16_t v = server.createVehicle(1, Vec3{0, 10000, 0}, 0.0f, 0, 0, "", "res");
    // Id 2 is the far player. A driven vehicle is due on every tick, so range alone keeps it out,
    // and a snapshot with no entries must not be queued.
    server.vehicle(v)->driver = 2;
    tick(1000.0, true);
    EXPECT_TRUE(r.conn.unreliableQueue.empty());
}

}  // namespace
}  // namespace vyr::unit
