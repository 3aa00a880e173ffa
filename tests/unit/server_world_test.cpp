// Vehicles and world settings: ids, plates, colours, limits and the messages
// every player receives.
#include <string>
#include <vector>

#include "server_fixture.h"

namespace vyr::unit {
namespace {

using WorldTest = ServerTest;

// Creates a vehicle with fixed values that the tests below compare against: heading 45, colours 10
// and 20, owner "res". Returns the new id, or 0 when the server refuses.
unsigned short plain(Server& s, const std::string& plate = "") {
    return s.createVehicle(0xABCD, Vec3{1, 2, 3}, 45.0f, 10, 20, plate, "res");
}

// A freed id isn't handed out again while the counter still has higher ones to give: with 1 to 5
// used and 3 deleted, the next vehicle is 6.
TEST_F(WorldTest, VehicleIdsRotateInsteadOfReusing) {
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(plain(server), i);
    server.deleteVehicle(3);
    EXPECT_EQ(plain(server), 6);
}

// A handler that runs while vehicles are walked may delete any of them,
// the one at hand too: each is gone for everyone at once, while the
// records the walk holds stay intact until the safe point.
TEST_F(WorldTest, DeletingVehiclesDuringAWalkLeavesTheWalkedRecordsIntact) {
    // Plates P1 to P4 match ids 1 to 4, so each string collected below shows whether both fields
    // of a record survived.
    for (int i = 0; i < 4; ++i) plain(server, "P" + std::to_string(i + 1));
    std::vector<std::string> seen;
    // The list is a separate vector of pointers, so deletions inside the loop don't change what is
    // being iterated.
    const std::vector<Vehicle*> walk = server.vehicleList();
    for (Vehicle* v : walk) {
        const uint16_t id = v->id;
        // The "handler": deletes this vehicle and the one after it.
        server.deleteVehicle(id);
        // Passes overlap on purpose: the first deletes 1 and 2, the second asks for 2 again and
        // then 3, and the last asks for 5, which never existed. Deleting an absent id must do
        // nothing.
        server.deleteVehicle(static_cast<unsigned short>(id + 1));
        EXPECT_EQ(server.vehicle(id), nullptr);
        // Lookup by id already fails here, yet the record is still read through the pointer; that
        // is valid only until releaseDeparted() runs.
        seen.push_back(v->plate + "@" + std::to_string(v->id));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"P1@1", "P2@2", "P3@3", "P4@4"}));
    EXPECT_TRUE(server.vehicles.empty());
    server.releaseDeparted();
    // The counter carries on from 4 even though no vehicle is left.
    EXPECT_EQ(plain(server), 5);
}

TEST_F(WorldTest, VehicleIdsWrapPast65535SkippingZeroAndTakenIds) {
    plain(server);
    plain(server);
    server.nextVehicleId = 65535;
    EXPECT_EQ(plain(server), 65535);
    // The counter is 16 bits wide, so stepping past 65535 leaves it at 0. The next creation has to
    // skip that value, then 1 and 2, which are in use, and arrives at 3.
    EXPECT_EQ(server.nextVehicleId, 0);
    EXPECT_EQ(plain(server), 3);
    server.nextVehicleId = 65535;
    EXPECT_EQ(plain(server), 4);  // 65535 taken, 0 skipped, 1..3 taken
}

TEST_F(WorldTest, LookupTakesIdModulo65536) {
    plain(server);
    EXPECT_EQ(server.vehicle(65537), server.vehicle(1));
    // Needed beside the comparison above, which would also hold if both lookups returned null.
    EXPECT_NE(server.vehicle(1), nullptr);
    EXPECT_EQ(server.vehicle(0), nullptr);
}

TEST_F(WorldTest, PlatesAreCutToEightBytesOrDefaultToTheId) {
    struct Case {
        std::string given;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"", "VYR 1"},
        {"ABCDEFGHIJ", "ABCDEFGH"},
        {"SHORT", "SHORT"},
        {"12345678", "12345678"},
        {"ЖЖЖЖЖ", "ЖЖЖЖ"},  // 10 bytes: cut after the fourth letter
        {"ABCЖЖЖ", "ABCЖЖ\xD0"},  // cut by bytes, even inside a letter
    };
    for (const Case& c : cases) {
        // Each case starts with no vehicles and the counter at 1, because the default plate
        // contains the id and the first case expects "VYR 1".
        server.vehicles.clear();
        server.nextVehicleId = 1;
        const unsigned short id = plain(server, c.given);
        EXPECT_EQ(server.vehicle(id)->plate, c.stored) << c.given;
    }
    server.nextVehicleId = 12345;
    EXPECT_EQ(server.vehicle(plain(server))->plate, "VYR 12345");  // the default is never cut
}

TEST_F(WorldTest, ColoursAreClampedIntoAByte) {
    struct Case {
        int c1, c2;
        uint8_t s1, s2;
    };
    // Values outside 0 to 255 go to the nearest end rather than wrapping: 300 is stored as 255,
    // where a bare cast to a byte would give 44.
    const std::vector<Case> cases = {{-5, 300, 0, 255}, {0, 255, 0, 255}, {128, 7, 128, 7}, {-100000, 100000, 0, 255}};
    for (const Case& c : cases) {
        const unsigned short id = server.createVehicle(1, Vec3{}, 0.0f, c.c1, c.c2, "", "r");
        EXPECT_EQ(server.vehicle(id)->color1, c.s1);
        EXPECT_EQ(server.vehicle(id)->color2, c.s2);
    }
}

TEST_F(WorldTest, NewVehicleHasDefaultStateAndEveryPlayerIsTold) {
    Player& a = admit("Alice");
    Player& b = admit("Bob");
    // Bob is connected but not joined, and must still be told about the vehicle.
    b.joined = false;
    clearAllQueues();
    const unsigned short id = plain(server, "PLATE");
    const Vehicle& v = *server.vehicle(id);
    EXPECT_EQ(v.state.rotation.z, 45.0f);
    EXPECT_EQ(v.state.rotation.x, 0.0f);
    EXPECT_EQ(v.state.condA, 1000);
    EXPECT_EQ(v.state.condB, 1000);
    EXPECT_EQ(v.state.flags, 0);
    EXPECT_EQ(v.driver, 0);
    EXPECT_EQ(v.owner, "res");

    // The expected payload is built by hand, which pins the field order on the wire: id, the
    // 0xABCD value, position, rotation, both colours, plate. The heading travels as the z part of
    // the rotation.
    ByteWriter info;
    info.u16(id);
    info.u32(0xABCD);
    info.vec3(Vec3{1, 2, 3});
    info.vec3(Vec3{0, 0, 45.0f});
    info.u8(10);
    info.u8(20);
    info.str("PLATE");
    for (Player* p : {&a, &b}) {
        ASSERT_EQ(reliableIds(*p), std::vector<uint8_t>{MsgId::VehicleInfo});
        EXPECT_EQ(p->conn.reliableQueue[0].data, info.buf);
    }
}

TEST_F(WorldTest, NoMoreThan4000Vehicles) {
    for (size_t i = 0; i < kMaxVehicles; ++i) ASSERT_NE(plain(server), 0);
    Player& a = admit("Alice");
    clearAllQueues();
    // 0 is never a valid id, so it signals refusal; a refused creation must also send nothing to
    // the players.
    EXPECT_EQ(plain(server), 0);
    EXPECT_EQ(server.vehicles.size(), kMaxVehicles);
    EXPECT_TRUE(a.conn.reliableQueue.empty());
    server.deleteVehicle(17);
    // One deletion makes room for one vehicle. It gets 4001, not the freed 17, which also shows
    // that the refused attempt used up no id.
    EXPECT_EQ(plain(server), 4001);
}

TEST_F(WorldTest, DeleteSendsOneRemovalToEachPlayerOnlyForExistingVehicles) {
    Player& a = admit("Alice");
    Player& b = admit("Bob");
    const unsigned short id = plain(server);
    clearAllQueues();
    server.deleteVehicle(99);
    EXPECT_TRUE(a.conn.reliableQueue.empty());
    server.deleteVehicle(id);
    EXPECT_EQ(server.vehicle(id), nullptr);
    for (Player* p : {&a, &b}) {
        ASSERT_EQ(reliableIds(*p), std::vector<uint8_t>{MsgId::VehicleRemoved});
        // The removal message is just the id in two bytes, low byte first: id 1 is sent as 1, 0.
        EXPECT_EQ(p->conn.reliableQueue[0].data, (std::vector<uint8_t>{static_cast<uint8_t>(id), 0}));
    }
    // The vehicle is already gone, so a repeated deletion must leave the single earlier removal as
    // the only queued message.
    server.deleteVehicle(id);
    EXPECT_EQ(a.conn.reliableQueue.size(), 1u);
}

TEST_F(WorldTest, SetVehiclePosKeepsConditionAndFlagsAndZeroesVelocity) {
    Player& a = admit("Alice");
    const unsigned short id = plain(server);
    Vehicle& v = *server.vehicle(id);
    // These values differ from a new vehicle's, so a move that reset the state instead of editing
    // it would show up below.
    v.state.condA = 300;
    v.state.condB = 400;
    v.state.flags = 0x11;
    v.state.vecV = Vec3{5, 5, 5};
    v.state.floatA = 2.5f;
    v.driver = 9;
    clearAllQueues();

    server.setVehiclePos(id, Vec3{7, 8, 9}, 180.0f);
    EXPECT_EQ(v.state.position.x, 7.0f);
    EXPECT_EQ(v.state.rotation.z, 180.0f);
    EXPECT_EQ(v.state.vecV.x, 0.0f);
    EXPECT_EQ(v.state.condA, 300);
    EXPECT_EQ(v.state.condB, 400);
    EXPECT_EQ(v.state.flags, 0x11);
    EXPECT_EQ(v.state.floatA, 2.5f);
    EXPECT_EQ(v.driver, 9);
    ASSERT_EQ(reliableIds(a), std::vector<uint8_t>{MsgId::VehicleInfo});
    ByteWriter info;
    // The vehicle writes the expected message itself, after the move, so the queued one must
    // already carry the new position and rotation.
    v.writeInfo(info);
    EXPECT_EQ(a.conn.reliableQueue[0].data, info.buf);

    clearAllQueues();
    // No vehicle has this id, so the call must not announce anything.
    server.setVehiclePos(1234, Vec3{}, 0.0f);
    EXPECT_TRUE(a.conn.reliableQueue.empty());
}

TEST_F(WorldTest, SetWorldClampsAndTellsEveryone) {
    Player& a = admit("Alice");
    struct Case {
        int hour, minute;
        int storedHour, storedMinute;
    };
    // Hour and minute are clamped separately, with no carry: 24:60 becomes 23:59 rather than
    // rolling into the next day, and 100:-50 becomes 23:00.
    const std::vector<Case> cases = {{5, 30, 5, 30}, {-1, -1, 0, 0}, {24, 60, 23, 59}, {100, -50, 23, 0}};
    for (const Case& c : cases) {
        // Empties the queue for each case, so that entry 0 below belongs to the current call.
        clearAllQueues();
        server.setWorld(c.hour, c.minute, "FOGGY");
        EXPECT_EQ(server.hour, c.storedHour);
        EXPECT_EQ(server.minute, c.storedMinute);
        EXPECT_EQ(server.weather, "FOGGY");
        ByteWriter expected;
        // Players receive the clamped values, one byte each, not the ones passed in.
        expected.u8(static_cast<uint8_t>(c.storedHour));
        expected.u8(static_cast<uint8_t>(c.storedMinute));
        expected.str("FOGGY");
        ASSERT_EQ(reliableIds(a), std::vector<uint8_t>{MsgId::WorldSettings});
        EXPECT_EQ(a.conn.reliableQueue[0].data, expected.buf);
    }
}

}  // namespace
}  // namespace vyr::unit
