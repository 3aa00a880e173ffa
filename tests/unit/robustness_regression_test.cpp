// Faults found by fuzzing and hostile-input runs, each pinned by the input
// that showed it.
#include <gtest/gtest.h>

#include <string>

#include "util/config.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

TEST(ConfigByteOrderMark, OnlyTheWholeMarkIsRemovedFromTheFirstLine) {
    struct Row {
        const char* what;
        std::string file;
        std::string key;
        std::string value;
    };
    const Row rows[] = {
        {"byte-order mark", "\xEF\xBB\xBFname = A\n", "name", "A"},
        // U+FF01 (full-width "!") begins with 0xEF as well; it is part of the key.
        {"key beginning with U+FF01", "\xEF\xBC\x81key = B\n", "\xEF\xBC\x81key", "B"},
        {"lone 0xEF before the key", "\xEFname = C\n", "\xEFname", "C"},
        {"mark on a later line stays", "a = 1\n\xEF\xBB\xBFname = D\n", "\xEF\xBB\xBFname", "D"},
    };
    for (const Row& row : rows) {
        TempFolder dir;
        writeBytes(dir.file("server.cfg"), row.file);
        Config c;
        ASSERT_TRUE(c.load(dir.file("server.cfg"))) << row.what;
        EXPECT_EQ(c.get(row.key, "<missing>"), row.value) << row.what;
    }
}

}  // namespace
}  // namespace vyr::unit
