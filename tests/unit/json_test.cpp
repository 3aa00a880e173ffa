/*
 * Checks the script-side json.encode and json.decode by running small Lua chunks through the
 * fixture's eval and comparing the text that comes back. Most tests walk a table of rows, splice
 * each row into a chunk and name the row when a check fails. Encoding and decoding are pinned
 * separately, then joined in round trips, so a change to the number, null or escape rules on one
 * side shows up in its own table first.
 */
#include <gtest/gtest.h>

#include <string>

#include "script_fixture.h"

namespace vyr::unit {
namespace {

class Json : public ScriptTest {};

TEST_F(Json, EncodesValuesWithoutWhitespace) {
    struct Row {
        const char* lua;
        const char* json;
    };
    // Whole floats lose their fraction, other floats keep 14 significant digits (1/3), and NaN,
    // infinities, functions and threads become null. Only keys that form a sequence from 1 give an
    // array, and the float key 2.0 counts as 2.
    const Row rows[] = {
        {"nil", "null"},
        {"true", "true"},
        {"false", "false"},
        {"42", "42"},
        {"-7", "-7"},
        {"math.maxinteger", "9223372036854775807"},
        {"0.1", "0.1"},
        {"1.0", "1"},
        {"-2.5e-3", "-0.0025"},
        {"1/3", "0.33333333333333"},
        {"1e300", "1e+300"},
        {"0/0", "null"},
        {"1/0", "null"},
        {"-1/0", "null"},
        {"'a\"b\\\\c/d'", "\"a\\\"b\\\\c/d\""},
        {"'\\8\\12\\n\\r\\t'", "\"\\b\\f\\n\\r\\t\""},
        {"'\\0\\1\\31\\127'", "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"'tab\\tdel\\127'", "\"tab\\tdel\\u007f\""},
        {"'\\u{416}\\u{1F600}'", "\"\\u{416}\\u{1F600}\""},  // UTF-8 passes unchanged
        {"{}", "{}"},
        {"{1, 'two', true}", "[1,\"two\",true]"},
        {"{[1] = 1, [3] = 3}", nullptr},  // an object in traversal order: checked below
        {"{{}, {{}}}", "[{},[{}]]"},
        {"{a = {1, 2}}", "{\"a\":[1,2]}"},
        {"{[2.0] = 'b', [1] = 'a'}", "[\"a\",\"b\"]"},
        {"{[1.5] = 1}", "{\"1.5\":1}"},
        {"{[true] = 1}", "{\"true\":1}"},
        {"print", "null"},
        {"coroutine.create(print)", "null"},
        {"{f = print}", "{\"f\":null}"},
    };
    for (const Row& row : rows) {
        // A null expected text marks a row whose output has no single correct form.
        if (!row.json) continue;
        std::string expected = row.json;
        // The UTF-8 row: the expected text holds the same escapes, decoded.
        if (expected.find("\\u{") != std::string::npos)
            expected = eval(std::string("return '") + row.json + "'");
        EXPECT_EQ(eval(std::string("return json.encode(") + row.lua + ")"), expected) << row.lua;
    }
    // Key 2 is missing, so the table becomes an object with its keys as strings. Lua does not fix
    // the traversal order, so either order passes.
    const std::string sparse = eval("return json.encode({[1] = 1, [3] = 3})");
    EXPECT_TRUE(sparse == "{\"1\":1,\"3\":3}" || sparse == "{\"3\":3,\"1\":1}") << sparse;
    // Only the x, y and z fields are checked after the round trip, not the JSON text of a vector.
    const std::string vec = eval("local t = json.decode(json.encode(vector3(1, 2.5, -3))) "
                                 "return t.x .. ',' .. t.y .. ',' .. t.z");
    EXPECT_EQ(vec, "1,2.5,-3");
}

TEST_F(Json, RefusesNestingDeeperThan32) {
    // deep(n) puts n tables inside an outer one, each the sole element of its parent, so deep(32)
    // encodes as 33 bracket pairs, 66 characters.
    const std::string build =
        "local function deep(n) local t = {} local c = t for i = 1, n do c[1] = {} c = c[1] end "
        "return t end ";
    // 33 tables: depths 0 to 32.
    EXPECT_EQ(eval(build + "return #json.encode(deep(32))"), "66");
    EXPECT_EQ(eval(build + "return select(2, pcall(json.encode, deep(33)))"),
              "json: слишком глубокая вложенность");
    // A table that contains itself runs into the same depth limit, which is what ends the
    // recursion.
    EXPECT_EQ(eval("local t = {} t.me = t return select(2, pcall(json.encode, t))"),
              "json: слишком глубокая вложенность");
}

TEST_F(Json, DecodesValues) {
    struct Row {
        const char* json;
        const char* check;  // Lua expression over v, the decoded value
        const char* expected;
    };
    // Nulls in arrays are dropped and later elements move up, so [1,null,2] has length 2. Whole
    // numbers become integers unless they exceed 64 bits, text after the first value is ignored,
    // and the last duplicate key wins.
    const Row rows[] = {
        {"[1,null,2]", "#v .. ':' .. v[1] .. ',' .. v[2]", "2:1,2"},
        {"1.0", "math.type(v) .. v", "integer1"},
        {"1e2", "math.type(v) .. v", "integer100"},
        {"-0.5", "math.type(v) .. v", "float-0.5"},
        {"12345678901234567890", "math.type(v)", "float"},
        {"9223372036854775807", "v == math.maxinteger", "true"},
        {"7 abc", "v", "7"},
        {"1e", "v", "nil"},
        {"  \t\r\n true", "v", "true"},
        {"false", "v", "false"},
        {"null", "v", "nil"},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\q\"", "v == 'a\"b\\\\c/d\\b\\f\\n\\r\\tq'", "true"},
        {"\"\\u0416\\u00e9A\"", "v == '\\u{416}\\u{E9}A'", "true"},
        {"\"\\uzz12\"", "v", "?"},
        {"\"\\ud83d\\ude00\"", "#v", "6"},  // surrogates are not combined
        {"{}", "next(v)", "nil"},
        {"[]", "next(v)", "nil"},
        {"{\"a\": 1, \"b\": [true, {\"c\": \"d\"}], \"a\": 2}", "v.a .. v.b[2].c", "2d"},
        {"{\"a\":null}", "next(v)", "nil"},
        {"[ 1 , [ ] , { } ]", "#v", "3"},
    };
    for (const Row& row : rows) {
        // A Lua long bracket leaves backslash escapes unread, so the decoder itself has to
        // interpret them.
        const std::string code = std::string("local v = json.decode(") + "[==[" + row.json +
                                 "]==]) return " + row.check;
        EXPECT_EQ(eval(code), row.expected) << row.json;
    }
}

TEST_F(Json, ReportsMalformedTextWithReasonAndPosition) {
    struct Row {
        const char* json;
        const char* message;
    };
    // Positions count from 1, and an unclosed string is reported at its opening quote. A missing
    // ',' is reported one past the offending character: in [1 2] the 2 is the fourth character and
    // the message says 5.
    const Row rows[] = {
        {"", "json: неожиданный символ в позиции 1"},
        {"   ", "json: неожиданный символ в позиции 4"},
        {"-x", "json: неожиданный символ в позиции 1"},
        {"[1,]", "json: неожиданный символ в позиции 4"},
        {"{\"a\":1,}", "json: ожидался ключ в позиции 8"},
        {"{1:2}", "json: ожидался ключ в позиции 2"},
        {"{\"a\" 1}", "json: ожидалось ':' в позиции 6"},
        {"{\"a\":1 x}", "json: ожидалось ',' или '}' в позиции 9"},
        {"[1 2]", "json: ожидалось ',' или ']' в позиции 5"},
        {"[1,2", "json: ожидалось ',' или ']' в позиции 6"},
        {"  \"abc", "json: незакрытая строка в позиции 3"},
        {"[\"a\\", "json: незакрытая строка в позиции 2"},
    };
    for (const Row& row : rows) {
        // Malformed text makes decode return nil plus a message rather than raise an error, so no
        // pcall is needed here.
        const std::string code = std::string("local v, err = json.decode([==[") + row.json +
                                 "]==]) return tostring(v) .. '|' .. tostring(err)";
        EXPECT_EQ(eval(code), std::string("nil|") + row.message) << row.json;
    }
}

TEST_F(Json, DecodeOfEncodeKeepsData) {
    // The nested false must come back as false, not vanish as a null would.
    EXPECT_EQ(eval("local t = json.decode(json.encode({n = 1, s = 'x\\ny', a = {1, 2, {b = false}}})) "
                   "return t.n .. t.s .. #t.a .. tostring(t.a[3].b)"),
              "1x\ny3false");
}

}  // namespace
}  // namespace vyr::unit
