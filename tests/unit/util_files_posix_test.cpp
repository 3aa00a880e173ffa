// File helpers where POSIX behaves in its own way: symbolic links, which the
// helpers follow, and the running program's path from /proc.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/files.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

// Three links are set up: one to a folder, one to a file and one to a name that is never created.
// The checks must answer for the target and not for the link itself.
TEST(FileKinds, LinksCountAsWhatTheyPointTo) {
    TempFolder dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("d")));
    writeBytes(dir.file("f"), "x");
    ASSERT_EQ(::symlink(dir.file("d").c_str(), dir.file("link-d").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link-f").c_str()), 0);
    // symlink() stores the target text without looking it up, so this succeeds although "nowhere"
    // does not exist.
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);

    struct Row {
        std::string path;
        bool exists, directory, regular;
    };
    // The dangling link must answer false even for existence; a check that looked at the link
    // itself would find it.
    const std::vector<Row> rows = {
        {dir.file("link-d"), true, true, false},
        {dir.file("link-f"), true, false, true},
        {dir.file("dangling"), false, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(fileExists(row.path), row.exists) << row.path;
        EXPECT_EQ(isDirectory(row.path), row.directory) << row.path;
        EXPECT_EQ(isRegularFile(row.path), row.regular) << row.path;
    }
}

TEST(ListDirectory, LinkToAFolderIsListedAsAFolder) {
    TempFolder dir;
    writeBytes(dir.file("файл.lua"), "x");
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub")));
    ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("linked").c_str()), 0);
    std::vector<DirEntry> entries = listDirectory(dir.path());
    // A folder is listed in no fixed order, so the entries are sorted before they are indexed.
    // Names compare by bytes, which puts the ASCII names before the Cyrillic one.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "linked");
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_FALSE(entries[0].isRegularFile);
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_TRUE(entries[1].isDirectory);
    EXPECT_EQ(entries[2].name, "файл.lua");
    EXPECT_TRUE(entries[2].isRegularFile);
}

TEST(EnterExeDir, MovesIntoTheFolderOfTheRunningProgram) {
    CwdGuard restore;
    TempFolder elsewhere;
    // Starting from an unrelated folder shows that enterExeDir made the move, and not that the run
    // began in the right place.
    std::filesystem::current_path(elsewhere.path());
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // The cut drops the slash too: "/x/bin/tests" gives "/x/bin".
    std::string expected = exe.substr(0, exe.rfind('/'));
    EXPECT_EQ(enterExeDir(), expected);
    EXPECT_EQ(std::filesystem::current_path().string(), expected);
}

}  // namespace
}  // namespace vyr::unit
