#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "server/settings.h"
#include "util/config.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

Config loaded(const std::string& bytes) {
    TempFolder dir;
    writeBytes(dir.file("server.cfg"), bytes);
    Config c;
    EXPECT_TRUE(c.load(dir.file("server.cfg")));
    return c;
}

TEST(ConfigFile, ReadsLinesByTheFileRules) {
    struct Row {
        const char* what;
        std::string file;
        std::string key;
        bool present;
        std::string value;
    };
    const std::vector<Row> rows = {
        {"plain pair", "name = Test\n", "name", true, "Test"},
        {"byte-order mark", "\xEF\xBB\xBFname = Bom\n", "name", true, "Bom"},
        {"crlf line ends", "name = Win\r\nport = 1\r\n", "name", true, "Win"},
        {"last line without lf", "a = 1\nname = Last", "name", true, "Last"},
        {"hash comment", "# name = no\n", "name", false, ""},
        {"semicolon comment", "  ; name = no\n", "name", false, ""},
        {"no equals sign", "name Test\n", "name", false, ""},
        {"inline ; stays", "weather = RAIN ; wet\n", "weather", true, "RAIN ; wet"},
        {"further equals", "a = b = c\n", "a", true, "b = c"},
        {"quotes stay", "name = \"Quoted\"\n", "name", true, "\"Quoted\""},
        {"later key wins", "name = One\nname = Two\n", "name", true, "Two"},
        {"keys are case-sensitive", "Hour = 5\n", "hour", false, ""},
        {"capitalised key kept", "Hour = 5\n", "Hour", true, "5"},
        {"empty value", "name =\n", "name", true, ""},
        {"empty key", " = x\n", "", true, "x"},
        {"tabs and controls trimmed", "\t name\x01 =\t v \x02\n", "name", true, "v"},
        {"lone cr is no line end", "a = 1\rname = x\n", "a", true, "1\rname = x"},
        {"high bytes at the end stay", "name = Я\xC2\xA0\n", "name", true, "Я\xC2\xA0"},
        {"bom only on the first line", "a = 1\n\xEF\xBB\xBFname = x\n", "\xEF\xBB\xBFname", true,
         "x"},
    };
    for (const Row& row : rows) {
        Config c = loaded(row.file);
        auto it = c.values.find(row.key);
        EXPECT_EQ(it != c.values.end(), row.present) << row.what;
        if (row.present && it != c.values.end()) {
            EXPECT_EQ(it->second, row.value) << row.what;
        }
    }
}

TEST(ConfigFile, CrlfFileReadsLikeLfFile) {
    std::string lf = "name = A\n# c\nport = 30201\nresources = a, b\n";
    std::string crlf = "name = A\r\n# c\r\nport = 30201\r\nresources = a, b\r\n";
    EXPECT_EQ(loaded(lf).values, loaded(crlf).values);
}

TEST(ConfigFile, MissingFileFailsAndEmptyFileLoads) {
    TempFolder dir;
    Config c;
    c.set("kept", "1");
    EXPECT_FALSE(c.load(dir.file("absent.cfg")));
    EXPECT_FALSE(c.load(dir.path()));
    writeBytes(dir.file("empty.cfg"), "");
    EXPECT_TRUE(c.load(dir.file("empty.cfg")));
    // Loading adds; it never clears what was there.
    EXPECT_EQ(c.values.size(), 1u);
    EXPECT_EQ(c.get("kept", ""), "1");
}

TEST(ConfigFile, TypedReadingsFollowAtoiAndAtof) {
    Config c;
    c.set("empty", "");
    c.set("abc", "abc");
    c.set("blank_num", "  42xyz");
    c.set("neg", "-3");
    c.set("plus", "+7");
    c.set("comment", "6 # morning");
    c.set("yes", "yes");
    c.set("huge", "99999999999999999999");
    c.set("tiny", "-99999999999999999999");
    c.set("float", "2.5");
    c.set("exp", "1e-1");
    c.set("floatjunk", "x1.5");
    c.set("floatlead", " 0.75s");

    EXPECT_EQ(c.getInt("missing", 30200), 30200);
    EXPECT_EQ(c.getInt("empty", 30200), 30200);
    EXPECT_EQ(c.getInt("abc", 30200), 0);
    EXPECT_EQ(c.getInt("blank_num", 1), 42);
    EXPECT_EQ(c.getInt("neg", 1), -3);
    EXPECT_EQ(c.getInt("plus", 1), 7);
    EXPECT_EQ(c.getInt("comment", 1), 6);
    EXPECT_EQ(c.getInt("yes", 1), 0);
    EXPECT_EQ(c.getInt("huge", 1), 2147483647);
    EXPECT_EQ(c.getInt("tiny", 1), -2147483647 - 1);

    EXPECT_FLOAT_EQ(c.getFloat("missing", 2.0f), 2.0f);
    EXPECT_FLOAT_EQ(c.getFloat("empty", 2.0f), 2.0f);
    EXPECT_FLOAT_EQ(c.getFloat("float", 0.0f), 2.5f);
    EXPECT_FLOAT_EQ(c.getFloat("exp", 0.0f), 0.1f);
    EXPECT_FLOAT_EQ(c.getFloat("floatjunk", 2.0f), 0.0f);
    EXPECT_FLOAT_EQ(c.getFloat("floatlead", 2.0f), 0.75f);

    EXPECT_EQ(c.get("empty", "def"), "");
    EXPECT_EQ(c.get("missing", "def"), "def");
    c.set("empty", "now");
    EXPECT_EQ(c.get("empty", "def"), "now");
}

TEST(ConfigWarnings, SayWhatTheForgivingReadingDid) {
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<std::string> warnings;
    };
    const std::vector<Row> rows = {
        {"clean file", {{"maxplayers", "64"}, {"port", "30201"}, {"name", "x y"}, {"listed", "0"}}, {}},
        {"empty number takes the default silently", {{"maxplayers", ""}}, {}},
        {"word for a number",
         {{"maxplayers", "sixty"}},
         {"Настройка maxplayers = 'sixty': не число, прочитано как 0; вне диапазона 1..1000, взято 1"}},
        {"text after the number", {{"hour", "6 # morning"}}, {"Настройка hour = '6 # morning': прочитано только число 6, остальное отброшено"}},
        {"listed yes is no number", {{"listed", "yes"}}, {"Настройка listed = 'yes': не число, прочитано как 0"}},
        {"above the range", {{"tickrate", "100"}}, {"Настройка tickrate = '100': вне диапазона 5..60, взято 60"}},
        {"below the range", {{"hour", "-3"}}, {"Настройка hour = '-3': вне диапазона 0..23, взято 0"}},
        {"port wraps", {{"port", "95737"}}, {"Настройка port = '95737': вне диапазона 0..65535, на деле открыт UDP порт 30201"}},
        {"float with junk", {{"minute_seconds", "2s"}}, {"Настройка minute_seconds = '2s': прочитано только число 2, остальное отброшено"}},
        {"float word", {{"minute_seconds", "fast"}}, {"Настройка minute_seconds = 'fast': не число, прочитано как 0"}},
        {"float above the range", {{"script_timeout", "7200"}}, {"Настройка script_timeout = '7200': вне диапазона 0..3600, взято 3600"}},
        {"float below the range", {{"script_timeout", "-1"}}, {"Настройка script_timeout = '-1': вне диапазона 0..3600, взято 0"}},
        {"float in the range", {{"script_timeout", "0.5"}, {"minute_seconds", "-1"}}, {}},
        {"a limit is held at its floor", {{"event_burst_bytes", "1024"}}, {"Настройка event_burst_bytes = '1024': вне диапазона 9437184..1000000000000, взято 9437184"}},
        {"wrong case names the key",
         {{"Listed", "1"}},
         {"Настройка 'Listed' серверу неизвестна и ни на что не влияет; возможно, имелась в виду 'listed'"}},
        {"typo names the closest key",
         {{"maxplayer", "10"}},
         {"Настройка 'maxplayer' серверу неизвестна и ни на что не влияет; возможно, имелась в виду 'maxplayers'"}},
        {"script settings are listed together, once",
         {{"chat_blocked_words", "spam"}, {"race_laps", "3"}},
         {"Настройки, которые не прочитали ни сервер, ни скрипты запущенных ресурсов (GetConvar): chat_blocked_words, race_laps"}},
    };
    for (const Row& row : rows) {
        Config c;
        for (const auto& [key, value] : row.pairs) c.set(key, value);
        EXPECT_EQ(configWarnings(c, serverConfigKeys()), row.warnings) << row.what;
    }
}

TEST(ConfigWarnings, ShippedExampleNamesOnlyItsScriptSettings) {
    Config c;
    ASSERT_TRUE(c.load(std::string(VYR_SOURCE_DIR) + "/examples/server.cfg"));
    const std::vector<std::string> warnings = configWarnings(c, serverConfigKeys());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Настройки, которые не прочитали", 0), 0u) << warnings[0];
}

TEST(ConfigWarnings, AFileOfJunkIsAFewNamedLinesAndCounts) {
    std::string file = "name = ok\n";
    for (int i = 0; i < 300; ++i) {
        file += "junk line " + std::to_string(i) + "\n";
        file += "maxplayers" + std::to_string(i % 10) + " = 1\n";  // near a key of the server's
        file += "script_key_" + std::to_string(i) + " = x\n";
    }
    // A key of a megabyte is near nothing, and quickly so.
    file += std::string(1 << 20, 'k') + " = 1\n";
    const Config c = loaded(file);
    EXPECT_EQ(c.badLineCount, 300u);
    const std::vector<std::string> warnings = configWarnings(c, serverConfigKeys());
    size_t near = 0;
    size_t bad = 0;
    std::vector<std::string> others;
    for (const std::string& w : warnings) {
        if (w.rfind("Настройка 'maxplayers", 0) == 0) ++near;
        else if (w.rfind("Строка ", 0) == 0) ++bad;
        else others.push_back(w);
    }
    EXPECT_EQ(near, 5u);
    EXPECT_EQ(bad, 5u);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Строка 2 файла настроек не вида 'ключ = значение', пропущена: junk line 0"),
              warnings.end());
    ASSERT_EQ(others.size(), 3u);
    // 10 near keys, 300 others and the long one, then the lines.
    EXPECT_NE(others[0].find("… и ещё 251"), std::string::npos) << others[0].substr(0, 300);
    EXPECT_LT(others[0].size(), 4000u);
    EXPECT_EQ(others[1], "Ещё неизвестных настроек, похожих на настройки сервера: 5");
    EXPECT_EQ(others[2], "Ещё строк файла настроек не вида 'ключ = значение', пропущено: 295");
}

TEST(LineHelpers, TrimRemovesControlBytesAndBlanksOnly) {
    struct Row {
        std::string in;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {" \t \t ", ""},
        {"abc\r", "abc"},
        {"  a b  ", "a b"},
        {std::string("\0x\0", 3), "x"},
        {"\x7Fx\x7F", "\x7Fx\x7F"},
        {"Я\xC2\xA0", "Я\xC2\xA0"},
        {"\x1F\x01z\x20", "z"},
    };
    for (const Row& row : rows) EXPECT_EQ(trim(row.in), row.out) << "input: " << row.in;
}

TEST(LineHelpers, SplitWordsSplitsAtStreamBlanksOnly) {
    struct Row {
        std::string in;
        std::vector<std::string> out;
    };
    const std::vector<Row> rows = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"  a  b\tc \n", {"a", "b", "c"}},
        {"a, b,c", {"a,", "b,c"}},
        {"\"my res\"", {"\"my", "res\""}},
        {"x\x01y", {"x\x01y"}},
        {"Я\xC2\xA0ю", {"Я\xC2\xA0ю"}},
    };
    for (const Row& row : rows) EXPECT_EQ(splitWords(row.in), row.out) << "input: " << row.in;
}

}  // namespace
}  // namespace vyr::unit
