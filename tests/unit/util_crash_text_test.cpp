#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "util/build_info.h"
#include "util/crash_text.h"
#include "util/platform.h"

namespace vyr::unit {
namespace {

std::string str(const CrashLine& line) { return std::string(line.data(), line.size()); }

TEST(CrashText, NumbersAndAddressesWithoutTheHeap) {
    struct Row {
        unsigned long long value;
        const char* decimal;
        const char* hex;
    };
    const std::vector<Row> rows = {
        {0, "0", "0x0"},
        {42, "42", "0x2a"},
        {0xdeadbeefULL, "3735928559", "0xdeadbeef"},
        {~0ULL, "18446744073709551615", "0xffffffffffffffff"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(str(CrashLine().number(row.value)), row.decimal);
        EXPECT_EQ(str(CrashLine().hex(row.value)), row.hex);
    }
    // A line longer than its room is cut, never overrun.
    CrashLine longLine;
    const std::string chunk(100, 'x');
    for (int i = 0; i < 20; ++i) longLine.text(chunk.c_str());
    EXPECT_EQ(longLine.size(), 1023u);
    EXPECT_EQ(std::strlen(longLine.data()), 1023u);
}

TEST(CrashText, StampIsTheLocalTimeAsTheLogWritesIt) {
    crashClockPrepare();
    char stamp[24];
    crashStamp(stamp);
    ASSERT_TRUE(std::regex_match(std::string(stamp), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stamp;
    // The same minute as the time-zone code says (a minute's slack for a
    // test that runs across one).
    std::tm local{};
    ASSERT_TRUE(localTime(std::time(nullptr), local));
    char expected[24];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M", &local);
    char before[24];
    std::tm earlier{};
    ASSERT_TRUE(localTime(std::time(nullptr) - 60, earlier));
    std::strftime(before, sizeof before, "%Y-%m-%d %H:%M", &earlier);
    const std::string minute(stamp, 16);
    EXPECT_TRUE(minute == expected || minute == before) << stamp << " vs " << expected;
}

std::vector<std::string> g_lines;
void collect(const CrashLine& line) { g_lines.push_back(str(line)); }

bool locateAtLine42(void*, char* out, size_t size) {
    std::snprintf(out, size, "shop/server.lua:42");
    return true;
}
bool guardedOk(const CrashScriptCall& call, char* out, size_t size) { return call.locate(call.state, out, size); }
bool guardedFaulted(const CrashScriptCall&, char*, size_t) { return false; }

TEST(CrashText, ContextNamesTheBuildAndTheScriptCallOfThisThread) {
    const std::string name = "shop";
    int state = 0;
    const BuildInfo& build = buildInfo();
    const std::string buildLine = std::string("Сборка: vyr-server ") + build.version + ", коммит " + build.commit;

    crashNoteScriptCall(name.c_str(), &state, locateAtLine42);
    g_lines.clear();
    crashContextLines(collect, guardedOk);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].rfind(buildLine, 0), 0u) << g_lines[0];
    EXPECT_EQ(g_lines[1], "Шёл вызов скрипта: ресурс shop, shop/server.lua:42");

    // A locator that faulted leaves the resource alone standing.
    g_lines.clear();
    crashContextLines(collect, guardedFaulted);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1], "Шёл вызов скрипта: ресурс shop");

    // No call running: no script line.
    crashNoteScriptCall("", nullptr, nullptr);
    g_lines.clear();
    crashContextLines(collect, guardedOk);
    EXPECT_EQ(g_lines.size(), 1u);
}

}  // namespace
}  // namespace vyr::unit
