#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/settings.h"
#include "util/config.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

std::string sourceFile(const std::string& relative) { return readBytes(std::string(VYR_SOURCE_DIR) + "/" + relative); }

// Whether some line of `text`, blanks and a leading "#" aside, starts with `start`.
bool hasLineStarting(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t i = line.find_first_not_of(" \t#");
        if (i != std::string::npos && line.compare(i, start.size(), start) == 0) return true;
    }
    return false;
}

// An operator finds every key where they look: the README's table, the
// example folder's server.cfg (set or shown commented out) and the
// operator guide's table.
TEST(ServerSettings, EveryKeyIsDocumentedWhereOperatorsLook) {
    const std::string readme = sourceFile("README.md");
    const std::string example = sourceFile("examples/server.cfg");
    const std::string guide = sourceFile("docs/operator-guide.md");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(example.empty());
    ASSERT_FALSE(guide.empty());
    for (const ConfigKey& key : serverConfigKeys()) {
        const std::string row = std::string("| `") + key.name + "` |";
        EXPECT_TRUE(hasLineStarting(readme, row)) << key.name << " is missing from the README table";
        EXPECT_TRUE(hasLineStarting(guide, row)) << key.name << " is missing from the operator guide's table";
        EXPECT_TRUE(hasLineStarting(example, std::string(key.name) + " =")) << key.name << " is missing from examples/server.cfg";
        EXPECT_STRNE(key.help, "") << key.name;
    }
}

// The defaults are declared once, in the table: reading an empty file
// gives what a server that read no file starts with, and each default lies
// in its key's range.
TEST(ServerSettings, TheTablesDefaultsAreTheSettingsOfAnEmptyFile) {
    EXPECT_TRUE(readServerSettings(Config{}) == ServerSettings{});
    for (const ConfigKey& key : serverConfigKeys()) {
        if (!key.ranged() || std::string(key.name) == "rcon_port") continue;
        Config c;
        c.set(key.name, key.fallback);
        EXPECT_TRUE(readConfigKey(c, key).notes.empty()) << key.name << " = " << key.fallback;
    }
}

// Reading and warning go by the same row: the value taken is the one the
// warning names.
TEST(ServerSettings, ValuesAreBroughtIntoTheRangeTheWarningNames) {
    struct Row {
        const char* key;
        const char* value;
        double taken;
    };
    const std::vector<Row> rows = {
        {"event_burst_bytes", "1024", 9437184.0}, {"proof_timeout", "0.1", 1.0}, {"ack_timeout", "1e9", 300.0},
        {"maxplayers", "0", 1.0},                 {"db_max_pending", "x", 1.0}, {"rcon_port", "70000", 65535.0},
    };
    for (const Row& row : rows) {
        Config c;
        c.set(row.key, row.value);
        for (const ConfigKey& key : serverConfigKeys()) {
            if (std::string(key.name) != row.key) continue;
            const ConfigReading r = readConfigKey(c, key);
            EXPECT_DOUBLE_EQ(r.number, row.taken) << row.key;
            ASSERT_FALSE(r.notes.empty()) << row.key;
            EXPECT_NE(r.notes.back().find("вне диапазона"), std::string::npos) << r.notes.back();
        }
    }
    Config c;
    c.set("fragment_budget_mb", "1");
    c.set("rcon_port", "");
    c.set("port", "30300");
    const ServerSettings s = readServerSettings(c);
    EXPECT_EQ(s.limits.fragmentBudgetBytes, size_t{9} << 20);
    EXPECT_EQ(s.rconPort, 30300);  // the game port, when not given
}

}  // namespace
}  // namespace vyr::unit
