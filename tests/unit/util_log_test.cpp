#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util_test_support.h"

namespace vyr {
namespace {

using testing::readBytes;
using testing::TempDir;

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
    std::string text() const { return testing::fromLogText(readBytes(dir.file("server.log"))); }
    TempDir dir;
};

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
    ASSERT_EQ(got[0].size(), 22u + 2047u);
    EXPECT_EQ(got[0].back(), 'L');
}

TEST_F(LogFile, ReopeningStartsAFreshFile) {
    logf("first run");
    logOpen(dir.file("server.log"), false);
    logf("second run");
    std::vector<std::string> got = lines(text());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(22), "second run");
}

TEST_F(LogFile, EmptyPathLeavesNoFile) {
    logOpen("", false);
    logf("nowhere");
    EXPECT_EQ(text(), "");
}

TEST_F(LogFile, ConcurrentLinesNeverInterleave) {
    constexpr int kLines = 300;
    const std::string a(1500, 'a');
    const std::string b(1500, 'b');
    auto writer = [](const std::string& body) {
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

TEST(Clock, NeverGoesBackwardsAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<bool> monotonic(4, true);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&monotonic, t] {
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
    sleepMs(-5);
    double t1 = nowSeconds();
    EXPECT_LT(t1 - t0, 0.05);
    sleepMs(20);
    EXPECT_GE(nowSeconds() - t1, 0.020);
}

}  // namespace
}  // namespace vyr
