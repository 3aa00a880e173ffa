/*
 * Checks what the log writes for a given message, how it holds back a source that logs too much,
 * and that the clock and sleep functions keep their promises. The LogFile fixture points the
 * process-wide log at a scratch file; tests write through logf or logLimited and compare the lines
 * found on disk after their stamp. The budget tests pass the time in as a number, so seconds go by
 * without waiting. The clock tests measure real time, and their bounds allow for that.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every test writes to its own file without console echo and puts the log
// back to console-only afterwards, as it is before any logOpen.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override { logOpen(dir.file("server.log"), false); }
    void TearDown() override { logOpen("", true); }
    // Reads the file afresh on each call, while the log still has it open. A file that does not
    // exist reads as empty text.
    std::string text() const { return fromLogText(readBytes(dir.file("server.log"))); }
    TempFolder dir;
};

// The stamp is always 22 bytes: a bracket, 19 characters of date and time, a bracket and a space.
// That is why the tests take the message with substr(22).
const std::regex kStamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");

TEST_F(LogFile, WritesDatedLinesFlushedAtOnce) {
    logf("Сервер '%s' запущен на UDP порту %d, мест: %d", "Тест", 30200, 64);
    logf("%zu %u", static_cast<size_t>(7), 8u);
    // Read back without closing: each line must already be on disk.
    std::vector<std::string> got = lines(text());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::regex_search(got[0], kStamp)) << got[0];
    EXPECT_EQ(got[0].substr(22), "Сервер 'Тест' запущен на UDP порту 30200, мест: 64");
    EXPECT_EQ(got[1].substr(22), "7 8");
}

TEST_F(LogFile, CutsALongMessageTo2047Bytes) {
    std::string message(3000, 'x');
    message[2046] = 'L';  // the last byte kept
    message[2047] = 'C';  // the first byte cut
    logf("%s", message.c_str());
    std::vector<std::string> got = lines(text());
    ASSERT_EQ(got.size(), 1u);
    // The limit applies to the message alone; the 22 bytes of the stamp come on top, which makes
    // 2069.
    ASSERT_EQ(got[0].size(), 22u + 2047u);
    EXPECT_EQ(got[0].back(), 'L');
}

TEST_F(LogFile, ReopeningStartsAFreshFile) {
    logf("first run");
    // Opening the same path again must empty the file, so only the second message is left.
    logOpen(dir.file("server.log"), false);
    logf("second run");
    std::vector<std::string> got = lines(text());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(22), "second run");
}

TEST_F(LogFile, EmptyPathLeavesNoFile) {
    logOpen("", false);
    logf("nowhere");
    // SetUp had already opened server.log, so an empty text shows that the message did not reach
    // the earlier file either.
    EXPECT_EQ(text(), "");
}

TEST_F(LogFile, ConcurrentLinesNeverInterleave) {
    constexpr int kLines = 300;
    // Stays under the 2047-byte cut, so a whole body can be compared. A line this long gives two
    // writers a real chance to mix if a line were written in parts.
    const std::string a(1500, 'a');
    const std::string b(1500, 'b');
    auto writer = [](const std::string& body) {
        // kLines is a compile-time constant, so the lambda can use it without capturing it.
        for (int i = 0; i < kLines; ++i) logf("%s", body.c_str());
    };
    std::thread ta(writer, a);
    std::thread tb(writer, b);
    ta.join();
    tb.join();
    std::vector<std::string> got = lines(text());
    ASSERT_EQ(got.size(), 2u * kLines);
    int countA = 0;
    int countB = 0;
    for (const std::string& line : got) {
        ASSERT_TRUE(std::regex_search(line, kStamp)) << line.substr(0, 40);
        std::string body = line.substr(22);
        if (body == a) {
            ++countA;
        } else if (body == b) {
            ++countB;
        } else {
            FAIL() << "mixed line: " << body.substr(0, 40);
        }
    }
    EXPECT_EQ(countA, kLines);
    EXPECT_EQ(countB, kLines);
}

TEST_F(LogFile, EveryLineCarriesItsOwnStampAndNoControls) {
    // The line feed starts a second stamped line, so the forged stamp ends up as ordinary text
    // behind a real one. The escape byte, the carriage return and the two-byte C1 control C2 9B
    // vanish, while the printable "[2J" and "31m" stay. The literal is split before "31m" because
    // the hex escape would otherwise take in the digits 3 and 1.
    logf("evil\n[2026-01-01 00:00:00] forged\x1b[2J\r tail\xC2\x9B" "31m");
    // The final line feed adds no empty line: two lines from each call make the 4 expected below.
    logf("%s", "stack:\nline two\n");
    std::vector<std::string> got = lines(text());
    ASSERT_EQ(got.size(), 4u) << text();
    for (const std::string& line : got) EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    EXPECT_EQ(got[0].substr(22), "evil");
    EXPECT_EQ(got[1].substr(22), "[2026-01-01 00:00:00] forged[2J tail31m");
    EXPECT_EQ(got[2].substr(22), "stack:");
    EXPECT_EQ(got[3].substr(22), "line two");
}

TEST_F(LogFile, OneSourceOverItsBudgetIsSummedUpNotWritten) {
    // The budget refills by 1 line a second and holds 3 at most.
    logSetSourceLimit(1.0, 3.0);
    {
        LogSourceScope noisy(0x0A000005, 100.0);
        for (int i = 0; i < 10; ++i) logf("noisy %d", i);
    }
    {
        // Each source has its own budget, so the noisy one does not silence this one.
        LogSourceScope other(0x0A000006, 100.0);
        logf("other");
    }
    logf("no source, no limit");
    {
        // Two seconds later two lines' worth of budget is back.
        LogSourceScope noisy(0x0A000005, 102.0);
        // The summary of the 7 skipped lines comes out ahead of this line and takes nothing from
        // the budget: of the 2 lines regained this one uses 1, which leaves 1 for the next block.
        logf("noisy again");
    }
    {
        LogSourceScope noisy(0x0A000005, 102.0);
        for (int i = 0; i < 5; ++i) logf("noisy more %d", i);
    }
    // No further line from this source follows, so without the flush the last 4 skipped lines
    // would go unreported.
    logFlushSources(102.0);
    // The limit belongs to the whole process and TearDown does not reset it, so it is put back
    // before anything is checked.
    logSetSourceLimit(20.0, 50.0);
    std::vector<std::string> got = lines(text());
    std::vector<std::string> bodies;
    for (const std::string& line : got) bodies.push_back(line.substr(22));
    const std::vector<std::string> want = {
        "noisy 0", "noisy 1", "noisy 2", "other", "no source, no limit",
        "… с адреса 10.0.0.5 пропущено строк (слишком часто): 7", "noisy again", "noisy more 0",
        "… с адреса 10.0.0.5 пропущено строк (слишком часто): 4",
    };
    EXPECT_EQ(bodies, want);
}

TEST_F(LogFile, RepeatedMessagesOfOneOriginAreWrittenFirstThenCounted) {
    // Here the budget counts messages and not lines: each "boom" takes three lines but one unit.
    // Of 1000 messages 3 are written and 997 counted.
    logSetSourceLimit(1.0, 3.0);
    for (int i = 0; i < 1000; ++i)
        logLimited("ошибки ресурса flood", 100.0, "boom " + std::to_string(i) + "\nstack traceback:\n  here");
    logLimited("ошибки ресурса calm", 100.0, "calm");
    // Writes the summary and clears the count, which is why "later" appears without a second
    // summary before it.
    logFlushSources(100.5);
    // Two seconds later two messages' worth of budget is back.
    logLimited("ошибки ресурса flood", 102.0, "later");
    logSetSourceLimit(20.0, 50.0);
    std::vector<std::string> bodies;
    for (const std::string& line : lines(text())) bodies.push_back(line.substr(22));
    const std::vector<std::string> want = {
        "boom 0", "stack traceback:", "  here", "boom 1", "stack traceback:", "  here",
        "boom 2", "stack traceback:", "  here", "calm",
        "… ошибки ресурса flood: пропущено сообщений (слишком часто): 997", "later",
    };
    EXPECT_EQ(bodies, want);
}

TEST(LogKeep, ThePreviousLogIsKeptAsDotOne) {
    TempFolder dir;
    const std::string path = dir.file("server.log");
    EXPECT_FALSE(keepPreviousLog(path)) << "nothing to keep";
    writeBytes(path, "old run\n");
    // The name ".1" is already taken, so keeping the previous log must also cope with an earlier
    // kept one.
    writeBytes(path + ".1", "older run\n");
    EXPECT_TRUE(keepPreviousLog(path));
    EXPECT_EQ(readBytes(path + ".1"), "old run\n");
    logOpen(path, false);
    logf("new run");
    logOpen("", true);
    EXPECT_NE(readBytes(path).find("new run"), std::string::npos);
    // The old text was moved and not copied, and the new run starts in a file of its own.
    EXPECT_EQ(readBytes(path).find("old run"), std::string::npos);
}

TEST(Clock, NeverGoesBackwardsAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<bool> monotonic(4, true);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&monotonic, t] {
            // Compares with this thread's own previous reading. Equal readings pass, since two
            // calls may fall within one clock tick.
            double last = nowSeconds();
            for (int i = 0; i < 20000; ++i) {
                double now = nowSeconds();
                if (now < last) monotonic[t] = false;
                last = now;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (bool ok : monotonic) EXPECT_TRUE(ok);
    EXPECT_GE(nowSeconds(), 0.0);
}

TEST(Clock, SleepWaitsAtLeastTheTimeAndZeroReturnsAtOnce) {
    double t0 = nowSeconds();
    sleepMs(0);
    // A negative time must count as zero; taken as unsigned it would become a very long wait.
    sleepMs(-5);
    double t1 = nowSeconds();
    EXPECT_LT(t1 - t0, 0.05);
    sleepMs(20);
    // Only a lower bound is checked, so a busy machine that wakes the thread late does not fail
    // the test.
    EXPECT_GE(nowSeconds() - t1, 0.020);
}

}  // namespace
}  // namespace vyr::unit
