// The test client's own codecs, checked against the published byte layouts
// before they are trusted to judge the server.
#include <gtest/gtest.h>

#include "messages.h"
#include "script_args.h"
#include "wire.h"

namespace vyr::e2e {
namespace {

using namespace testclient;
using V = ScriptValue;

// Holds the client's encoders and decoders against byte sequences written out by hand, because a
// round trip alone would not notice a mistake made the same way in both directions. Data goes
// through WireWriter or an encoder into plain bytes, which are then compared, decoded again or
// damaged on purpose. Damaged input must be refused as a whole, whether bytes are missing or left
// over. No server is involved and the tests share no state.
TEST(ClientCodec, ArgumentBlocksMatchThePublishedBytes) {
    struct Row {
        const char* what;
        std::vector<ScriptValue> values;
        Bytes bytes;
    };
    // A block is a count byte, then a tag and payload per value; nil, false and true are tags 0, 1
    // and 2 without payload. Strings and tables carry a four-byte little-endian length or pair
    // count, so "hi" becomes 05, 02 00 00 00, 68 69. Numbers take eight little-endian bytes: -1 is
    // eight FF, and 1.0 is 3FF0000000000000, hence the F0 3F at the end.
    const std::vector<Row> rows = {
        {"no arguments", {}, {0x00}},
        {"true and hi", {V::boolean(true), V::string("hi")}, {0x02, 0x02, 0x05, 0x02, 0x00, 0x00, 0x00, 0x68, 0x69}},
        {"integer 1", {V::integerValue(1)}, {0x01, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"nil and false", {V::nil(), V::boolean(false)}, {0x02, 0x00, 0x01}},
        {"float 1.0", {V::floatValue(1.0)}, {0x01, 0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"table x=1", {V::table({{V::string("x"), V::integerValue(-1)}})},
         {0x01, 0x06, 0x01, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 'x', 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(encodeArgBlock(row.values), row.bytes) << row.what;
        std::vector<ScriptValue> back;
        ASSERT_TRUE(decodeArgBlock(row.bytes, back)) << row.what;
        EXPECT_EQ(back, row.values) << row.what;
    }
}

TEST(ClientCodec, MalformedArgumentBlocksYieldNothing) {
    // Wraps an empty table depth times as the value under key 1: nested(0) is {} and nested(2) is
    // {1={1={}}}. Depths 16 and 17 sit on either side of the limit.
    auto nested = [](int depth) {
        ScriptValue v = V::table({});
        for (int i = 0; i < depth; ++i) v = V::table({{V::integerValue(1), v}});
        return encodeArgBlock({v});
    };
    struct Row {
        const char* what;
        Bytes bytes;
        bool good;
    };
    // The length rows promise more than is left: a string of 9 bytes with one present, and 5 pairs
    // with two bytes remaining.
    const std::vector<Row> rows = {
        {"empty input", {}, false},
        {"count 2, one value", {0x02, 0x02}, false},
        {"tag above 6", {0x01, 0x07}, false},
        {"string longer than the rest", {0x01, 0x05, 0x09, 0, 0, 0, 'a'}, false},
        {"integer cut short", {0x01, 0x03, 0x01, 0x02}, false},
        {"pair count beyond the rest", {0x01, 0x06, 0x05, 0, 0, 0, 0x00, 0x00}, false},
        {"empty table at depth 16", nested(16), true},
        {"table content at depth 17", nested(17), false},
    };
    for (const auto& row : rows) {
        std::vector<ScriptValue> out;
        EXPECT_EQ(decodeArgBlock(row.bytes, out), row.good) << row.what;
        if (!row.good) {
            // Values read before the error must not leak out either: in the "count 2, one value"
            // row the first value is a valid true.
            EXPECT_TRUE(out.empty()) << row.what;
        }
    }
}

TEST(ClientCodec, BlocksHaveTheirPublishedSizes) {
    WireWriter state;
    PlayerStateBlock{}.write(state);
    EXPECT_EQ(state.size(), kPlayerStateBytes);
    WireWriter vehicle;
    VehicleStateBlock{}.write(vehicle);
    EXPECT_EQ(vehicle.size(), kVehicleStateBytes);
    WireWriter look;
    AppearanceBlock a;
    // The two bytes of the value differ so that their order shows: 02 at offset 4, 01 at 5, then
    // the variant 03 at 6.
    a.slotValue[0] = 0x0102;
    a.slotVariant[0] = 0x03;
    look.bytes.clear();
    a.write(look);
    // Fatal on a mismatch, because the lines below index into these bytes.
    ASSERT_EQ(look.size(), kAppearanceBytes);
    // Each u16 is followed by its own variant byte.
    EXPECT_EQ(look.bytes[4], 0x02);
    EXPECT_EQ(look.bytes[5], 0x01);
    EXPECT_EQ(look.bytes[6], 0x03);
    WireReader r(look.bytes);
    EXPECT_EQ(AppearanceBlock::read(r), a);
    EXPECT_TRUE(r.exact());
}

TEST(ClientCodec, ServerMessagesDecodeOnlyWhenTheLayoutFitsExactly) {
    WireWriter welcome;
    // The two neighbouring u8 fields get different values, 12 and 30, so reading them in the wrong
    // order would show up in minute.
    welcome.u16(3).str("Имя").u16(64).u8(12).u8(30).str("CLEAR");
    auto good = decodeServerMessage(msg::Welcome, welcome.bytes);
    ASSERT_TRUE(good.wellFormed);
    const auto& w = std::get<WelcomeMsg>(good.body);
    EXPECT_EQ(w.playerId, 3);
    EXPECT_EQ(w.serverName, "Имя");
    EXPECT_EQ(w.minute, 30);

    Bytes longer = welcome.bytes;
    longer.push_back(0);
    EXPECT_FALSE(decodeServerMessage(msg::Welcome, longer).wellFormed);
    // Dropping the last byte cuts into the closing string, while everything before it still reads
    // correctly.
    Bytes shorter(welcome.bytes.begin(), welcome.bytes.end() - 1);
    EXPECT_FALSE(decodeServerMessage(msg::Welcome, shorter).wellFormed);

    WireWriter snapshot;
    snapshot.u8(2);
    for (uint16_t id : {4, 9}) {
        snapshot.u16(id);
        PlayerStateBlock{}.write(snapshot);
    }
    auto snap = decodeServerMessage(msg::PlayerSnapshot, snapshot.bytes);
    ASSERT_TRUE(snap.wellFormed);
    // Player 9 is the second record, so it is found only if the first one was consumed at its
    // exact size.
    EXPECT_NE(std::get<PlayerSnapshotMsg>(snap.body).find(9), nullptr);
    // The count now promises a third player while the bytes still hold two.
    snapshot.bytes[0] = 3;
    EXPECT_FALSE(decodeServerMessage(msg::PlayerSnapshot, snapshot.bytes).wellFormed);

    EXPECT_FALSE(decodeServerMessage(64, {}).wellFormed);
}

TEST(ClientCodec, InfoQueriesHaveTheRequestedLength) {
    for (size_t n : {63u, 64u, 200u}) {
        Bytes q = makeInfoQuery(0xAABBCCDD, n);
        ASSERT_EQ(q.size(), n);
        EXPECT_EQ(q[0], 0x56);
        EXPECT_EQ(q[2], 1);
        // The 32-bit argument sits little-endian in bytes 3 to 6, so 0xAABBCCDD starts with DD and
        // ends with AA.
        EXPECT_EQ(q[3], 0xDD);
        EXPECT_EQ(q[6], 0xAA);
    }
}

}  // namespace
}  // namespace vyr::e2e
