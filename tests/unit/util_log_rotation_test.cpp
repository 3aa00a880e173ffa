/*
 * Checks how the log splits itself into numbered files, both when a size limit is reached and when
 * a previous run's log is moved aside at start. The tests set a limit and a keep count, write
 * through logf, and then read the files back from disk. A higher number means an older file, and
 * the file without a number is the newest. The log and its rotation settings are shared by the
 * whole process, so whatever a test changes has to be put back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "util/files.h"
#include "util/log.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

// The last line feed gives no extra empty entry: "a\nb\n" becomes "a" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Each test logs into its own folder without console echo and leaves the
// log as it is before any logOpen: console only, no rotation.
class LogRotation : public ::testing::Test {
protected:
    void SetUp() override {
        logSetRotation(0, 5);
        logOpen(path, false);
    }
    void TearDown() override {
        // TearDown runs before dir is destroyed, so the log has left the file by the time the
        // scratch folder is removed.
        logOpen("", true);
        logSetRotation(0, 5);
    }
    std::string text(const std::string& file) const { return fromLogText(readBytes(file)); }
    TempFolder dir;
    // Initialised from dir, so it must stay declared after it.
    const std::string path = dir.file("server.log");
};

TEST_F(LogRotation, RotatesBeforeALineWouldPassTheLimitWithoutLosingOrSplittingOne) {
    const size_t limit = 400;
    logSetRotation(limit, 3);
    // With LF endings a line takes 38 bytes: 22 for the stamp, 15 for the text and 1 for the line
    // feed. Ten lines make 380 bytes and an eleventh would pass 400, so 60 lines fill more files
    // than the four that are kept.
    for (int i = 0; i < 60; ++i) logf("строка %02d", i);

    EXPECT_TRUE(fileExists(path + ".3"));
    EXPECT_FALSE(fileExists(path + ".4")) << "no more than log_keep numbered files";
    const std::regex whole(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] строка (\d\d)$)");
    std::vector<int> numbers;
    for (const std::string& file : {path + ".3", path + ".2", path + ".1", path}) {
        const std::string bytes = text(file);
        ASSERT_FALSE(bytes.empty()) << file;
        EXPECT_EQ(bytes.back(), '\n') << file;
        EXPECT_LE(bytes.size(), limit) << file;
        // The pattern has to match the whole line, so half a line left at a file's edge fails
        // here.
        for (const std::string& line : linesOf(bytes)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, whole)) << file << ": " << line;
            numbers.push_back(std::stoi(m[1]));
        }
    }
    // Oldest file first, the current one last: one unbroken run that ends
    // with the last line logged.
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 59);
    // A gap would mean a lost line and a repeat a doubled one. The run need not start at 0,
    // because the oldest files are dropped.
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

TEST_F(LogRotation, NewFileKeepsControlsEscapedAndTakesTheCrashReport) {
    logSetRotation(200, 2);
    for (int i = 0; i < 20; ++i) logf("заполнение %d", i);
    // Makes sure that the next line goes to a file opened by rotation and not by logOpen.
    ASSERT_TRUE(fileExists(path + ".1"));
    logf("forged\r[2030-01-01 00:00:00] admin\x1b[2J");
    const std::string current = text(path);
    EXPECT_EQ(current.find('\x1b'), std::string::npos) << current;
    EXPECT_EQ(current.find('\r'), std::string::npos) << current;
    for (const std::string& line : linesOf(current)) EXPECT_EQ(line.rfind("[", 0), 0u) << line;

    // The crash report writes to the file now in use, not to a rotated one.
    std::FILE* crash = logFileForCrash();
    ASSERT_NE(crash, nullptr);
    std::fputs("отчёт о сбое\n", crash);
    // text() reads through a separate stream, so the report must leave this one's buffer first.
    std::fflush(crash);
    EXPECT_NE(text(path).find("отчёт о сбое"), std::string::npos);
}

TEST_F(LogRotation, ZeroLimitNeverRotates) {
    logSetRotation(0, 2);
    for (int i = 0; i < 200; ++i) logf("строка без ротации %d", i);
    EXPECT_FALSE(fileExists(path + ".1"));
    EXPECT_EQ(linesOf(text(path)).size(), 200u);
}

TEST(LogKeepChain, StartMovesTheWholeChainUpAndTheSettingPrunesIt) {
    TempFolder dir;
    const std::string path = dir.file("server.log");
    writeBytes(path, "previous\n");
    writeBytes(path + ".1", "older\n");
    writeBytes(path + ".2", "oldest\n");
    writeBytes(path + ".4", "beyond a gap\n");
    ASSERT_TRUE(keepPreviousLog(path));
    // Each text is found one number higher than before, and none has overwritten its neighbour.
    EXPECT_EQ(readBytes(path + ".1"), "previous\n");
    EXPECT_EQ(readBytes(path + ".2"), "older\n");
    EXPECT_EQ(readBytes(path + ".3"), "oldest\n");

    logOpen(path, false);
    // The size limit is 0 and nothing is logged, so the keep count alone must remove the files
    // above ".2".
    logSetRotation(0, 2);
    logOpen("", true);
    logSetRotation(0, 5);
    EXPECT_TRUE(fileExists(path + ".2"));
    EXPECT_FALSE(fileExists(path + ".3")) << "beyond log_keep";
    EXPECT_FALSE(fileExists(path + ".4"));
}

}  // namespace
}  // namespace vyr::unit
