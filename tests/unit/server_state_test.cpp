// Player records and lookups.
#include "server_fixture.h"

namespace vyr::unit {
namespace {

using StateTest = ServerTest;

TEST_F(StateTest, NewPlayerHasDefaultRecords) {
    Player& p = admit("Alice");
    EXPECT_EQ(p.state.health, 200);
    EXPECT_EQ(p.state.seat, -2);
    EXPECT_EQ(p.state.vehicleId, 0);
    for (uint16_t v : p.appearance.extraValue) EXPECT_EQ(v, 0xFFFF);
    EXPECT_FALSE(p.joined);
    EXPECT_FALSE(p.admin);
    EXPECT_FALSE(p.hasState);
    EXPECT_FALSE(p.hasAppearance);
    EXPECT_TRUE(p.fragmentBuffer.empty());
}

// Ids are reduced to 16 bits before the search: 65537 - 65536 and -65535 + 65536 both give 1,
// while 0 and the unassigned 2 find no record.
TEST_F(StateTest, PlayerLookupTakesIdModulo65536) {
    Player& p = admit("Alice");
    ASSERT_EQ(p.id, 1);
    EXPECT_EQ(server.player(1), &p);
    EXPECT_EQ(server.player(65537), &p);
    EXPECT_EQ(server.player(-65535), &p);
    EXPECT_EQ(server.player(0), nullptr);
    EXPECT_EQ(server.player(2), nullptr);
}

// AA, BB and CC take 1 to 3. Dropping 2 frees that id at once, so DD gets it and EE gets 4; DD
// therefore sits second in the list although it was admitted fourth.
TEST_F(StateTest, PlayerListIsInAscendingIdOrder) {
    admit("AA");
    admit("BB");
    admit("CC");
    server.dropPlayer(2, "x", false, now);
    admit("DD");
    admit("EE");
    std::vector<uint16_t> ids;
    for (Player* p : server.playerList()) ids.push_back(p->id);
    EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(server.playerList()[1]->name, "DD");
}

}  // namespace
}  // namespace vyr::unit
