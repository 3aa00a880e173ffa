// LoadResourceFile and SaveResourceFile in a scratch folder that holds one
// started resource ("scores") and one that exists on disk but is not started.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "natives_fixture.h"
#include "server/resource.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

namespace fs = std::filesystem;

// Drives the two file natives through Lua snippets and compares the outcome with the disk through
// plain streams, so a mistake that load and save have in common still shows. SetUp builds a folder
// tree, makes it the working directory and puts the record of scores straight into the server's
// list, while idle gets a folder but no record. Tests then use run for raw results or error text
// and eval for a result as text, and TearDown moves the process back out. The cases cover exact
// bytes, replacement by way of a .tmp file beside the target, refused names, links and argument
// errors.
class ResourceFilesTest : public NativesFixture {
protected:
    void SetUp() override {
        NativesFixture::SetUp();
        ASSERT_FALSE(folder_.path().empty());
        // Must be read before the switch below: the working directory belongs to the whole
        // process, and TearDown has no other record of where to return.
        savedCwd_ = fs::current_path();
        fs::create_directories(scratch_ / "resources" / "scores");
        fs::create_directories(scratch_ / "resources" / "idle");
        fs::current_path(scratch_);
        vyr::Resource r;
        r.name = "scores";
        // A relative folder, so it leads into the scratch tree only while the working directory is
        // scratch_.
        r.dir = "resources/scores";
        server.resources.push_back(r);
    }
    void TearDown() override {
        fs::current_path(savedCwd_);
        NativesFixture::TearDown();
    }

    static void writeRaw(const fs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string readRaw(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir() const { return scratch_ / "resources" / "scores"; }

    TempFolder folder_{"vyr-resource-files"};
    // Built from folder_, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path scratch_ = utf8Path(folder_.path());

private:
    fs::path savedCwd_;
};

TEST_F(ResourceFilesTest, SaveCreatesMissingFoldersAndLoadReturnsTheExactBytes) {
    // The doubled backslashes leave the escapes to Lua, which turns them into one zero byte and
    // one 0xFF byte.
    ASSERT_EQ(run("return SaveResourceFile('scores', 'data/scores.json', '{\"a\":1}\\0\\255end')"),
              "");
    EXPECT_TRUE(lua_toboolean(state, 1));
    // The length is given because a plain C string would end at the zero byte: 7 bytes of JSON,
    // the zero, 0xFF and 3 letters make 12. The literal is split since the e of end would
    // otherwise be read as another hex digit of the escape.
    const std::string want("{\"a\":1}\0\xFF" "end", 12);
    EXPECT_EQ(readRaw(dir() / "data" / "scores.json"), want);

    ASSERT_EQ(run("return LoadResourceFile('scores', 'data/scores.json')"), "");
    ASSERT_EQ(lua_gettop(state), 1);
    size_t len = 0;
    const char* got = lua_tolstring(state, 1, &len);
    EXPECT_EQ(std::string(got, len), want);

    EXPECT_FALSE(fs::exists(dir() / "data" / "scores.json.tmp"));
}

TEST_F(ResourceFilesTest, SaveReplacesTheWholeContentAndOverwritesAStaleTempFile) {
    writeRaw(dir() / "notes.txt", "a long old content that must vanish");
    // Longer than the new content, so a save that opened the old temp file without truncating it
    // would leave a visible tail behind.
    writeRaw(dir() / "notes.txt.tmp", "stale leftover of a crashed save, longer than the new one");
    EXPECT_EQ(eval("SaveResourceFile('scores', 'notes.txt', 'new')"), "true");
    EXPECT_EQ(readRaw(dir() / "notes.txt"), "new");
    EXPECT_FALSE(fs::exists(dir() / "notes.txt.tmp"));
    EXPECT_EQ(eval("LoadResourceFile('scores', 'notes.txt')"), "new");
}

TEST_F(ResourceFilesTest, SavingAnEmptyStringLeavesAnEmptyFile) {
    writeRaw(dir() / "empty.txt", "something");
    EXPECT_EQ(eval("SaveResourceFile('scores', 'empty.txt', '')"), "true");
    EXPECT_TRUE(fs::exists(dir() / "empty.txt"));
    EXPECT_EQ(fs::file_size(dir() / "empty.txt"), 0u);
    EXPECT_EQ(eval("LoadResourceFile('scores', 'empty.txt') == ''"), "true");
}

TEST_F(ResourceFilesTest, NamesThatCouldLeaveTheFolderAreRefused) {
    // The target really exists, so a load that let the parent reference through would return a
    // value instead of merely failing to find a file.
    writeRaw(scratch_ / "resources" / "outside.txt", "secret");
    // A harmless file inside the folder, yet its name is refused as well: two dots in a row are
    // enough, even when they are not a path component of their own.
    writeRaw(dir() / "a..b", "dots");
    const char* names[] = {
        "",           "..",          "../outside.txt", "../../outside.txt", "a..b",
        "data/../x",  "/etc/passwd", "/x",             "c:x",               "C:/x",
        "data:stream", "x:",
    };
    for (const char* n : names) {
        const std::string quoted = std::string("'") + n + "'";
        // select('#', ...) counts the returned values, so 0 means that nothing at all came back; a
        // returned nil would count as 1.
        EXPECT_EQ(eval("select('#', LoadResourceFile('scores', " + quoted + "))"), "0") << n;
        EXPECT_EQ(eval("SaveResourceFile('scores', " + quoted + ", 'overwritten')"), "false")
            << n;
    }
    EXPECT_EQ(readRaw(scratch_ / "resources" / "outside.txt"), "secret");
    EXPECT_EQ(readRaw(dir() / "a..b"), "dots");
}

TEST_F(ResourceFilesTest, SubfoldersInTheNameAreAllowed) {
    EXPECT_EQ(eval("SaveResourceFile('scores', 'deep/er/x.txt', 'x')"), "true");
    EXPECT_EQ(readRaw(dir() / "deep" / "er" / "x.txt"), "x");
    EXPECT_EQ(eval("LoadResourceFile('scores', 'deep/er/x.txt')"), "x");
}

TEST_F(ResourceFilesTest, ResourcesThatAreNotStartedAreRefused) {
    writeRaw(scratch_ / "resources" / "idle" / "f.txt", "idle");
    EXPECT_EQ(eval("select('#', LoadResourceFile('idle', 'f.txt'))"), "0");
    EXPECT_EQ(eval("SaveResourceFile('idle', 'f.txt', 'changed')"), "false");
    EXPECT_EQ(readRaw(scratch_ / "resources" / "idle" / "f.txt"), "idle");
    // Names match exactly, case included.
    EXPECT_EQ(eval("SaveResourceFile('Scores', 'f.txt', 'x')"), "false");
}

TEST_F(ResourceFilesTest, MissingFilesLoadAsNoValue) {
    EXPECT_EQ(eval("select('#', LoadResourceFile('scores', 'nothing.json'))"), "0");
    // Inside an expression Lua turns the absent value into nil, so scripts can still compare the
    // result with nil.
    EXPECT_EQ(eval("LoadResourceFile('scores', 'nothing.json') == nil"), "true");
    // A folder is no file.
    fs::create_directories(dir() / "folder");
    EXPECT_EQ(eval("select('#', LoadResourceFile('scores', 'folder'))"), "0");
}

TEST_F(ResourceFilesTest, AFolderInTheWayOfTheTempFileFailsAndKeepsTheTarget) {
    writeRaw(dir() / "keep.json", "old");
    // A folder cannot be opened as a file for writing, so the save fails at its temp step. The old
    // content survives only if the target is left alone until the temp file is complete.
    fs::create_directories(dir() / "keep.json.tmp");
    EXPECT_EQ(eval("SaveResourceFile('scores', 'keep.json', 'new')"), "false");
    EXPECT_EQ(readRaw(dir() / "keep.json"), "old");
}

// Links are what a name check cannot see: where a path really leads counts.
TEST_F(ResourceFilesTest, LinksLeadingOutOfTheFolderAreRefused) {
    const fs::path outside = scratch_ / "outside";
    fs::create_directories(outside);
    writeRaw(outside / "secret.txt", "secret");
    std::error_code ec;
    fs::create_symlink(outside / "secret.txt", dir() / "file-link", ec);
    // Creating links can need a privilege, as on Windows, so failure of this first one skips the
    // test. The later calls take no error code and throw instead.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::create_directory_symlink(outside, dir() / "folder-link");
    writeRaw(dir() / "inner.txt", "inner");
    fs::create_symlink(dir() / "inner.txt", dir() / "inner-link");

    // Three ways out: the last component is a link, a folder on the way is a link, and a path
    // beyond the link that does not exist yet. The last one matters for saving, which otherwise
    // creates missing folders.
    for (const char* n : {"file-link", "folder-link/secret.txt", "folder-link/new/x.txt"}) {
        const std::string quoted = std::string("'") + n + "'";
        EXPECT_EQ(eval("select('#', LoadResourceFile('scores', " + quoted + "))"), "0") << n;
        EXPECT_EQ(eval("SaveResourceFile('scores', " + quoted + ", 'overwritten')"), "false") << n;
    }
    EXPECT_EQ(readRaw(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new")) << "no folder is created through a link";
    // A link that stays inside is just another name.
    EXPECT_EQ(eval("LoadResourceFile('scores', 'inner-link')"), "inner");
}

TEST_F(ResourceFilesTest, APlantedTempLinkIsRemovedNotWrittenThrough) {
    const fs::path victim = scratch_ / "victim.txt";
    writeRaw(victim, "untouched");
    std::error_code ec;
    // Opening this name for writing would follow the link and truncate the victim, so the save has
    // to remove the link before it creates its temp file.
    fs::create_symlink(victim, dir() / "notes.txt.tmp", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_EQ(eval("SaveResourceFile('scores', 'notes.txt', 'new')"), "true");
    EXPECT_EQ(readRaw(victim), "untouched");
    EXPECT_EQ(readRaw(dir() / "notes.txt"), "new");
    EXPECT_FALSE(fs::is_symlink(dir() / "notes.txt"));
    // symlink_status looks at the link itself; a plain exists would follow it and report on the
    // file behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "notes.txt.tmp")));
}

TEST_F(ResourceFilesTest, NamesEndAtTheirFirstZeroByte) {
    // Both names are cut at the zero byte, giving scores and z.txt. The dots after it are no
    // longer part of the name, so the call succeeds rather than being refused.
    EXPECT_EQ(eval("SaveResourceFile('scores\\0junk', 'z.txt\\0/../../x', 'z')"), "true");
    EXPECT_EQ(readRaw(dir() / "z.txt"), "z");
    EXPECT_EQ(eval("LoadResourceFile('scores', 'z.txt\\0ignored')"), "z");
}

TEST_F(ResourceFilesTest, WrongArgumentsRaiseLuaErrors) {
    struct Row {
        const char* call;
        const char* want;
    } rows[] = {
        {"LoadResourceFile()", "bad argument #1"},
        {"LoadResourceFile('scores')", "bad argument #2"},
        {"LoadResourceFile('scores', {})", "bad argument #2"},
        // The data is checked first, even where the path would be refused.
        {"SaveResourceFile('scores', 'x.txt')", "bad argument #3"},
        {"SaveResourceFile('idle', '..', {})", "bad argument #3"},
        {"SaveResourceFile(nil, 'x.txt', 'd')", "bad argument #1"},
        {"SaveResourceFile('scores', nil, 'd')", "bad argument #2"},
    };
    for (const Row& r : rows) {
        const std::string err = run(r.call);
        EXPECT_NE(err.find(r.want), std::string::npos) << r.call << " -> " << err;
    }
    EXPECT_FALSE(fs::exists(dir() / "x.txt"));
}

}  // namespace
}  // namespace vyr::unit
