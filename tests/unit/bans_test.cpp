// The ban list and its file beside server.cfg.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/bans.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

// Drives the ban list through its text file: a test writes the file, loads it, looks addresses up
// at a chosen time, changes the list, saves it and loads the result into a second list. Addresses
// go in as the numbers that parseIpv4 yields, and ipv4Text turns them back for comparison. Unix
// times are plain arguments, so a ban runs out without waiting. Lines that cannot be read do not
// make a load fail; they come back through `problems` and must still be in the file after a save.
TEST(BanFile, RoundTripKeepsBansDropsExpiredOnesAndKeepsUnreadLines) {
    TempFolder dir;
    const std::string path = dir.file("bans.txt");
    writeBytes(path,
               "# comment\r\n"
               "10.0.0.5 0 читер\r\n"
               "10.0.0.6 2000 флуд\n"
               "10.0.0.7 500 давно прошёл\n"
               "not a ban line\n"
               "\n"
               "192.168.1.1 0\n");
    BanList bans;
    std::vector<std::string> problems;
    ASSERT_TRUE(bans.load(path, problems));
    // The comment, the blank line and the ban without a reason raise no problem. Line numbers
    // count every line, the comment included, which makes the bad one number 5.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0],
              path + ":5: строка не похожа на бан (адрес, Unix-время, причина), оставлена как есть: not a ban line");

    uint32_t ip = 0;
    ASSERT_TRUE(parseIpv4("10.0.0.5", ip));
    ASSERT_NE(bans.find(ip, 1000), nullptr);
    EXPECT_EQ(bans.find(ip, 1000)->reason, "читер");
    ASSERT_TRUE(parseIpv4("10.0.0.6", ip));
    EXPECT_NE(bans.find(ip, 1999), nullptr);
    EXPECT_EQ(bans.find(ip, 2000), nullptr) << "a ban ends at its end time";
    ASSERT_TRUE(parseIpv4("10.0.0.7", ip));
    EXPECT_EQ(bans.find(ip, 1000), nullptr);

    // A new ban, a replaced one, a lifted one; then the file again.
    ASSERT_TRUE(parseIpv4("203.0.113.9", ip));
    // A line break inside a reason would split the entry in two when the file is read again, so it
    // comes back as a space.
    bans.add(ip, 0, "две\nстроки");
    ASSERT_TRUE(parseIpv4("10.0.0.5", ip));
    bans.add(ip, 5000, "снова");
    ASSERT_TRUE(parseIpv4("192.168.1.1", ip));
    EXPECT_TRUE(bans.remove(ip));
    EXPECT_FALSE(bans.remove(ip));
    ASSERT_TRUE(bans.save(1000));

    BanList again;
    // Emptied so that the count below can only come from the second load.
    problems.clear();
    ASSERT_TRUE(again.load(path, problems));
    EXPECT_EQ(problems.size(), 1u) << "the unread line survives the rewrite";
    const std::vector<Ban> active = again.active(1000);
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(ipv4Text(active[0].ip), "10.0.0.6");
    EXPECT_EQ(active[0].untilUnix, 2000);
    EXPECT_EQ(ipv4Text(active[1].ip), "203.0.113.9");
    EXPECT_EQ(active[1].reason, "две строки");
    EXPECT_EQ(ipv4Text(active[2].ip), "10.0.0.5");
    EXPECT_EQ(active[2].untilUnix, 5000);
    EXPECT_EQ(active[2].reason, "снова");
    EXPECT_TRUE(again.active(3000).size() == 2u) << "the 2000 ban is over at 3000";
}

TEST(BanFile, MissingFileIsAnEmptyList) {
    TempFolder dir;
    BanList bans;
    std::vector<std::string> problems;
    EXPECT_TRUE(bans.load(dir.file("bans.txt"), problems));
    EXPECT_TRUE(problems.empty());
    EXPECT_TRUE(bans.active(0).empty());
}

TEST(BanFile, AddressesAreStrictDottedIpv4) {
    struct Row {
        const char* text;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"10.0.0.5", true},      {"255.255.255.255", true}, {"0.0.0.0", true},
        {"256.0.0.1", false},    {"10.0.0", false},         {"10.0.0.5.6", false},
        {"10.0.0.5:30200", false}, {" 10.0.0.5", false},    {"a.b.c.d", false},
        {"1000.0.0.1", false},   {"", false},               {"localhost", false},
    };
    for (const Row& row : rows) {
        uint32_t ip = 0;
        EXPECT_EQ(parseIpv4(row.text, ip), row.ok) << row.text;
        if (row.ok) {
            // Printing the number must give the very same text, which holds parseIpv4 and ipv4Text
            // to one byte order.
            EXPECT_EQ(ipv4Text(ip), row.text);
        }
    }
}

TEST(BanFile, AFileOfJunkIsSummedUpEveryBanIsLoadedAndTheJunkIsKept) {
    TempFolder dir;
    const std::string path = dir.file("bans.txt");
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "junk \x01\xff line " + std::to_string(i) + "\n";
        text += "10.1." + std::to_string(i) + ".1 0 ban " + std::to_string(i) + "\n";
    }
    // Banned twice: the later line holds, at its own place.
    text += "10.1.0.1 0 again\n";
    writeBytes(path, text);
    BanList bans;
    std::vector<std::string> problems;
    ASSERT_TRUE(bans.load(path, problems));
    // The first kShownProblems lines are reported one by one and a last entry sums up the rest:
    // 200 junk lines less the 195 in the summary leaves five shown.
    ASSERT_EQ(problems.size(), BanList::kShownProblems + 1);
    EXPECT_EQ(problems[0], path + ":1: строка не похожа на бан (адрес, Unix-время, причина), оставлена как есть: " +
                               "junk \x01\xff line 0");
    EXPECT_EQ(problems[1].rfind(path + ":3: ", 0), 0u) << problems[1];
    EXPECT_EQ(problems.back(), path + ": ещё строк, не похожих на бан (оставлены как есть): 195");

    std::vector<Ban> active = bans.active(1000);
    ASSERT_EQ(active.size(), 200u);
    EXPECT_EQ(ipv4Text(active[0].ip), "10.1.1.1");
    EXPECT_EQ(ipv4Text(active.back().ip), "10.1.0.1");
    EXPECT_EQ(active.back().reason, "again");
    uint32_t ip = 0;
    ASSERT_TRUE(parseIpv4("10.1.199.1", ip));
    ASSERT_NE(bans.find(ip, 1000), nullptr);
    EXPECT_EQ(bans.find(ip, 1000)->reason, "ban 199");

    // The next write keeps every junk line as it was read.
    ASSERT_TRUE(parseIpv4("10.2.0.1", ip));
    bans.add(ip, 0, "new");
    ASSERT_TRUE(bans.save(1000));
    const std::string saved = readBytes(path);
    for (int i = 0; i < 200; ++i)
        EXPECT_NE(saved.find("junk \x01\xff line " + std::to_string(i) + "\n"), std::string::npos) << i;
    BanList again;
    problems.clear();
    ASSERT_TRUE(again.load(path, problems));
    EXPECT_EQ(again.activeCount(1000), 201u);
    // The same 195 after a rewrite shows that saving neither lost nor doubled a junk line.
    EXPECT_EQ(problems.back(), path + ": ещё строк, не похожих на бан (оставлены как есть): 195");
}

TEST(BanFile, ALongListLoadsInOnePassAndIsFoundByAddress) {
    // Linear, this is a fraction of a second; a load that looks back over
    // the list for each line takes many seconds.
    constexpr uint32_t kCount = 200000;
    TempFolder dir;
    const std::string path = dir.file("bans.txt");
    std::string text;
    for (uint32_t i = 0; i < kCount; ++i) text += ipv4Text(0x0B000000 + i * 7) + " 0 flood\n";
    writeBytes(path, text);
    BanList bans;
    std::vector<std::string> problems;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(bans.load(path, problems));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(bans.activeCount(0), kCount);
    EXPECT_LT(seconds, 3.0);
    for (const uint32_t i : {0u, kCount / 2, kCount - 1}) EXPECT_NE(bans.find(0x0B000000 + i * 7, 0), nullptr) << i;
    EXPECT_EQ(bans.find(0x0B000001, 0), nullptr);
    // Lifting one in the middle keeps the others found.
    EXPECT_TRUE(bans.remove(0x0B000000 + 7));
    EXPECT_EQ(bans.find(0x0B000000 + 7, 0), nullptr);
    EXPECT_NE(bans.find(0x0B000000 + 14, 0), nullptr);
    EXPECT_NE(bans.find(0x0B000000 + (kCount - 1) * 7, 0), nullptr);
    EXPECT_EQ(bans.activeCount(0), kCount - 1);
}

}  // namespace
}  // namespace vyr::unit
