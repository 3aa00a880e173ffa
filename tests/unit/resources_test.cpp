// Resource folders and manifests on a real disk, start/stop/restart as the
// clients see them, and the shape of the file transfer on the reliable queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "script/host.h"
#include "server/server.h"
#include "util/files.h"
#include "util/log.h"
#include "server_folder_fixture.h"
#include "server_support.h"
#include "util_test_support.h"

namespace fs = std::filesystem;

namespace vyr::unit {
namespace {

// Checks how the server finds a resource, evaluates its manifest, reads its files and tells
// players about it. Tests write folders with put, call loadResource, startResource, stopResource
// or sendResource, then compare the log lines, the server's resource list and the reliable queue
// of each player concerned. Log lines and queues pile up as a test goes on, so they are drained
// between steps with newLines and seen; a missed drain makes old output part of the next
// comparison.
class ResourceFixture : public ServerFolderFixture {
protected:
    ResourceFixture() : ServerFolderFixture("vyr-res") {}

    // The id also sets the loopback port and the last argument, so players differ in each of them:
    // id 7 gets port 40007 and 1007.
    Player& addPlayer(uint16_t id) {
        return unit::addPlayer(*server_, id, "p" + std::to_string(id),
                               NetAddress{0x7F000001, static_cast<uint16_t>(40000 + id)}, 1000u + id);
    }
};

std::vector<std::string> paths(const std::vector<ResourceFile>& files) {
    std::vector<std::string> out;
    for (const ResourceFile& f : files) out.push_back(f.path);
    return out;
}

std::string str(const uint8_t* data, size_t n) { return std::string(reinterpret_cast<const char*>(data), n); }

// Reads a ResourceFileData/ResourceStart/ResourceStop payload's leading name.
std::string leadingName(const Connection::RelMsg& m) {
    // Works for these three messages because each payload begins with the resource name; a
    // Fragment begins with its own header and must not be read this way.
    ByteReader r(m.data.data(), m.data.size());
    return r.str();
}

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Loading

TEST_F(ResourceFixture, NameRuleAcceptsOnlyShortPlainNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The length limit is tested on both sides, 64 and 65 characters. A single dot is fine but two
    // in a row are not, and the accented letter shows that bytes outside ASCII are refused.
    const std::vector<Case> cases = {
        {std::string(64, 'a'), true},
        {"My-res.v2_x", true},
        {"a.b.c", true},
        {std::string(65, 'a'), false},
        {"", false},
        {"a..b", false},
        {"..", false},
        {"a b", false},
        {"a[b", false},
        {"a]", false},
        {"a/b", false},
        {"a\\b", false},
        {"r\xC3\xA9s", false},
        {"tab\tname", false},
    };
    for (const Case& c : cases) {
        // Refused names get no folder, and some could not be one folder anyway: a/b would nest.
        // The expected log line still tells the cases apart, as a name that passed the rule would
        // be reported as not found instead.
        if (c.valid) put("resources/" + c.name + "/fxmanifest.lua", "description 'ok'\n");
    }
    newLines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource out;
        // A marker that shows whether a failed load wrote to its output parameter.
        out.name = "untouched";
        bool ok = server_->loadResource(c.name, out);
        EXPECT_EQ(ok, c.valid);
        Strings lines = newLines();
        if (c.valid) {
            EXPECT_EQ(out.name, c.name);
            EXPECT_EQ(out.description, "ok");
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(out.name, "untouched");
            EXPECT_EQ(lines, Strings{"Недопустимое имя ресурса: " + c.name});
        }
    }
}

TEST_F(ResourceFixture, FolderSearchPrefersDirectThenOneCategoryLevel) {
    // Only resources/both and resources/[x]/inx are reachable places. Empty brackets do not make a
    // category, a category inside a category is not searched, and a folder without brackets is not
    // searched either, so short, deep and inplain end like a name that is nowhere.
    put("resources/both/fxmanifest.lua", "description 'direct'");
    put("resources/[cat]/both/fxmanifest.lua", "description 'category'");
    put("resources/[x]/inx/fxmanifest.lua", "description 'x'");
    put("resources/[]/short/fxmanifest.lua", "description 'short'");
    put("resources/[a]/[b]/deep/fxmanifest.lua", "description 'deep'");
    put("resources/plain/inplain/fxmanifest.lua", "description 'plain'");
    newLines();

    Resource r;
    ASSERT_TRUE(server_->loadResource("both", r));
    EXPECT_EQ(r.description, "direct");
    EXPECT_EQ(r.dir, joinPath("resources", "both"));

    ASSERT_TRUE(server_->loadResource("inx", r));
    EXPECT_EQ(r.description, "x");
    EXPECT_EQ(r.dir, joinPath(joinPath("resources", "[x]"), "inx"));
    EXPECT_TRUE(newLines().empty());

    for (const std::string name : {"short", "deep", "inplain", "nowhere"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(server_->loadResource(name, r));
        EXPECT_EQ(newLines(), Strings{"Ресурс '" + name + "' не найден в папке resources"});
    }
}

TEST_F(ResourceFixture, MissingResourcesFolderIsNotFound) {
    Resource r;
    EXPECT_FALSE(server_->loadResource("any", r));
    EXPECT_EQ(newLines(), Strings{"Ресурс 'any' не найден в папке resources"});
}

TEST_F(ResourceFixture, ManifestChoiceFxFirstOldNameOnlyWhenFxIsAbsent) {
    put("resources/both/fxmanifest.lua", "description 'fx'");
    put("resources/both/__resource.lua", "description 'old'");
    put("resources/old/__resource.lua", "description 'old'");
    // The old manifest fails on purpose, by a third chained value here and by a syntax error in
    // the next one, to show which file name the message carries.
    put("resources/olderr/__resource.lua", "description 'a' 'b' 'c'");
    put("resources/olderr2/__resource.lua", "this is not lua");
    fs::create_directories("resources/none");
    // Exists but cannot be read: no fall-back to the old name.
    fs::create_directories("resources/dirfx/fxmanifest.lua");
    put("resources/dirfx/__resource.lua", "description 'old'");
    newLines();

    Resource r;
    ASSERT_TRUE(server_->loadResource("both", r));
    EXPECT_EQ(r.description, "fx");
    ASSERT_TRUE(server_->loadResource("old", r));
    EXPECT_EQ(r.description, "old");
    EXPECT_TRUE(newLines().empty());

    EXPECT_FALSE(server_->loadResource("olderr", r));
    Strings lines = newLines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line is Lua's own wording. The message says fxmanifest.lua although __resource.lua was the
    // file read.
    EXPECT_EQ(lines[0].rfind("Ошибка в манифесте ресурса 'olderr': fxmanifest.lua:1:", 0), 0u)
        << lines[0];

    EXPECT_FALSE(server_->loadResource("olderr2", r));
    lines = newLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Ошибка в манифесте ресурса 'olderr2': fxmanifest.lua:1:", 0), 0u)
        << lines[0];

    for (const std::string name : {"none", "dirfx"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(server_->loadResource(name, r));
        EXPECT_EQ(newLines(), Strings{"У ресурса '" + name + "' нет fxmanifest.lua"});
    }
}

// One manifest per row, evaluated in its own resource folder.
TEST_F(ResourceFixture, ManifestListsAndWildcards) {
    struct Case {
        const char* label;
        std::string manifest;
        Strings files;  // created in the resource folder
        bool loads;
        Strings server;
        Strings client;
        std::string description;
        Strings log;  // exact lines; "*" prefix means "starts with"
    };
    // In the wildcard rows the first star splits the pattern into a prefix and a suffix. For a*b*c
    // these are a and b*c, so axyb*c matches and abc does not, since the second star is an
    // ordinary character. For ab*ba a name needs at least 4 characters: aba has 3 and is left out,
    // while abba fits with nothing in between. Shared files come before the entries of the own
    // list, listed files keep manifest order, and wildcard matches are sorted.
    const std::vector<Case> cases = {
        {"shared then own lists",
         "shared_script 'common.lua'\nserver_script 'sv.lua'\nclient_script 'cl.lua'\n",
         {"common.lua", "sv.lua", "cl.lua"},
         true,
         {"common.lua", "sv.lua"},
         {"common.lua", "cl.lua"},
         "",
         {}},
        {"plural keys, table order kept, two chained values",
         "client_scripts { 'b.lua', 'a.lua' }\nserver_scripts 'x.lua' 'y.lua'\n",
         {"a.lua", "b.lua", "x.lua", "y.lua"},
         true,
         {"x.lua", "y.lua"},
         {"b.lua", "a.lua"},
         "",
         {}},
        {"wildcard sorts and keeps regular files of one folder",
         "client_script 'client/*.lua'\n",
         {"client/b.lua", "client/a.lua", "client/notes.txt", "client/sub/c.lua", "client/dir.lua/x"},
         true,
         {},
         {"client/a.lua", "client/b.lua"},
         "",
         {}},
        {"star in the resource folder matches the manifest too",
         "client_script '*.lua'\n",
         {"main.lua"},
         true,
         {},
         {"fxmanifest.lua", "main.lua"},
         "",
         {}},
        {"only the first star is special",
         "client_script 'a*b*c'\n",
         {"ab*c", "axyb*c", "abc", "ab*cd"},
         true,
         {},
         {"ab*c", "axyb*c"},
         "",
         {}},
        {"prefix and suffix may not overlap",
         "client_script 'ab*ba'\n",
         {"aba", "abba", "abxba"},
         true,
         {},
         {"abba", "abxba"},
         "",
         {}},
        {"no recursion",
         "client_script '**/*.lua'\n",
         {"sub/x.lua", "y.lua"},
         true,
         {},
         {},
         "",
         {"Ресурс 'case': шаблон **/*.lua не нашёл ни одного файла"}},
        {"wildcard over a missing folder gives nothing, said once for a shared entry",
         "shared_script 'nope/*.lua'\n",
         {},
         true,
         {},
         {},
         "",
         {"Ресурс 'case': шаблон nope/*.lua не нашёл ни одного файла"}},
        {"parent references are skipped silently",
         "server_script '../other/x.lua'\nserver_script 'in.lua'\nclient_script 'a/../in.lua'\n",
         {"in.lua"},
         true,
         {"in.lua"},
         {},
         "",
         {}},
        {"missing file is logged and left out",
         "server_script 'missing.lua'\nserver_script 'here.lua'\n",
         {"here.lua"},
         true,
         {"here.lua"},
         {},
         "",
         {"Ресурс 'case': нет файла missing.lua"}},
        {"numbers in text form, other values skipped",
         "client_script(5)\nclient_script(1.5)\nclient_script(true)\nclient_script { 'z.lua', false }\n",
         {"5", "1.5", "z.lua"},
         true,
         {},
         {"5", "1.5", "z.lua"},
         "",
         {}},
        {"description keeps the first value",
         "description 'First' 'Second'\n",
         {},
         true,
         {},
         {},
         "First",
         {}},
        {"other keys are collected and ignored",
         "author 'me'\nversion '1.0'\nfiles { 'data.json' }\n",
         {},
         true,
         {},
         {},
         "",
         {}},
        {"a third chained value is an error",
         "client_script 'a' 'b' 'c'\n",
         {},
         false,
         {},
         {},
         "",
         {"*Ошибка в манифесте ресурса 'case': fxmanifest.lua:1:"}},
        {"the standard library is out of reach",
         "local f = string.format\n",
         {},
         false,
         {},
         {},
         "",
         {"*Ошибка в манифесте ресурса 'case': fxmanifest.lua:1:"}},
        {"no way out through os or io",
         "os.execute('touch pwned')\n",
         {},
         false,
         {},
         {},
         "",
         {"*Ошибка в манифесте ресурса 'case': fxmanifest.lua:1:"}},
        {"syntax error",
         "client_script 'a.lua\n",
         {},
         false,
         {},
         {},
         "",
         {"*Ошибка в манифесте ресурса 'case': fxmanifest.lua:1:"}},
        {"precompiled chunks are refused",
         std::string("\x1bLua\x54\x00", 6),
         {},
         false,
         {},
         {},
         "",
         {"*Ошибка в манифесте ресурса 'case': "}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
#ifdef _WIN32
        // Windows allows no '*' in a file name, so files that a star in a
        // pattern would have to match literally cannot exist there.
        if (std::any_of(c.files.begin(), c.files.end(),
                        [](const std::string& f) { return f.find('*') != std::string::npos; })) {
            std::cout << "[ SKIPPED  ] " << c.label << ": '*' in a file name\n";
            continue;
        }
#endif
        std::error_code ec;
        // Each row needs an empty folder: files left by the row before would match this row's
        // wildcards or supply a file that should be missing.
        fs::remove_all(root_ / "resources", ec);
        put("resources/case/fxmanifest.lua", c.manifest);
        // Every file holds its own path, so the check on the code further down also proves that
        // the content belongs to the listed path.
        for (const std::string& f : c.files) put("resources/case/" + f, "-- " + f);
        newLines();

        Resource r;
        r.name = "untouched";
        EXPECT_EQ(server_->loadResource("case", r), c.loads);
        Strings lines = newLines();
        // The sizes must agree before the loop below indexes c.log by the position of a line.
        ASSERT_EQ(lines.size(), c.log.size()) << (lines.empty() ? "" : lines[0]);
        for (size_t i = 0; i < lines.size(); ++i) {
            // The star is only a marker of the table and is cut off before comparing. Such rows
            // pin the start of the message and leave Lua's wording open.
            if (c.log[i][0] == '*')
                EXPECT_EQ(lines[i].rfind(c.log[i].substr(1), 0), 0u) << lines[i];
            else
                EXPECT_EQ(lines[i], c.log[i]);
        }
        // A failed load must leave the output as it was; the remaining checks make sense only for
        // a filled record.
        if (!c.loads) {
            EXPECT_EQ(r.name, "untouched");
            continue;
        }
        EXPECT_EQ(r.name, "case");
        EXPECT_EQ(r.dir, joinPath("resources", "case"));
        EXPECT_EQ(paths(r.serverFiles), c.server);
        EXPECT_EQ(paths(r.clientFiles), c.client);
        EXPECT_EQ(r.description, c.description);
        for (const ResourceFile& f : r.clientFiles) {
            // The manifest can be matched by its own *.lua pattern, and its content is the row's
            // manifest text rather than the path line written for the other files.
            if (f.path != "fxmanifest.lua") {
                EXPECT_EQ(f.code, "-- " + f.path);
            }
        }
    }
    EXPECT_FALSE(fs::exists(root_ / "resources" / "case" / "pwned"));
    // Only the resources folder is wiped between rows, so a file that the os.execute row made here
    // would still exist after the loop.
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(ResourceFixture, FilesAreReadWholeAndSharedOnesTwice) {
    // The explicit length keeps the zero byte in. The \r\n pair would reveal a read in text mode
    // on Windows, which turns it into a single \n.
    std::string binary("a\0b\r\n\xff", 6);
    put("resources/bin/fxmanifest.lua",
        "shared_script 'data.bin'\nclient_script 'empty.lua'\nclient_script 'data.bin'\n");
    put("resources/bin/data.bin", binary);
    put("resources/bin/empty.lua", "");
    Resource r;
    ASSERT_TRUE(server_->loadResource("bin", r));
    ASSERT_EQ(paths(r.serverFiles), (Strings{"data.bin"}));
    // A file named by both a shared and a client entry appears twice: the shared entry comes
    // first, then the client entries in order, and nothing is merged.
    ASSERT_EQ(paths(r.clientFiles), (Strings{"data.bin", "empty.lua", "data.bin"}));
    EXPECT_EQ(r.serverFiles[0].code, binary);
    EXPECT_EQ(r.clientFiles[0].code, binary);
    EXPECT_EQ(r.clientFiles[1].code, "");
    EXPECT_EQ(r.clientFiles[2].code, binary);
}

TEST_F(ResourceFixture, ByteOrderMarkIsDroppedWithOneWarningPerFile) {
    const std::string bom = "\xEF\xBB\xBF";
    put("resources/bom/fxmanifest.lua",
        "shared_script 'shared.lua'\nserver_script 'sv.lua'\nclient_script 'cl.lua'\n");
    put("resources/bom/shared.lua", bom + "Shared = 1\n");
    put("resources/bom/sv.lua", bom + "print('без метки', Shared)\n");
    // Here the mark stands after the comment dashes. Only one at the very start of a file is
    // dropped, so this file must stay unchanged and cause no warning.
    put("resources/bom/cl.lua", "-- " + bom + " inside stays\n");
    newLines();
    ASSERT_TRUE(server_->startResource("bom", now_));
    const Strings lines = newLines();
    ASSERT_GE(lines.size(), 3u);
    // shared.lua goes into both the server and the client list but is reported once, which is why
    // the second line is already about sv.lua.
    EXPECT_EQ(lines[0], "Ресурс 'bom': файл shared.lua начинается с метки порядка байтов (BOM), загружен без неё");
    EXPECT_EQ(lines[1], "Ресурс 'bom': файл sv.lua начинается с метки порядка байтов (BOM), загружен без неё");
    // The script ran: the mark no longer breaks its first line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "без метки  1"), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("ошибка") != std::string::npos; }),
              0);
    // A started resource is appended, so the last record is the one just started. Both lists hold
    // the shared text without its mark.
    const Resource& r = server_->resources.back();
    EXPECT_EQ(r.serverFiles[0].code, "Shared = 1\n");
    EXPECT_EQ(r.clientFiles[0].code, "Shared = 1\n");
    EXPECT_EQ(r.clientFiles[1].code, "-- " + bom + " inside stays\n");
}

// ---------------------------------------------------------------------------
// Transfer

TEST_F(ResourceFixture, TransferCutsLargeFilesIntoFragments) {
    Player& p = addPlayer(1);
    Resource res;
    res.name = "abcd";
    // One file needs cutting, one fits into a message and one is empty; the empty one must still
    // be announced to the client.
    res.clientFiles = {{"f1.lua", std::string(2500, 'x')},
                       {"f2.lua", std::string(10, 'y')},
                       {"f3.lua", std::string()}};
    server_->sendResource(&p, res);

    const auto& q = p.conn.reliableQueue;
    ASSERT_EQ(q.size(), 6u);
    // A string takes 2 length bytes plus its characters, so the payload is 6 for abcd, 8 for
    // f1.lua and 2500 of content: 2514 bytes. It is cut into 1000, 1000 and 514, and each piece
    // gets a 5-byte header, giving 1005, 1005 and 519.
    const size_t fragmentSizes[] = {1005, 1005, 519};
    std::string joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(q[i].id, MsgId::Fragment);
        ASSERT_EQ(q[i].data.size(), fragmentSizes[i]);
        ByteReader r(q[i].data.data(), q[i].data.size());
        EXPECT_EQ(r.u8(), MsgId::ResourceFileData);
        // Each piece repeats the id of the inner message and the total payload size, not the size
        // of the piece.
        EXPECT_EQ(r.u32(), 2514u);
        joined += str(r.current(), r.remaining());
    }
    // The header appears once in the joined payload, not once per piece, so the names can be read
    // only after the pieces are put together in queue order.
    ByteReader whole(reinterpret_cast<const uint8_t*>(joined.data()), joined.size());
    EXPECT_EQ(whole.str(), "abcd");
    EXPECT_EQ(whole.str(), "f1.lua");
    // The content has no length of its own; it is whatever remains after the two strings.
    EXPECT_EQ(str(whole.current(), whole.remaining()), std::string(2500, 'x'));

    EXPECT_EQ(q[3].id, MsgId::ResourceFileData);
    // 6 bytes of resource name, 8 of path and 10 of content.
    EXPECT_EQ(q[3].data.size(), 24u);
    ByteReader r3(q[3].data.data(), q[3].data.size());
    EXPECT_EQ(r3.str(), "abcd");
    EXPECT_EQ(r3.str(), "f2.lua");
    EXPECT_EQ(str(r3.current(), r3.remaining()), std::string(10, 'y'));

    EXPECT_EQ(q[4].id, MsgId::ResourceFileData);
    // Just the two strings, 6 + 8 bytes: an empty file is a message without content.
    EXPECT_EQ(q[4].data.size(), 14u);

    EXPECT_EQ(q[5].id, MsgId::ResourceStart);
    ByteReader r5(q[5].data.data(), q[5].data.size());
    EXPECT_EQ(r5.str(), "abcd");
    EXPECT_EQ(r5.remaining(), 0u);
    // Sequence numbers follow the order of queueing.
    for (size_t i = 1; i < q.size(); ++i) EXPECT_EQ(q[i].seq, q[i - 1].seq + 1);
}

TEST_F(ResourceFixture, TransferSplitsAtExactlyOneThousandBytes) {
    // Name "n" (3 bytes as a string) and path "p" (3 bytes): content makes up the rest.
    struct Case {
        size_t payload;
        std::vector<size_t> pieceSizes;  // empty: one whole message 18
    };
    // A payload of 1000 bytes still travels whole. With 1001 the second piece carries 1 byte
    // behind its 5-byte header, hence 6. At 2000 the cut comes out even, and no empty third piece
    // may follow.
    const std::vector<Case> cases = {
        {6, {}}, {999, {}}, {1000, {}}, {1001, {1005, 6}}, {2000, {1005, 1005}}, {2001, {1005, 1005, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        Player& p = addPlayer(1);
        // Every row uses player id 1, so whatever an earlier row queued has to go before the
        // messages are counted.
        p.conn.reliableQueue.clear();
        Resource res;
        res.name = "n";
        // The 6 bytes taken off are the two strings n and p at 3 bytes each, so the whole payload
        // comes to exactly c.payload.
        res.clientFiles = {{"p", std::string(c.payload - 6, 'z')}};
        server_->sendResource(&p, res);
        const auto& q = p.conn.reliableQueue;
        if (c.pieceSizes.empty()) {
            ASSERT_EQ(q.size(), 2u);
            EXPECT_EQ(q[0].id, MsgId::ResourceFileData);
            EXPECT_EQ(q[0].data.size(), c.payload);
        } else {
            // The extra message is the ResourceStart that closes the transfer.
            ASSERT_EQ(q.size(), c.pieceSizes.size() + 1);
            for (size_t i = 0; i < c.pieceSizes.size(); ++i) {
                EXPECT_EQ(q[i].id, MsgId::Fragment);
                EXPECT_EQ(q[i].data.size(), c.pieceSizes[i]);
                ByteReader r(q[i].data.data(), q[i].data.size());
                EXPECT_EQ(r.u8(), MsgId::ResourceFileData);
                EXPECT_EQ(r.u32(), c.payload);
            }
        }
        EXPECT_EQ(q.back().id, MsgId::ResourceStart);
    }
}

TEST_F(ResourceFixture, TransferToEveryoneAndLoneStartWithoutFiles) {
    Player& a = addPlayer(2);
    Player& b = addPlayer(7);
    Resource res;
    res.name = "solo";
    // A null player addresses everyone. sendResource queues the start message even without client
    // files, so keeping quiet about server-only resources is up to startResource.
    server_->sendResource(nullptr, res);
    for (Player* p : {&a, &b}) {
        ASSERT_EQ(p->conn.reliableQueue.size(), 1u);
        EXPECT_EQ(p->conn.reliableQueue[0].id, MsgId::ResourceStart);
        EXPECT_EQ(leadingName(p->conn.reliableQueue[0]), "solo");
    }
}

// ---------------------------------------------------------------------------
// Start, stop, restart

// What one player's queue holds, as "id:name" per message (fragments as "1").
Strings seen(Player& p) {
    Strings out;
    for (const auto& m : p.conn.reliableQueue) {
        // A fragment starts with an id byte and a size, so reading a name from it would give
        // nonsense.
        if (m.id == MsgId::Fragment)
            out.push_back("1");
        else if (m.id == MsgId::ResourceFileData || m.id == MsgId::ResourceStart ||
                 m.id == MsgId::ResourceStop)
            out.push_back(std::to_string(m.id) + ":" + leadingName(m));
        else
            out.push_back(std::to_string(m.id));
    }
    // Reading also empties the queue, so each call returns only what was queued since the call
    // before. Take the result once per step and player.
    p.conn.reliableQueue.clear();
    return out;
}

TEST_F(ResourceFixture, ClientScriptSyntaxErrorIsLoggedAndTheFileStillSent) {
    put("resources/cl/fxmanifest.lua",
        "client_script 'good.lua'\nclient_script 'bad.lua'\nclient_script 'data.json'\n");
    put("resources/cl/good.lua", "local x = 1\n");
    put("resources/cl/bad.lua", "local x = 1\nif x then\n");
    put("resources/cl/data.json", "{\"not\": lua}");
    Player& p = addPlayer(1);
    newLines();
    ASSERT_TRUE(server_->startResource("cl", now_));
    const Strings lines = newLines();
    // One line for bad.lua and one for the start. data.json is not valid Lua either but must not
    // be reported.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Ресурс 'cl': ошибка в клиентском скрипте (файл всё равно отправлен игрокам): "
                             "cl/bad.lua:3:",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "Запуск ресурса cl (0 серверных, 3 клиентских скриптов)");
    // All three files go out, the broken one included, and the start message follows. Here 18 is
    // file data, 19 start and 20 stop.
    EXPECT_EQ(seen(p), (Strings{"18:cl", "18:cl", "18:cl", "19:cl"}));
}

TEST_F(ResourceFixture, StartSendsFilesRestartStopsFirstAndMovesToEnd) {
    put("resources/one/fxmanifest.lua", "server_script 'sv.lua'\nclient_script 'cl.lua'\n");
    put("resources/one/sv.lua", "-- server");
    put("resources/one/cl.lua", "-- client");
    put("resources/two/fxmanifest.lua", "server_script 'sv.lua'\n");
    put("resources/two/sv.lua", "-- server");
    Player& p1 = addPlayer(1);
    Player& p2 = addPlayer(2);
    newLines();

    ASSERT_TRUE(server_->startResource("one", now_));
    EXPECT_EQ(newLines(), Strings{"Запуск ресурса one (1 серверных, 1 клиентских скриптов)"});
    for (Player* p : {&p1, &p2}) EXPECT_EQ(seen(*p), (Strings{"18:one", "19:one"}));

    // Without client files nobody is told anything.
    ASSERT_TRUE(server_->startResource("two", now_));
    EXPECT_EQ(newLines(), Strings{"Запуск ресурса two (1 серверных, 0 клиентских скриптов)"});
    // Only p1 is drained here. A message wrongly sent to p2 would stay in its queue and break the
    // exact list compared after the restart.
    EXPECT_TRUE(seen(p1).empty());
    EXPECT_EQ(server_->resourceNames(), (Strings{"one", "two"}));

    // Restart picks up the edited file and lands at the end.
    put("resources/one/cl.lua", "-- client v2");
    ASSERT_TRUE(server_->startResource("one", now_));
    // The stop inside a restart leaves no log line of its own; a plain stop does, as checked
    // further down.
    EXPECT_EQ(newLines(), Strings{"Запуск ресурса one (1 серверных, 1 клиентских скриптов)"});
    // The stop message has to come first, so that clients drop the old instance before the new
    // files arrive.
    for (Player* p : {&p1, &p2}) EXPECT_EQ(seen(*p), (Strings{"20:one", "18:one", "19:one"}));
    EXPECT_EQ(server_->resourceNames(), (Strings{"two", "one"}));
    EXPECT_EQ(server_->resources.back().clientFiles[0].code, "-- client v2");

    // Stop: one message to everybody, record gone.
    ASSERT_TRUE(server_->stopResource("two", now_));
    EXPECT_EQ(newLines(), Strings{"Ресурс two остановлен"});
    // Stopping is announced even for a resource without client files, whose start was not.
    for (Player* p : {&p1, &p2}) EXPECT_EQ(seen(*p), (Strings{"20:two"}));
    EXPECT_EQ(server_->resourceNames(), (Strings{"one"}));
    // An empty string stands for a resource that is not started. Names are compared with case, so
    // ONE is unknown as well.
    EXPECT_EQ(server_->resourceDir("two"), "");
    EXPECT_EQ(server_->resourceDir("one"), joinPath("resources", "one"));
    EXPECT_EQ(server_->resourceDir("ONE"), "");
}

TEST_F(ResourceFixture, JoiningPlayerGetsResourcesInStartOrder) {
    put("resources/a/fxmanifest.lua", "client_script 'x.lua'\n");
    put("resources/a/x.lua", "x");
    put("resources/b/fxmanifest.lua", "server_script 'x.lua'\n");
    put("resources/b/x.lua", "x");
    ASSERT_TRUE(server_->startResource("a", now_));
    ASSERT_TRUE(server_->startResource("b", now_));
    ASSERT_TRUE(server_->startResource("a", now_));  // restart: now last
    Player& p = addPlayer(3);
    // Sends the list in its stored order, as for somebody who joins after the resources were
    // started.
    for (const Resource& r : server_->resources) server_->sendResource(&p, r);
    // The restart moved a behind b. The resource b has no client files, yet a direct sendResource
    // still announces its start.
    EXPECT_EQ(seen(p), (Strings{"19:b", "18:a", "19:a"}));
}

TEST_F(ResourceFixture, StopDeletesOwnedVehiclesRestartKeepsThem) {
    put("resources/cars/fxmanifest.lua", "server_script 'sv.lua'\n");
    put("resources/cars/sv.lua", "");
    put("resources/other/fxmanifest.lua", "server_script 'sv.lua'\n");
    put("resources/other/sv.lua", "");
    ASSERT_TRUE(server_->startResource("cars", now_));
    ASSERT_TRUE(server_->startResource("other", now_));
    Player& p = addPlayer(1);
    // Vehicles 4 and 12 belong to cars, and 9 to another running resource that must keep it.
    for (uint16_t id : {4, 9, 12}) {
        Vehicle v;
        v.id = id;
        v.owner = id == 9 ? "other" : "cars";
        server_->vehicles[id] = v;
    }
    // The vehicles were put in by hand, so the counter is moved past the highest id, 12, to keep
    // the state consistent.
    server_->nextVehicleId = 13;

    ASSERT_TRUE(server_->startResource("cars", now_));
    EXPECT_EQ(server_->vehicles.size(), 3u);
    // Besides the kept vehicles, no removal may reach the players. Without client files the
    // restart shows up as a stop notice alone.
    EXPECT_EQ(seen(p), (Strings{"20:cars"}));

    newLines();
    ASSERT_TRUE(server_->stopResource("cars", now_));
    EXPECT_EQ(server_->vehicles.size(), 1u);
    EXPECT_EQ(server_->vehicles.count(9), 1u);
    // Removals follow the stop notice, in ascending id order.
    const auto& q = p.conn.reliableQueue;
    // One stop notice and two removals; vehicle 9 must not be announced.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].id, MsgId::ResourceStop);
    EXPECT_EQ(q[1].id, MsgId::VehicleRemoved);
    EXPECT_EQ(q[2].id, MsgId::VehicleRemoved);
    ByteReader r1(q[1].data.data(), q[1].data.size());
    ByteReader r2(q[2].data.data(), q[2].data.size());
    EXPECT_EQ(r1.u16(), 4u);
    EXPECT_EQ(r2.u16(), 12u);
    Strings lines = newLines();
    ASSERT_FALSE(lines.empty());
    // Only the last line is fixed here, so other lines may come before it.
    EXPECT_EQ(lines.back(), "Ресурс cars остановлен");
}

TEST_F(ResourceFixture, StopOfResourceNotStartedFails) {
    put("resources/idle/fxmanifest.lua", "");
    Player& p = addPlayer(1);
    newLines();
    // The folder exists on disk, but stopping goes by the list of started resources. The message
    // is therefore the same as for ghost, which has no folder at all.
    EXPECT_FALSE(server_->stopResource("idle", now_));
    EXPECT_FALSE(server_->stopResource("ghost", now_));
    EXPECT_EQ(newLines(), (Strings{"Ресурс idle не запущен", "Ресурс ghost не запущен"}));
    EXPECT_TRUE(p.conn.reliableQueue.empty());
}

TEST_F(ResourceFixture, BrokenManifestOnRestartKeepsRunningInstance) {
    put("resources/keep/fxmanifest.lua", "client_script 'cl.lua'\n");
    put("resources/keep/cl.lua", "v1");
    ASSERT_TRUE(server_->startResource("keep", now_));
    Player& p = addPlayer(1);
    // Both files change: the manifest becomes invalid through a third chained value, and the
    // script text shows which version the running record holds.
    put("resources/keep/fxmanifest.lua", "client_script 'cl.lua' 'a' 'b'\n");
    put("resources/keep/cl.lua", "v2");
    // Drops the lines of the first start, among them the complaint that v1 is not valid Lua.
    newLines();

    // The new version is loaded before the old one is stopped. With the opposite order a typing
    // mistake in a manifest would take down a running resource.
    EXPECT_FALSE(server_->startResource("keep", now_));
    Strings lines = newLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Ошибка в манифесте ресурса 'keep': fxmanifest.lua:1:", 0), 0u);
    // Not even a stop notice may go out, as players would lose a resource that is still running on
    // the server.
    EXPECT_TRUE(p.conn.reliableQueue.empty());
    ASSERT_EQ(server_->resources.size(), 1u);
    EXPECT_EQ(server_->resources[0].clientFiles[0].code, "v1");

    // The space makes the name invalid; this kind of failure must not disturb the running list
    // either.
    EXPECT_FALSE(server_->startResource("no such", now_));
    EXPECT_EQ(server_->resourceNames(), Strings{"keep"});
}

// Stop handlers run while the record is still listed and may start other
// resources; the list can grow (and move) under the running stop.
TEST_F(ResourceFixture, StopHandlerStartingAnotherResourceIsSafe) {
    put("resources/a/fxmanifest.lua", "server_script 'sv.lua'\nclient_script 'cl.lua'\n");
    // The handler acts only on the stop of a itself. It starts b from within the server call that
    // is still busy stopping a.
    put("resources/a/sv.lua",
        "AddEventHandler('onResourceStop', function(n)\n"
        "  if n == 'a' then StartResource('b') end\n"
        "end)\n");
    put("resources/a/cl.lua", "-- a");
    put("resources/b/fxmanifest.lua", "client_script 'cl.lua'\n");
    put("resources/b/cl.lua", "-- b");
    Player& p = addPlayer(1);

    ASSERT_TRUE(server_->startResource("a", now_));
    // Asks for a list without spare room, so that adding b inside the handler is likely to move
    // the records. A stop that kept a pointer or reference to a's record across the handler would
    // then read freed memory.
    server_->resources.shrink_to_fit();
    seen(p);
    newLines();
    // Restart of a: its stop handler starts b first.
    ASSERT_TRUE(server_->startResource("a", now_));
    EXPECT_EQ(server_->resourceNames(), (Strings{"b", "a"}));
    // The handler runs before the stop notice of a is queued, so b's whole transfer comes first.
    // After it come the stop of a and the files and start of its new instance.
    EXPECT_EQ(seen(p), (Strings{"18:b", "19:b", "20:a", "18:a", "19:a"}));
    EXPECT_EQ(newLines(), (Strings{"Запуск ресурса b (0 серверных, 1 клиентских скриптов)",
                                   "Запуск ресурса a (1 серверных, 1 клиентских скриптов)"}));

    // The list is now b, a. Restarting b from the handler takes it out and appends it again, so a
    // moves from position 1 to 0 while it is being stopped. An index remembered from before the
    // handler would now point at b.
    server_->resources.shrink_to_fit();
    // Stop of a: b restarts inside the handler and stays.
    ASSERT_TRUE(server_->stopResource("a", now_));
    EXPECT_EQ(server_->resourceNames(), (Strings{"b"}));
    // The first three messages are the restart of b inside the handler; the stop notice of a is
    // queued only after the handler has returned.
    EXPECT_EQ(seen(p), (Strings{"20:b", "18:b", "19:b", "20:a"}));
    EXPECT_EQ(newLines(), (Strings{"Запуск ресурса b (0 серверных, 1 клиентских скриптов)",
                                   "Ресурс a остановлен"}));
}

}  // namespace
}  // namespace vyr::unit
