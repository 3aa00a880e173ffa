// The server natives, driven from Lua against an in-process Server whose
// players are admitted straight into its map; results are read back from Lua
// and the messages from the players' send queues.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"
#include "script/host.h"
#include "script/luaargs.h"
#include "server/server.h"
#include "util/log.h"
#include "natives_fixture.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

// A fresh server, Lua state and clock per test come from the fixture, so players, vehicles and
// globals made in one test do not reach the next.
class NativesTest : public NativesFixture {};

// The payload expected in a SetHealth message: two bytes of health, one of armour and a closing
// zero byte, which is part of the comparison.
std::vector<uint8_t> setHealthBytes(unsigned short health, uint8_t armour) {
    ByteWriter w;
    w.u16(health);
    w.u8(armour);
    w.u8(0);
    return w.buf;
}

TEST_F(NativesTest, RegistersTheWholeTableAsGlobalFunctions) {
    const char* names[] = {
        "print", "GetGameTimer", "GetHashKey", "GetPlayers", "GetNumPlayers", "GetPlayerName",
        "GetPlayerEndpoint", "GetPlayerPing", "GetPlayerPosition", "GetEntityCoords",
        "GetPlayerHeading", "GetPlayerHealth", "GetPlayerVehicle", "GetPlayerWeapon",
        "GetPlayerModel", "IsPlayerDead", "SetPlayerPosition", "SetPlayerHealth", "DropPlayer",
        "SetPlayerAdmin", "IsPlayerAceAllowed", "IsPlayerAdmin", "TriggerClientEvent",
        "SendChatMessage", "CreateVehicle", "DeleteVehicle", "DoesVehicleExist",
        "GetVehiclePosition", "SetVehiclePosition", "GetVehicleModel", "GetVehicleDriver",
        "GetAllVehicles", "PutPlayerInVehicle", "SetWorldTime", "GetWorldTime", "SetWeather",
        "GetWeather", "GetConvar", "ExecuteCommand", "StartResource", "StopResource",
        "LoadResourceFile", "SaveResourceFile"};
    // Guards the list itself, since a name lost in editing would just go unchecked. A new native
    // needs an entry above and a new count here.
    ASSERT_EQ(std::size(names), 43u);
    for (const char* n : names) {
        lua_getglobal(state, n);
        // A missing global is nil and a function written in Lua is no C function, so both fail
        // here.
        EXPECT_TRUE(lua_iscfunction(state, -1)) << n;
        lua_pop(state, 1);
    }
    // The second names are the same functions, not copies.
    EXPECT_EQ(eval("GetEntityCoords == GetPlayerPosition"), "true");
    EXPECT_EQ(eval("IsPlayerAdmin == IsPlayerAceAllowed"), "true");
}

TEST_F(NativesTest, IdsNamePlayersByTheirLow16Bits) {
    addPlayer(1, "Ivan");
    EXPECT_EQ(eval("GetPlayerName(1)"), "Ivan");
    EXPECT_EQ(eval("GetPlayerName(65537)"), "Ivan");
    // -65535 is -65536 + 1, which leaves 1 in the low 16 bits, just as 65537 does.
    EXPECT_EQ(eval("GetPlayerName(-65535)"), "Ivan");
    // The low bits are 0 here, which names no player. select('#') counts results, so it tells
    // returning nothing from returning nil, which plain eval would show as text.
    EXPECT_EQ(eval("select('#', GetPlayerName(65536))"), "0");
}

TEST_F(NativesTest, IdsNamingNothingGiveNeutralResultsAndChangeNothing) {
    Player& bystander = addPlayer(1, "a");
    // Getters with a fixed number of results give placeholders, the others give no result at all.
    // The seat placeholder is -2 because -1 is a seat that a player's record can hold.
    // PutPlayerInVehicle(1, 9) pairs a real player with a missing vehicle, and the bystander's
    // empty queue below shows that nothing was sent for it.
    struct Row {
        const char* expr;
        const char* want;
    } rows[] = {
        {"select('#', GetPlayerName(9))", "0"},
        {"select('#', GetPlayerEndpoint(9))", "0"},
        {"GetPlayerPing(9)", "0"},
        {"select('#', GetPlayerPosition(9))", "0"},
        {"select('#', GetEntityCoords(9))", "0"},
        {"math.type(GetPlayerHeading(9)), GetPlayerHeading(9)", "float,0.0"},
        {"GetPlayerHealth(9)", "0,0"},
        {"GetPlayerVehicle(9)", "0,-2"},
        {"GetPlayerWeapon(9)", "0"},
        {"GetPlayerModel(9)", "0"},
        {"IsPlayerDead(9)", "false"},
        {"IsPlayerAceAllowed(9, 'x')", "false"},
        {"select('#', GetVehiclePosition(9))", "0"},
        {"GetVehicleModel(9)", "0"},
        {"GetVehicleDriver(9)", "0"},
        {"DoesVehicleExist(9)", "false"},
        {"select('#', SetPlayerPosition(9, 1, 2, 3))", "0"},
        {"select('#', SetPlayerHealth(9, 5))", "0"},
        {"select('#', PutPlayerInVehicle(9, 1))", "0"},
        {"select('#', PutPlayerInVehicle(1, 9))", "0"},
        {"select('#', DropPlayer(9))", "0"},
        {"select('#', SetPlayerAdmin(9, true))", "0"},
        {"select('#', DeleteVehicle(9))", "0"},
        {"select('#', SetVehiclePosition(9, 1, 2, 3))", "0"},
    };
    for (const Row& r : rows) EXPECT_EQ(eval(r.expr), r.want) << r.expr;
    EXPECT_TRUE(bystander.conn.reliableQueue.empty());
    EXPECT_EQ(server.players.size(), 1u);
    EXPECT_FALSE(bystander.admin);
}

TEST_F(NativesTest, PlayerGettersReadTheRecord) {
    Player& p = addPlayer(3, "Olga");
    p.conn.address.ip = (127u << 24) | (1u << 16) | (2u << 8) | 3u;
    // These fractions are exact in a float, so their text after widening to a Lua number is exact
    // too.
    p.state.position = {1.5f, -2.25f, 30.0f};
    p.state.heading = 90.5f;
    p.state.health = 150;
    p.state.armour = 40;
    p.state.vehicleId = 12;
    p.state.seat = -1;
    // Scripts see 32-bit values as signed: 0xFFFFFFFF reads as -1, and the model 0x80000005 below
    // as -2147483643.
    p.state.weapon = 0xFFFFFFFFu;
    p.state.status = 0x20;
    p.appearance.model = 0x80000005u;

    EXPECT_EQ(eval("GetPlayerEndpoint(3)"), "127.1.2.3");
    EXPECT_EQ(eval("GetPlayerPosition(3).kind, GetPlayerPosition(3).x, GetPlayerPosition(3).y, "
                   "GetPlayerPosition(3).z"),
              "v3,1.5,-2.25,30.0");
    EXPECT_EQ(eval("GetPlayerHeading(3)"), "90.5");
    EXPECT_EQ(eval("GetPlayerHealth(3)"), "150,40");
    EXPECT_EQ(eval("GetPlayerVehicle(3)"), "12,-1");
    EXPECT_EQ(eval("GetPlayerWeapon(3)"), "-1");
    EXPECT_EQ(eval("GetPlayerModel(3)"), std::to_string(static_cast<int32_t>(0x80000005u)));
    EXPECT_EQ(eval("IsPlayerDead(3)"), "true");
    // 0x1F sets the five bits below 0x20 and leaves that one clear, so bit 5 alone decides.
    p.state.status = 0x1F;
    EXPECT_EQ(eval("IsPlayerDead(3)"), "false");
}

TEST_F(NativesTest, GetEntityCoordsTakesAPlayerIdEvenWhenAVehicleHasIt) {
    Player& p = addPlayer(2, "b");
    p.state.position = {4.0f, 5.0f, 6.0f};
    addVehicle(2);
    // Player and vehicle ids overlap: both maps now hold a 2, and the positions differ so the
    // answer shows which one was read.
    server.vehicles[2].state.position = {100.0f, 100.0f, 100.0f};
    addVehicle(5);
    EXPECT_EQ(eval("GetEntityCoords(2).x"), "4.0");
    EXPECT_EQ(eval("select('#', GetEntityCoords(5))"), "0");
}

TEST_F(NativesTest, GetPlayersLeavesOutLoadingPlayersWhileGetNumPlayersCountsThem) {
    addPlayer(4, "d");
    addPlayer(2, "b", false);
    addPlayer(1, "a");
    // Added as 4, 2, 1 but listed as 1, 4: the list runs by rising id, and player 2 is left out as
    // not yet joined.
    EXPECT_EQ(eval("table.unpack(GetPlayers())"), "1,4");
    EXPECT_EQ(eval("#GetPlayers()"), "2");
    EXPECT_EQ(eval("GetNumPlayers()"), "3");
    server.players.clear();
    // With nobody connected the result is still a table; # on nil would raise an error.
    EXPECT_EQ(eval("#GetPlayers(), GetNumPlayers()"), "0,0");
}

TEST_F(NativesTest, AdminRightsFollowTheFlagAndTheConsoleAlwaysHasThem) {
    addPlayer(1, "a");
    // Id 0 is the console. It has to be recognised before the id is cut to 16 bits, or 65536 below
    // would gain the same rights.
    EXPECT_EQ(eval("IsPlayerAceAllowed(0, 'anything')"), "true");
    EXPECT_EQ(eval("IsPlayerAceAllowed(0)"), "true");
    // The permission name has no influence on the answer; it follows the player's admin flag.
    EXPECT_EQ(eval("IsPlayerAceAllowed(1, 'command.kick'), IsPlayerAdmin(1)"), "false,false");
    // Lua truth decides, so any text sets the flag and nil clears it. The empty string from eval
    // means the call returned no values.
    EXPECT_EQ(eval("SetPlayerAdmin(1, 'yes')"), "");
    EXPECT_TRUE(server.players[1]->admin);
    EXPECT_EQ(eval("IsPlayerAceAllowed(1, 'command.kick'), IsPlayerAdmin(1, 'other')"),
              "true,true");
    EXPECT_EQ(eval("SetPlayerAdmin(1, nil)"), "");
    EXPECT_FALSE(server.players[1]->admin);
    // An id that only wraps to 0 is no operator.
    EXPECT_EQ(eval("IsPlayerAceAllowed(65536, 'x')"), "false");
}

// The signed form is the same 32 bits: 3977453403 - 4294967296 = -317513893. CreateVehicle takes
// such a negative number back as a model.
TEST_F(NativesTest, GetHashKeyFoldsCaseAndReturnsSigned32BitValues) {
    EXPECT_EQ(eval("GetHashKey('ADDER') == GetHashKey('adder')"), "true");
    // 3977453403 is above 2^31, so scripts see it negative.
    EXPECT_EQ(eval("GetHashKey('abc'), GetHashKey('ABC')"), "-317513893,-317513893");
    EXPECT_EQ(eval("GetHashKey('')"), "0");
    // Text ends at its first zero byte.
    EXPECT_EQ(eval("GetHashKey('abc\\0tail')"), "-317513893");
}

TEST_F(NativesTest, SetPlayerPositionSendsPositionAndHeadingAndStoresThePosition) {
    Player& p = addPlayer(1, "a");
    p.state.heading = 45.0f;
    // A position is three numbers or one table, which moves the optional heading from argument 5
    // to argument 3. Table fields are read through metamethods: the __index row answers 8 for y
    // and false for x and z, and false is not a number, so those become 0.
    struct Row {
        const char* call;
        vyr::Vec3 pos;
        float heading;
    } rows[] = {
        {"SetPlayerPosition(1, 1, 2, 3)", {1, 2, 3}, 45.0f},
        {"SetPlayerPosition(1, 1, 2, 3, 180)", {1, 2, 3}, 180.0f},
        {"SetPlayerPosition(1, {x = 4, y = 5, z = 6})", {4, 5, 6}, 45.0f},
        {"SetPlayerPosition(1, {x = 4, y = 5, z = 6}, 90)", {4, 5, 6}, 90.0f},
        // Missing and non-numeric fields read as 0; numeric text converts.
        {"SetPlayerPosition(1, {y = 'x', z = '7.5'})", {0, 0, 7.5f}, 45.0f},
        {"SetPlayerPosition(1, setmetatable({}, {__index = function(_, k) return k == 'y' and 8 "
         "end}))",
         {0, 8, 0},
         45.0f},
        {"SetPlayerPosition(1, vector3(-1, -2, -3), 10)", {-1, -2, -3}, 10.0f},
    };
    // The order of rows matters for the heading. Row two sends 180 and row three, which gives
    // none, must still send 45; had the first heading been stored, 180 would come back.
    for (const Row& r : rows) {
        p.conn.reliableQueue.clear();
        ASSERT_EQ(run(r.call), "") << r.call;
        ASSERT_EQ(p.conn.reliableQueue.size(), 1u) << r.call;
        const auto& m = p.conn.reliableQueue.front();
        EXPECT_EQ(m.id, MsgId::SetPosition);
        ByteWriter want;
        want.vec3(r.pos);
        want.f32(r.heading);
        EXPECT_EQ(m.data, want.buf) << r.call;
        EXPECT_EQ(p.state.position.x, r.pos.x);
        EXPECT_EQ(p.state.position.y, r.pos.y);
        EXPECT_EQ(p.state.position.z, r.pos.z);
        EXPECT_EQ(p.state.heading, 45.0f) << "the heading is not stored";
    }
}

TEST_F(NativesTest, SetPlayerHealthClampsAndDefaultsArmourToTheCurrentValue) {
    Player& p = addPlayer(1, "a");
    p.state.health = 200;
    p.state.armour = 37;
    // Health is held to 0..1000 and armour to 0..100, so 5000 and 300 become 1000 and 100. The
    // second row omits armour and gets 37 from the record, not the 100 sent by the row before it.
    struct Row {
        const char* call;
        unsigned short health;
        uint8_t armour;
    } rows[] = {
        {"SetPlayerHealth(1, 5000, 300)", 1000, 100},
        {"SetPlayerHealth(1, -5)", 0, 37},
        {"SetPlayerHealth(1, 150, 20)", 150, 20},
        {"SetPlayerHealth(1, 1000, 100)", 1000, 100},
        {"SetPlayerHealth(1, 0, -1)", 0, 0},
        // Taken as 32-bit signed first: 2^32 + 7 is 7, 2^31 is negative.
        {"SetPlayerHealth(1, 4294967303, 2147483648)", 7, 0},
    };
    for (const Row& r : rows) {
        p.conn.reliableQueue.clear();
        ASSERT_EQ(run(r.call), "") << r.call;
        ASSERT_EQ(p.conn.reliableQueue.size(), 1u) << r.call;
        EXPECT_EQ(p.conn.reliableQueue.front().id, MsgId::SetHealth);
        EXPECT_EQ(p.conn.reliableQueue.front().data, setHealthBytes(r.health, r.armour)) << r.call;
    }
    // The server's own record waits for the client's report.
    EXPECT_EQ(p.state.health, 200);
    EXPECT_EQ(p.state.armour, 37);
}

TEST_F(NativesTest, PutPlayerInVehicleSendsOnlyWhenBothExist) {
    Player& p = addPlayer(1, "a");
    addVehicle(7);
    // The payload is the vehicle id in two bytes, low byte first, then the seat in one. A missing
    // seat is sent as 0xFF, which is -1 in a byte. Larger numbers are cut: 65543 - 65536 = 7 for
    // the id and 257 - 256 = 1 for the seat.
    struct Row {
        const char* call;
        std::vector<uint8_t> want;  // empty: nothing sent
    } rows[] = {
        {"PutPlayerInVehicle(1, 7)", {7, 0, 0xFF}},
        {"PutPlayerInVehicle(1, 7, 2)", {7, 0, 2}},
        {"PutPlayerInVehicle(1, 65543, 257)", {7, 0, 1}},
        {"PutPlayerInVehicle(1, 8, 0)", {}},
    };
    for (const Row& r : rows) {
        p.conn.reliableQueue.clear();
        ASSERT_EQ(run(r.call), "") << r.call;
        // Has to be settled before front() is used, which is undefined on an empty queue.
        if (r.want.empty()) {
            EXPECT_TRUE(p.conn.reliableQueue.empty()) << r.call;
            continue;
        }
        ASSERT_EQ(p.conn.reliableQueue.size(), 1u) << r.call;
        EXPECT_EQ(p.conn.reliableQueue.front().id, MsgId::PutInVehicle);
        EXPECT_EQ(p.conn.reliableQueue.front().data, r.want) << r.call;
    }
    EXPECT_EQ(p.state.vehicleId, 0) << "nothing else changes";
}

TEST_F(NativesTest, TriggerClientEventSendsTheNameAndTheArgumentBlock) {
    Player& a = addPlayer(1, "a");
    Player& b = addPlayer(2, "b");
    ASSERT_EQ(run("TriggerClientEvent('shop:open', 2, 5, 'x', true, {1, 2})"), "");
    EXPECT_TRUE(a.conn.reliableQueue.empty());
    ASSERT_EQ(b.conn.reliableQueue.size(), 1u);
    EXPECT_EQ(b.conn.reliableQueue.front().id, MsgId::ClientEvent);

    // The expected block, encoded from the same values.
    ASSERT_EQ(run("return 5, 'x', true, {1, 2}"), "");
    ByteWriter args;
    // run() clears the stack before its chunk, so index 1 is the first of the four returned values
    // and the block covers just these.
    vyr::luaWriteArgs(state, 1, args);
    ByteWriter want;
    want.str("shop:open");
    // The block follows the name directly, with no length in front of it. The target id is used
    // for routing and does not appear in the message.
    want.raw(args.data(), args.size());
    EXPECT_EQ(b.conn.reliableQueue.front().data, want.buf);

    ASSERT_EQ(run("TriggerClientEvent('ping', -1)"), "");
    // A chunk returning nothing leaves the stack empty, so index 1 is already past the top and the
    // block is a single zero count.
    ASSERT_EQ(run("return"), "");
    ByteWriter none;
    vyr::luaWriteArgs(state, 1, none);
    ByteWriter wantNone;
    wantNone.str("ping");
    wantNone.raw(none.data(), none.size());
    // Target -1 addresses both players. The newest message is the one to compare, because b still
    // has the earlier event in its queue.
    for (Player* p : {&a, &b}) {
        ASSERT_FALSE(p->conn.reliableQueue.empty());
        EXPECT_EQ(p->conn.reliableQueue.back().data, wantNone.buf);
    }
}

TEST_F(NativesTest, SendChatMessageReachesOneOrEveryPlayer) {
    Player& a = addPlayer(1, "a");
    Player& b = addPlayer(2, "b");
    ASSERT_EQ(run("SendChatMessage(1, 'привет')"), "");
    ASSERT_EQ(a.conn.reliableQueue.size(), 1u);
    EXPECT_TRUE(b.conn.reliableQueue.empty());
    ByteWriter want;
    want.str("привет");
    EXPECT_EQ(a.conn.reliableQueue.front().id, MsgId::ChatLine);
    EXPECT_EQ(a.conn.reliableQueue.front().data, want.buf);

    // Text ends at its first zero byte, so 'cut' is not sent.
    ASSERT_EQ(run("SendChatMessage(-1, 'all\\0cut')"), "");
    ByteWriter wantAll;
    wantAll.str("all");
    for (Player* p : {&a, &b}) {
        ASSERT_FALSE(p->conn.reliableQueue.empty());
        EXPECT_EQ(p->conn.reliableQueue.back().data, wantAll.buf);
    }
}

TEST_F(NativesTest, CreateVehicleReadsBothPositionFormsAndTheModelAsTextOrNumber) {
    ASSERT_EQ(run("__resource = 'garage'"), "");
    // Text models are hashed, while numbers lose their fraction and are cut to 32 bits:
    // 4294967301.9 becomes 4294967301, then 5, and -1.5 becomes -1, then 0xFFFFFFFF. Colours stop
    // at the ends of a byte, 300 at 255 and -5 at 0. A null plate means the plate is not compared.
    // The last two rows overwrite __resource, so a row expecting "garage" has to stand before
    // them.
    struct Row {
        const char* call;
        const char* modelExpr;  // Lua expression for the model the record must hold
        vyr::Vec3 pos;
        float heading;
        uint8_t color1, color2;
        const char* plate;
        const char* owner;
    } rows[] = {
        {"CreateVehicle('adder', {x = 1, y = 2, z = 3}, 90, 4, 5, 'ABC')",
         "GetHashKey('ADDER') & 0xFFFFFFFF", {1, 2, 3}, 90.0f, 4, 5, "ABC", "garage"},
        {"CreateVehicle(GetHashKey('adder'), 1, 2, 3, 45, 300, -5, 'XY')",
         "GetHashKey('adder') & 0xFFFFFFFF", {1, 2, 3}, 45.0f, 255, 0, "XY", "garage"},
        {"CreateVehicle(4294967301.9, -1, -2, -3)", "5", {-1, -2, -3}, 0.0f, 0, 0, nullptr,
         "garage"},
        {"CreateVehicle(-1.5, {x = 0, y = 0, z = 0}, 12.5)", "0xFFFFFFFF", {0, 0, 0}, 12.5f, 0, 0,
         nullptr, "garage"},
        {"__resource = nil return CreateVehicle(7, {})", "7", {0, 0, 0}, 0.0f, 0, 0, nullptr, ""},
        {"__resource = 42 return CreateVehicle(7, {})", "7", {0, 0, 0}, 0.0f, 0, 0, nullptr, "42"},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(run(std::string("return ") + r.modelExpr), "") << r.modelExpr;
        // Taken out now, since the next run() clears the stack.
        const uint32_t model = static_cast<uint32_t>(lua_tointeger(state, 1));
        // Rows that set __resource first carry their own return; the others get one in front so
        // that the new id lands on the stack.
        const std::string call =
            std::string(r.call).find("return") == std::string::npos ? std::string("return ") + r.call
                                                                     : r.call;
        ASSERT_EQ(run(call), "") << r.call;
        ASSERT_TRUE(lua_isinteger(state, 1)) << r.call;
        const lua_Integer id = lua_tointeger(state, 1);
        ASSERT_NE(id, 0) << r.call;
        const vyr::Vehicle* v = server.vehicle(static_cast<int>(id));
        ASSERT_NE(v, nullptr) << r.call;
        EXPECT_EQ(v->model, model) << r.call;
        EXPECT_EQ(v->state.position.x, r.pos.x) << r.call;
        EXPECT_EQ(v->state.position.y, r.pos.y) << r.call;
        EXPECT_EQ(v->state.position.z, r.pos.z) << r.call;
        EXPECT_EQ(v->state.rotation.z, r.heading) << r.call;
        EXPECT_EQ(v->color1, r.color1) << r.call;
        EXPECT_EQ(v->color2, r.color2) << r.call;
        if (r.plate) {
            EXPECT_EQ(v->plate, r.plate) << r.call;
        }
        EXPECT_EQ(v->owner, r.owner) << r.call;
    }
    // One record per row, so no call reused the id of an earlier vehicle.
    EXPECT_EQ(server.vehicles.size(), std::size(rows));
}

TEST_F(NativesTest, VehicleNativesReadMoveAndDeleteVehicles) {
    Player& p = addPlayer(1, "a");
    // The empty table stands for a position with its three fields missing, which places the second
    // vehicle at 0, 0, 0.
    ASSERT_EQ(run("return CreateVehicle(2147483653, 1, 2, 3, 30), CreateVehicle(9, {})"), "");
    const lua_Integer first = lua_tointeger(state, 1);
    const lua_Integer second = lua_tointeger(state, 2);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    const std::string a = std::to_string(first);
    const std::string b = std::to_string(second);
    EXPECT_EQ(eval("GetVehicleModel(" + a + ")"), std::to_string(static_cast<int32_t>(2147483653u)));
    // The position and the heading are two results. Indexing the call keeps the first, and
    // select(2, ...) picks the heading.
    EXPECT_EQ(eval("GetVehiclePosition(" + a + ").y, select(2, GetVehiclePosition(" + a + "))"),
              "2.0,30.0");
    EXPECT_EQ(eval("GetVehicleDriver(" + a + ")"), "0");
    server.vehicles[static_cast<uint16_t>(second)].driver = 1;
    EXPECT_EQ(eval("GetVehicleDriver(" + b + ")"), "1");
    EXPECT_EQ(eval("table.concat(GetAllVehicles(), ' ')"), a + " " + b);

    // Emptied so that a message found after the move cannot be left over from creating the
    // vehicles.
    p.conn.reliableQueue.clear();
    ASSERT_EQ(run("SetVehiclePosition(" + a + ", {x = 7, y = 8, z = 9}, 15)"), "");
    EXPECT_EQ(eval("GetVehiclePosition(" + a + ").x, select(2, GetVehiclePosition(" + a + "))"),
              "7.0,15.0");
    EXPECT_FALSE(p.conn.reliableQueue.empty()) << "players are told of the move";
    ASSERT_EQ(run("SetVehiclePosition(" + a + ", 1, 1, 1)"), "");
    // A heading left out becomes 0 here, so the 15 set before is lost. SetPlayerPosition differs:
    // it sends the player's current heading.
    EXPECT_EQ(eval("select(2, GetVehiclePosition(" + a + "))"), "0.0");

    // Adding 65536 leaves the low 16 bits unchanged, so this names the first vehicle.
    ASSERT_EQ(run("DeleteVehicle(" + std::to_string(first + 65536) + ")"), "");
    EXPECT_EQ(eval("DoesVehicleExist(" + a + "), DoesVehicleExist(" + b + ")"), "false,true");
    EXPECT_EQ(eval("table.concat(GetAllVehicles(), ' ')"), b);
}

TEST_F(NativesTest, WorldNativesKeepTheOtherHalfOfTheSettings) {
    server.hour = 12;
    server.minute = 30;
    server.weather = "CLEAR";
    EXPECT_EQ(eval("GetWorldTime()"), "12,30");
    EXPECT_EQ(eval("GetWeather()"), "CLEAR");
    ASSERT_EQ(run("SetWeather('RAIN')"), "");
    EXPECT_EQ(eval("GetWeather(), GetWorldTime()"), "RAIN,12,30");
    // The weather stays, but the minute left out becomes 0 instead of keeping 30.
    ASSERT_EQ(run("SetWorldTime(7)"), "");
    EXPECT_EQ(eval("GetWeather(), GetWorldTime()"), "RAIN,7,0");
    // Out-of-range times stop at the nearest limit and do not wrap: 25 gives 23, not 1, and -3
    // gives 0.
    ASSERT_EQ(run("SetWorldTime(25, -3)"), "");
    EXPECT_EQ(eval("GetWorldTime()"), "23,0");
}

TEST_F(NativesTest, GetConvarReturnsStoredValuesEvenWhenEmpty) {
    server.config.set("sv_hostname", "Тест");
    server.config.set("empty", "");
    EXPECT_EQ(eval("GetConvar('sv_hostname', 'x')"), "Тест");
    // The fallback is for keys that are not set; a stored value wins over it whatever it holds.
    EXPECT_EQ(eval("GetConvar('missing', 'fallback')"), "fallback");
    EXPECT_EQ(eval("GetConvar('missing') == ''"), "true");
    EXPECT_EQ(eval("GetConvar('empty', 'fallback') == ''"), "true");
}

TEST_F(NativesTest, GetPlayerPingCountsWholeMillisecondsOnTheServerClock) {
    now = 100.0;
    Player& p = addPlayer(1, "a");
    // The figure is the time since the last packet arrived, not a round trip: 100.0 - 98.5 seconds
    // gives 1500.
    p.conn.lastRecvTime = 98.5;
    EXPECT_EQ(eval("GetPlayerPing(1)"), "1500");
    // The injected clock reads this member at the moment of the call, so assigning it moves time.
    // The gap is now 0.9 ms, which must be cut to 0 where rounding would give 1.
    now = 98.5009;
    EXPECT_EQ(eval("GetPlayerPing(1)"), "0");
    EXPECT_EQ(eval("math.type(GetPlayerPing(1))"), "integer");
}

TEST_F(NativesTest, GetGameTimerCountsFromTheHostStart) {
    now = host.startSeconds() + 2.0;
    ASSERT_EQ(run("return GetGameTimer()"), "");
    ASSERT_TRUE(lua_isinteger(state, 1));
    const lua_Integer ms = lua_tointeger(state, 1);
    // The two seconds since the start set the lower bound. The value may lie up to a minute above
    // that, so just a range can be checked.
    EXPECT_GE(ms, 2000);
    EXPECT_LT(ms, 62000);
}

TEST_F(NativesTest, PrintJoinsWithTwoBlanksAndStripsColourMarks) {
    const TempFolder scratch("vyr-natives-print");
    ASSERT_FALSE(scratch.path().empty());
    const std::string log = scratch.file("print.log");
    vyr::logOpen(log, false);
    // A mark is a caret followed by a digit, so '^x' and a caret at the end stay. In '^^5x' the
    // first caret is kept, '^5' goes, and the '^x' that results is not examined again. Arguments
    // are turned into text the way tostring does it, __tostring included.
    const char* calls[] = {
        "print('^1red^7 text ^x')",
        "print(1, nil, true, setmetatable({}, {__tostring = function() return 'T' end}))",
        "print('end^', '^^5x', 2.5)",
        "print()",
    };
    // Errors are gathered instead of asserted in the loop, because a failed assertion would leave
    // the test while the log still pointed at the scratch file.
    std::string errors;
    for (const char* c : calls) errors += run(c);
    vyr::logOpen("", true);
    EXPECT_EQ(errors, "");

    const std::string text = fromLogText(readBytes(log));
    std::vector<std::string> messages;
    std::string line;
    std::istringstream lines(text);
    while (std::getline(lines, line)) {
        // What precedes the message ends at the first "] "; a line without it is kept whole. For
        // print() nothing follows, which gives the empty fourth message.
        const size_t close = line.find("] ");
        messages.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    ASSERT_EQ(messages.size(), 4u) << text;
    EXPECT_EQ(messages[0], "red text ^x");
    EXPECT_EQ(messages[1], "1  nil  true  T");
    EXPECT_EQ(messages[2], "end^  ^x  2.5");
    EXPECT_EQ(messages[3], "") << "print() logs an empty message";
}

TEST_F(NativesTest, WrongArgumentsRaiseLuaErrorsInTheCaller) {
    addPlayer(1, "a");
    // Arguments are checked before the player is looked up, so calls for the absent player 9 raise
    // errors too instead of quietly doing nothing. The number shows which position form was
    // chosen: a bad heading is argument 3 after a table and argument 5 after three numbers. Player
    // ids must be whole, so 1.5 is an error, while a model number may have a fraction.
    struct Row {
        const char* call;
        const char* want;
    } rows[] = {
        {"GetPlayerName()", "bad argument #1"},
        {"GetPlayerName('one')", "bad argument #1"},
        {"GetPlayerName(1.5)", "bad argument #1"},
        {"GetHashKey({})", "bad argument #1"},
        {"SetPlayerHealth(9)", "bad argument #2"},
        {"SetPlayerHealth(1, 10, 'x')", "bad argument #3"},
        {"SetPlayerPosition(9, 'x', 2, 3)", "bad argument #2"},
        {"SetPlayerPosition(9, 1, 2)", "bad argument #4"},
        {"SetPlayerPosition(9, {}, 'north')", "bad argument #3"},
        {"SetPlayerPosition(1, 1, 2, 3, {})", "bad argument #5"},
        {"CreateVehicle({}, {})", "bad argument #1"},
        {"CreateVehicle('adder', 1, 2)", "bad argument #4"},
        {"CreateVehicle('adder', {}, 0, 'red')", "bad argument #4"},
        {"CreateVehicle('adder', 1, 2, 3, 0, 1, 2, {})", "bad argument #8"},
        {"TriggerClientEvent('e')", "bad argument #2"},
        {"TriggerClientEvent(nil, 1)", "bad argument #1"},
        {"SendChatMessage(1)", "bad argument #2"},
        {"PutPlayerInVehicle(1, 1, 'driver')", "bad argument #3"},
        {"SetWorldTime()", "bad argument #1"},
        {"SetWeather()", "bad argument #1"},
        {"GetConvar()", "bad argument #1"},
        {"ExecuteCommand()", "bad argument #1"},
        {"StartResource()", "bad argument #1"},
        {"DropPlayer(1, {})", "bad argument #2"},
    };
    for (const Row& r : rows) {
        const std::string err = run(r.call);
        // A call that succeeds gives an empty text, in which nothing is found, so a missing error
        // fails here as well.
        EXPECT_NE(err.find(r.want), std::string::npos) << r.call << " -> " << err;
    }
    // DropPlayer(1, {}) has to fail on its reason before removing the player.
    EXPECT_EQ(server.players.size(), 1u);
}

TEST_F(NativesTest, NonFiniteNumbersAreRefusedBeforeAnythingChangesOrIsSent) {
    Player& p = addPlayer(1, "a");
    p.state.position = {1, 2, 3};
    const uint16_t car = server.createVehicle(1, {5, 6, 7}, 0, 0, 0, "", "");
    // Creating the vehicle may have queued messages; they go now, so the queue checked at the end
    // speaks for the refused calls alone.
    p.conn.reliableQueue.clear();
    const size_t vehicles = server.vehicles.size();
    // A value is judged as the float it is sent as: 1e300 is finite in Lua but infinite as a
    // float, while 3.4e38 lies just under the float maximum of about 3.4028e38. In the table form
    // a bad field is reported as argument 2, the table itself.
    struct Row {
        std::string call;
        const char* want;
    } rows[] = {
        {"SetPlayerPosition(1, 0/0, 1, 2)", "bad argument #2"},
        {"SetPlayerPosition(1, 0, 1/0, 2)", "bad argument #3"},
        {"SetPlayerPosition(1, 0, 1, -1/0)", "bad argument #4"},
        {"SetPlayerPosition(1, 0, 1, 2, 0/0)", "bad argument #5"},
        {"SetPlayerPosition(9, 0, 1, 2, 1/0)", "bad argument #5"},
        {"SetPlayerPosition(1, {x = 0/0, y = 0, z = 0})", "bad argument #2"},
        {"SetPlayerPosition(1, vector3(0, 1e300, 0))", "bad argument #2"},
        {"SetPlayerPosition(1, {x = 1, y = 2, z = 3}, -1/0)", "bad argument #3"},
        {"CreateVehicle('adder', 0/0, 0, 0)", "bad argument #2"},
        {"CreateVehicle('adder', {x = 0, y = 0, z = 0}, 1/0)", "bad argument #3"},
        {"SetVehiclePosition(" + std::to_string(car) + ", 0, 0, 1/0)", "bad argument #4"},
        {"SetVehiclePosition(" + std::to_string(car) + ", vector3(0, 0, 0), 0/0)", "bad argument #3"},
        {"SetPlayerHealth(1, 0/0)", "bad argument #2"},
        {"SetPlayerHealth(1, 100, 1/0)", "bad argument #3"},
    };
    for (const Row& r : rows) {
        const std::string err = run(r.call);
        EXPECT_NE(err.find(r.want), std::string::npos) << r.call << " -> " << err;
    }
    EXPECT_EQ(p.state.position.x, 1.0f);
    EXPECT_EQ(p.state.position.y, 2.0f);
    EXPECT_EQ(p.state.position.z, 3.0f);
    EXPECT_EQ(server.vehicles.size(), vehicles);
    EXPECT_EQ(server.vehicles[car].state.position.x, 5.0f);
    EXPECT_TRUE(p.conn.reliableQueue.empty()) << "nothing reached the client";
    // The largest float still passes: only what cannot be sent is refused.
    EXPECT_EQ(run("SetPlayerPosition(1, 3.4e38, -3.4e38, 0)"), "");
}

TEST_F(NativesTest, ResourcesThatAreNotThereCannotBeStartedOrStopped) {
    // An unknown resource is answered with false, not with a Lua error, so a script can test the
    // result.
    EXPECT_EQ(eval("StartResource('no-such-resource'), StopResource('no-such-resource')"),
              "false,false");
}

TEST_F(NativesTest, DropPlayerRemovesThePlayer) {
    addPlayer(1, "a");
    addPlayer(2, "b");
    // 65537 is player 1 by its low 16 bits. The record is gone once the call returns, so a
    // reference from addPlayer must not be used after this.
    ASSERT_EQ(run("DropPlayer(65537, 'пока')"), "");
    EXPECT_EQ(server.player(1), nullptr);
    EXPECT_NE(server.player(2), nullptr);
}

// Under the real host the natives meet the prelude's vector3 and
// GetCurrentResourceName: a resource's code owns what it creates.
TEST(NativesUnderHost, VehiclesBelongToTheResourceWhoseCodeCreatedThem) {
    vyr::Server server;
    server.consoleEnabled = false;
    vyr::ScriptHost& host = attachScriptHost(server);
    // init has to come before the resource starts, since its code relies on the prelude's vector3
    // and its addition.
    ASSERT_TRUE(host.init(0.0));
    addPlayer(server, 1, "a").state.position = {10.0f, 20.0f, 30.0f};

    vyr::Resource res;
    res.name = "garage";
    // The first vehicle passes a vector straight from a native, which puts 90 in the heading's
    // place. The second adds vectors in Lua and passes plain numbers: 10 + 1 gives the x of 11
    // checked below.
    res.serverFiles.push_back(
        {"server.lua", "CreateVehicle('adder', GetEntityCoords(1), 90)\n"
                       "local v = GetEntityCoords(1) + vector3(1, 0, 0)\n"
                       "CreateVehicle('adder', v.x, v.y, v.z)"});
    host.startResource(res, 0.0);
    // Runs in the same Lua state but outside the resource's code, so there is no current resource
    // and the owner stays empty.
    ASSERT_EQ(luaL_dostring(host.state(), "return CreateVehicle(7, 0, 0, 0)"), LUA_OK);
    host.shutdown();

    // Vehicles live in the server, not in the script host, so the three are still there after
    // shutdown.
    ASSERT_EQ(server.vehicles.size(), 3u);
    // The references below take the records in iteration order and rely on it being the order of
    // creation.
    auto it = server.vehicles.begin();
    const vyr::Vehicle& first = (it++)->second;
    const vyr::Vehicle& second = (it++)->second;
    const vyr::Vehicle& outside = it->second;
    EXPECT_EQ(first.owner, "garage");
    EXPECT_EQ(first.state.position.y, 20.0f);
    EXPECT_EQ(first.state.rotation.z, 90.0f);
    EXPECT_EQ(second.owner, "garage");
    EXPECT_EQ(second.state.position.x, 11.0f);
    EXPECT_EQ(outside.owner, "");
    EXPECT_EQ(outside.model, 7u);
}

}  // namespace
}  // namespace vyr::unit
