/*
 * Checks the byte block that luaWriteArgs makes from Lua values and luaReadArgs turns back into
 * them, as exact bytes, as a round trip and against malformed input. In a round trip write()
 * evaluates an expression and encodes its results, read() decodes the block into the Lua global
 * got, and check() evaluates an expression over got and hands back text. got is replaced by the
 * next read, so checks have to follow the read they are about. Bad blocks are put together by hand
 * with cat() and u32le(), and the stack height is compared to show that a refusal leaves nothing
 * behind.
 */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "script/luaargs.h"

namespace vyr::unit {
namespace {

using Bytes = std::vector<uint8_t>;

class LuaArgs : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Evaluates `expr` (which may yield several values), writes them as one
    // block and leaves the stack as it was.
    Bytes write(const std::string& expr) {
        const int top = lua_gettop(L);
        EXPECT_EQ(luaL_dostring(L, ("return " + expr).c_str()), LUA_OK) << lua_tostring(L, -1);
        vyr::ByteWriter w;
        // The results sit from top + 1 upwards, so the start index alone marks what belongs to the
        // block.
        luaWriteArgs(L, top + 1, w);
        lua_settop(L, top);
        return w.buf;
    }

    // Reads a block; on success the values are packed into a table stored in
    // the global `got` (with got.n = count). Returns the count.
    int read(const Bytes& bytes) {
        vyr::ByteReader r(bytes.data(), bytes.size());
        return readFrom(r);
    }
    int readFrom(vyr::ByteReader& r) {
        const int top = lua_gettop(L);
        const int n = luaReadArgs(L, r);
        EXPECT_EQ(lua_gettop(L), top + n);
        lua_createtable(L, n, 1);
        // The table goes beneath the values because lua_rawseti pops the topmost one. Counting
        // down matches that: with two values the stack is table, a, b, so i = 2 takes b and i = 1
        // takes a.
        lua_insert(L, top + 1);
        for (int i = n; i >= 1; --i) lua_rawseti(L, top + 1, i);
        lua_pushinteger(L, n);
        lua_setfield(L, top + 1, "n");
        lua_setglobal(L, "got");
        EXPECT_EQ(lua_gettop(L), top);
        return n;
    }

    // Evaluates a Lua expression over `got` and returns it as text.
    std::string check(const std::string& expr) {
        EXPECT_EQ(luaL_dostring(L, ("return tostring(" + expr + ")").c_str()), LUA_OK)
            << lua_tostring(L, -1);
        // Copied before the pop, after which Lua may free the text.
        std::string s = lua_tostring(L, -1);
        lua_pop(L, 1);
        return s;
    }

    lua_State* L = nullptr;
};

// Low byte first, as the block stores lengths and pair counts: 0x01020304 becomes 04 03 02 01.
Bytes u32le(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(LuaArgs, WritesTheDocumentedExampleBytes) {
    struct Row {
        const char* expr;
        Bytes bytes;
    };
    // Tracing {5}: one value, tag 6, pair count 1, then the key as tag 3 with 1 and the value as
    // tag 3 with 5, eight bytes each. A function as a value is written as nil (tag 0), while as a
    // key it takes its pair out of the count. No table here has more than one pair: Lua leaves
    // traversal order open, so the bytes of a larger one could not be predicted.
    const Row rows[] = {
        {"true, 'hi'", {0x02, 0x02, 0x05, 0x02, 0x00, 0x00, 0x00, 0x68, 0x69}},
        {"1", {0x01, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"false, nil", {0x02, 0x01, 0x00}},
        {"-1", {0x01, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"1.0", {0x01, 0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"'1'", {0x01, 0x05, 0x01, 0, 0, 0, '1'}},
        {"print", {0x01, 0x00}},
        {"coroutine.create(print)", {0x01, 0x00}},
        {"{}", {0x01, 0x06, 0, 0, 0, 0}},
        {"{[print] = 1}", {0x01, 0x06, 0, 0, 0, 0}},
        {"{5}", {0x01, 0x06, 1, 0, 0, 0, 0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0x03, 5, 0, 0, 0, 0, 0, 0, 0}},
        {"{a = print}", {0x01, 0x06, 1, 0, 0, 0, 0x05, 1, 0, 0, 0, 'a', 0x00}},
    };
    for (const Row& row : rows) EXPECT_EQ(write(row.expr), row.bytes) << row.expr;
}

TEST_F(LuaArgs, NoArgumentsIsOneZeroByte) {
    vyr::ByteWriter w;
    // Starting one past the top makes the range empty, yet the count byte is still written.
    luaWriteArgs(L, lua_gettop(L) + 1, w);
    EXPECT_EQ(w.buf, Bytes{0x00});
    EXPECT_EQ(read(w.buf), 0);
}

TEST_F(LuaArgs, KeepsTypesAndValuesOnTheWayThrough) {
    // The doubled backslash leaves the zero byte to Lua's own escape; a real one in the C++ text
    // would end the chunk early at c_str().
    const Bytes b = write("1, 1.0, '1', true, false, nil, 'a\\0b', math.mininteger, -0.5, 1/0");
    ASSERT_EQ(read(b), 10);
    EXPECT_EQ(check("math.type(got[1]) .. got[1]"), "integer1");
    EXPECT_EQ(check("math.type(got[2]) .. got[2]"), "float1.0");
    EXPECT_EQ(check("type(got[3]) .. got[3]"), "string1");
    EXPECT_EQ(check("got[4] == true and got[5] == false and got[6] == nil"), "true");
    EXPECT_EQ(check("got[7] == 'a\\0b'"), "true");
    EXPECT_EQ(check("got[8] == math.mininteger"), "true");
    EXPECT_EQ(check("got[9] == -0.5 and got[10] == math.huge"), "true");
}

TEST_F(LuaArgs, KeepsTableContentAndDropsUnencodablePairs) {
    const Bytes b = write("{1, 2, x = 'y', [true] = {z = 1.5}, [print] = 1, f = print, v = {x=1,y=2,z=3}}");
    ASSERT_EQ(read(b), 1);
    EXPECT_EQ(check("got[1][1] + got[1][2]"), "3");
    EXPECT_EQ(check("got[1].x"), "y");
    EXPECT_EQ(check("got[1][true].z"), "1.5");
    EXPECT_EQ(check("got[1].f == nil and rawget(got[1], 'f') == nil"), "true");
    EXPECT_EQ(check("got[1].v.x + got[1].v.y + got[1].v.z"), "6");
    // The five keys are 1, 2, x, true and v.
    EXPECT_EQ(check("(function() local n = 0 for _ in pairs(got[1]) do n = n + 1 end return n end)()"),
              "5");
}

TEST_F(LuaArgs, CutsMoreThan255ArgumentsTo255) {
    const int top = lua_gettop(L);
    // Lua guarantees just 20 free stack slots to C code, so 300 pushes need room reserved first.
    lua_checkstack(L, 310);
    for (int i = 1; i <= 300; ++i) lua_pushinteger(L, i);
    vyr::ByteWriter w;
    luaWriteArgs(L, top + 1, w);
    lua_settop(L, top);
    ASSERT_EQ(w.buf[0], 255);
    // One count byte, then a tag and eight bytes per integer, 2296 in total. Uncut, a count of 300
    // would wrap to 44 in its single byte.
    EXPECT_EQ(w.buf.size(), 1u + 255u * 9u);
    ASSERT_EQ(read(w.buf), 255);
    EXPECT_EQ(check("got[1] .. ',' .. got[255]"), "1,255");
}

// Builds t = {{...{}...}} with `levels` tables, the outermost included.
std::string nested(int levels) {
    // The loop starts at 2 because t itself is level 1. With 16 levels it runs 15 times, so the
    // leaf is reached through 15 steps of k.
    return "(function() local t = {} local c = t for i = 2, " + std::to_string(levels) +
           " do c.k = {} c = c.k end c.leaf = true return t end)()";
}

TEST_F(LuaArgs, SixteenLevelsArriveWholeAndTheSeventeenthBecomesNil) {
    const std::string depth =
        "(function() local d, c = 0, got[1] while type(c) == 'table' do d = d + 1 c = c.k end "
        "return d end)()";

    ASSERT_EQ(read(write(nested(16))), 1);
    EXPECT_EQ(check(depth), "16");
    EXPECT_EQ(check("got[1].k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.leaf"), "true");

    ASSERT_EQ(read(write(nested(17))), 1);
    EXPECT_EQ(check(depth), "16");
    // The innermost table travelled as nil: its key is gone.
    EXPECT_EQ(check("next(got[1].k.k.k.k.k.k.k.k.k.k.k.k.k.k.k)"), "nil");
}

TEST_F(LuaArgs, ATableNestedInItselfEndsAtTheDepthLimit) {
    const Bytes b = write("(function() local t = {} t.self = t return t end)()");
    ASSERT_EQ(read(b), 1);
    // got[1] is level 1 and 15 steps reach level 16, so the sixteenth step finds the nil written
    // in place of a seventeenth table.
    EXPECT_EQ(check("got[1].self.self.self.self.self.self.self.self.self.self.self.self.self.self.self.self"),
              "nil");
}

TEST_F(LuaArgs, RefusesMalformedBlocksAsAWhole) {
    const Bytes okInt = {0x03, 1, 0, 0, 0, 0, 0, 0, 0};
    struct Row {
        const char* what;
        Bytes bytes;
    };
    // Pair count 3 needs at least six bytes, a tag for each key and value, and five follow. The
    // lengths near 4 GiB catch a bounds check that wraps: after the length the position is 6, and
    // 6 + 0xFFFFFFFF is 5 in 32 bits, which would look in range.
    const Row rows[] = {
        {"empty input", {}},
        {"count 2 with one value", cat({{0x02}, okInt})},
        {"tag 7", {0x01, 0x07}},
        {"tag 255 after a good value", cat({{0x02}, okInt, {0xFF}})},
        {"missing tag", {0x01}},
        {"short integer", {0x01, 0x03, 1, 0, 0}},
        {"short float", {0x01, 0x04, 0, 0, 0, 0, 0, 0, 0xF0}},
        {"short string length", {0x01, 0x05, 0x02, 0x00}},
        {"string longer than remaining, after a good value",
         cat({{0x02}, okInt, {0x05}, u32le(3), {'a', 'b'}})},
        {"string length near 4 GiB", cat({{0x01, 0x05}, u32le(0xFFFFFFFFu), {'a'}})},
        {"short pair count", {0x01, 0x06, 0x01, 0x00}},
        {"pair count beyond the bytes", cat({{0x01, 0x06}, u32le(3), {0, 0, 0, 0, 0}})},
        {"pair count 4 billion", cat({{0x01, 0x06}, u32le(0xFFFFFFFFu), {0, 0}})},
        {"pair with a key but no value", cat({{0x01, 0x06}, u32le(1), {0x02}})},
        {"second pair cut short", cat({{0x01, 0x06}, u32le(2), {0x02, 0x02, 0x05}, u32le(1)})},
    };
    for (const Row& row : rows) {
        const int top = lua_gettop(L);
        vyr::ByteReader r(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(luaReadArgs(L, r), 0) << row.what;
        // Several rows put a good integer before the damage; it must be off the stack again once
        // the block is refused.
        EXPECT_EQ(lua_gettop(L), top) << row.what;
    }
}

TEST_F(LuaArgs, RefusesNestingBeyondWhatTheWriterProduces) {
    // 17 tables, the innermost empty: accepted. One pair inside it: refused.
    Bytes deepEmpty = {0x01};
    // Each round opens a table with one pair whose key is true and leaves its value to the next
    // round. After 16 rounds the open value is the seventeenth table.
    for (int i = 0; i < 16; ++i) deepEmpty = cat({deepEmpty, {0x06}, u32le(1), {0x02}});
    Bytes deeper = cat({deepEmpty, {0x06}, u32le(1), {0x02, 0x02}});
    deepEmpty = cat({deepEmpty, {0x06}, u32le(0)});
    EXPECT_EQ(read(deepEmpty), 1);
    EXPECT_EQ(read(deeper), 0);
}

TEST_F(LuaArgs, DropsPairsWithNilOrNaNKeysAndKeepsTheRest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    uint64_t nanBits;
    std::memcpy(&nanBits, &nan, 8);
    Bytes nanKey = {0x04};
    for (int i = 0; i < 8; ++i) nanKey.push_back(uint8_t(nanBits >> (8 * i)));
    // Lua raises an error when a table is assigned a nil or NaN key, so such pairs have to be left
    // out before storing. They still count among the four, and their bytes must be consumed for
    // the following pairs to line up.
    const Bytes b = cat({{0x01, 0x06}, u32le(4),
                         nanKey, {0x02},                        // NaN = true, dropped
                         {0x00}, {0x02},                        // nil = true, dropped
                         {0x05}, u32le(1), {'a'}, {0x01},       // a = false
                         {0x05}, u32le(1), {'a'}, {0x02}});     // a = true wins
    ASSERT_EQ(read(b), 1);
    EXPECT_EQ(check("got[1].a"), "true");
    EXPECT_EQ(check("next(got[1], next(got[1]))"), "nil");  // exactly one pair left
}

TEST_F(LuaArgs, FloatValuesArriveAsSentNaNIncluded) {
    const Bytes b = write("0/0, -1/0");
    ASSERT_EQ(read(b), 2);
    EXPECT_EQ(check("got[1] ~= got[1]"), "true");
    EXPECT_EQ(check("got[2] == -math.huge"), "true");
}

TEST_F(LuaArgs, ReaderThatAlreadyFailedGivesNothing) {
    const Bytes b = write("1");
    vyr::ByteReader r(b.data(), b.size());
    // The bytes are good, so the result of 0 can come just from the flag.
    r.ok = false;
    EXPECT_EQ(readFrom(r), 0);

    vyr::ByteReader empty;
    EXPECT_EQ(readFrom(empty), 0);
    EXPECT_FALSE(empty.ok);
}

TEST_F(LuaArgs, StopsAfterTheBlockAndLeavesTheRestUnread) {
    Bytes b = write("'x'");
    const size_t blockSize = b.size();
    b.push_back(0xEE);
    vyr::ByteReader r(b.data(), b.size());
    EXPECT_EQ(readFrom(r), 1);
    // The block for 'x' is seven bytes: count, tag, four of length and the letter. The position
    // stops at 7, on the extra byte, where a caller can read on.
    EXPECT_EQ(r.pos, blockSize);
}

}  // namespace
}  // namespace vyr::unit
