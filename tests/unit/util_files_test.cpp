/*
 * Checks the file helpers against real files, in a scratch folder that each test makes for itself.
 * Input is mostly laid down with writeBytes and results are read with readBytes, which use
 * standard streams, so a mistake in readFile or writeFileAtomic is not hidden by the same mistake
 * on the other side. The refusals matter as much as the successes: a missing path, an empty path,
 * or a folder where a file is expected must give a plain false, null or empty result and leave
 * existing data as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/files.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

TEST(ReadFile, ReturnsBytesUnchanged) {
    TempFolder dir;
    // The explicit length keeps what follows the zero byte; without it the string would end after
    // 4 of its 10 bytes. The CR LF pair and the lone line feed would show any text-mode
    // translation.
    const std::string bytes = std::string("a\r\nb\0c\xFF\xD0\xAF\n", 10);
    writeBytes(dir.file("data.bin"), bytes);
    std::string out = "old";
    ASSERT_TRUE(readFile(dir.file("data.bin"), out));
    EXPECT_EQ(out, bytes);

    std::string big(200000, '\0');
    // The values i * 7 modulo 256 pass through all 256 byte values, so a stopped or translated
    // read shows. At this point out still holds the first file's bytes, which must be replaced and
    // not added to.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    writeBytes(dir.file("big.bin"), big);
    ASSERT_TRUE(readFile(dir.file("big.bin"), out));
    EXPECT_EQ(out, big);
}

TEST(ReadFile, EmptyFileIsTrueAndEmpty) {
    TempFolder dir;
    writeBytes(dir.file("empty"), "");
    std::string out = "old";
    // Success with no bytes differs from failure: true with an emptied output, against false with
    // the output untouched.
    ASSERT_TRUE(readFile(dir.file("empty"), out));
    EXPECT_EQ(out, "");
}

TEST(ReadFile, FolderOrMissingFileLeavesOutputAlone) {
    TempFolder dir;
    // On POSIX a folder can often be opened for reading and fails only at the read itself, so a
    // successful open must not be enough to clear the output.
    for (const std::string& path : {dir.path(), dir.file("missing"), std::string()}) {
        std::string out = "old";
        EXPECT_FALSE(readFile(path, out)) << path;
        EXPECT_EQ(out, "old") << path;
    }
}

// Links are in util_files_posix_test.cpp: making one on Windows takes a
// privilege that a test run does not have.
TEST(FileKinds, ExistenceAndKindFollowWhatIsOnDisk) {
    TempFolder dir;
    writeBytes(dir.file("f"), "x");
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("d")));

    struct Row {
        std::string path;
        bool exists, directory, regular;
    };
    const std::vector<Row> rows = {
        {dir.file("f"), true, false, true},
        {dir.file("d"), true, true, false},
        {dir.file("missing"), false, false, false},
        {"", false, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(fileExists(row.path), row.exists) << row.path;
        EXPECT_EQ(isDirectory(row.path), row.directory) << row.path;
        EXPECT_EQ(isRegularFile(row.path), row.regular) << row.path;
    }
}

TEST(ListDirectory, GivesNamesAndKindsWithoutDots) {
    TempFolder dir;
    writeBytes(dir.file("файл.lua"), "x");
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub")));
    std::vector<DirEntry> entries = listDirectory(dir.path());
    // The order of a folder listing is not fixed, so sorting by name is what makes the indexes
    // below meaningful.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "sub");
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_FALSE(entries[0].isRegularFile);
    EXPECT_EQ(entries[1].name, "файл.lua");
    EXPECT_TRUE(entries[1].isRegularFile);
    EXPECT_FALSE(entries[1].isDirectory);

    // A missing folder and a plain file both give an empty list, so the result alone does not tell
    // a caller which of them it was.
    EXPECT_TRUE(listDirectory(dir.file("missing")).empty());
    EXPECT_TRUE(listDirectory(dir.file("файл.lua")).empty());
}

TEST(MakeDirectories, CreatesEveryMissingLevel) {
    TempFolder dir;
    std::string deep = dir.file("a/b/c");
    EXPECT_TRUE(makeDirectories(deep));
    EXPECT_TRUE(isDirectory(deep));
    EXPECT_TRUE(makeDirectories(deep));  // already there
    writeBytes(dir.file("file"), "x");
    // A plain file in the way is a failure, both as the last level and as a parent of it; only an
    // existing folder counts as done.
    EXPECT_FALSE(makeDirectories(dir.file("file")));
    EXPECT_FALSE(makeDirectories(dir.file("file/below")));
    EXPECT_FALSE(makeDirectories(""));
}

TEST(WriteFileAtomic, CreatesAndReplacesWithoutLeavingTheTempFile) {
    TempFolder dir;
    std::string target = dir.file("save.json");
    // The length of 6 carries the zero byte and the CR LF into the file, where they must arrive
    // unchanged.
    ASSERT_TRUE(writeFileAtomic(target, std::string("one\0\r\n", 6)));
    EXPECT_EQ(readBytes(target), std::string("one\0\r\n", 6));
    ASSERT_TRUE(writeFileAtomic(target, "two"));
    EXPECT_EQ(readBytes(target), "two");
    ASSERT_TRUE(writeFileAtomic(target, ""));
    EXPECT_EQ(readBytes(target), "");
    EXPECT_FALSE(fileExists(target + ".tmp"));
}

TEST(WriteFileAtomic, FailureLeavesTheTargetUntouched) {
    TempFolder dir;
    // No folder to write into.
    EXPECT_FALSE(writeFileAtomic(dir.file("missing/save.json"), "x"));
    // The missing parent must not be created as a side effect of the failed write.
    EXPECT_FALSE(fileExists(dir.file("missing")));

    // The target is a folder: the rename fails and the temp file is cleaned.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("taken")));
    // The file inside keeps the folder from being empty, and its text shows afterwards that the
    // folder was not replaced.
    writeBytes(dir.file("taken/inside"), "kept");
    EXPECT_FALSE(writeFileAtomic(dir.file("taken"), "x"));
    EXPECT_TRUE(isDirectory(dir.file("taken")));
    EXPECT_EQ(readBytes(dir.file("taken/inside")), "kept");
    EXPECT_FALSE(fileExists(dir.file("taken.tmp")));

    // The temp name cannot be created: the old content stays.
    writeBytes(dir.file("save.json"), "old");
    // A folder that already holds the name target + ".tmp" blocks the temp file, so the write has
    // to fail before it reaches the target.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("save.json.tmp")));
    EXPECT_FALSE(writeFileAtomic(dir.file("save.json"), "new"));
    EXPECT_EQ(readBytes(dir.file("save.json")), "old");

    EXPECT_FALSE(writeFileAtomic("", "x"));
}

// enterExeDir asks each platform for the program's path in its own way; its
// tests are in util_files_posix_test.cpp and util_files_win32_test.cpp.

TEST(FileOpen, OpensUtf8PathsAndRefusesTheEmptyOne) {
    TempFolder dir;
    std::string path = dir.file("журнал.log");
    std::FILE* f = fileOpen(path, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    // Closing flushes the stream; readBytes opens the file separately and could otherwise miss the
    // buffered byte.
    std::fclose(f);
    EXPECT_EQ(readBytes(path), "x");
    EXPECT_EQ(fileOpen("", "r"), nullptr);
}

}  // namespace
}  // namespace vyr::unit
