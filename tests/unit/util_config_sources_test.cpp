#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "util/command_line.h"
#include "server/settings.h"
#include "util/config_sources.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

// An environment held in a map, so that no test depends on (or changes) the
// process's own.
EnvironmentLookup environmentOf(const std::map<std::string, std::string>& vars) {
    return [vars](const std::string& name, std::string& value) {
        auto it = vars.find(name);
        if (it == vars.end()) return false;
        value = it->second;
        return true;
    };
}

Config withValues(const std::map<std::string, std::string>& values) {
    Config c;
    for (const auto& [key, value] : values) c.set(key, value);
    return c;
}

TEST(ConfigSources, CommandLineBeatsEnvironmentWhichBeatsTheFile) {
    TempFolder dir;
    writeBytes(dir.file("pw"), "s3cret\n");
    Config config = withValues({{"port", "30200"}, {"name", "Файл"}, {"my_setting", "1"}, {"listed", "0"}});
    std::vector<ConfigOverride> overrides;
    std::string error;
    ASSERT_TRUE(gatherOverrides(config,
                                environmentOf({{"VYR_PORT", "30300"},
                                               {"VYR_NAME", "Окружение"},
                                               {"VYR_RCON_PASSWORD_FILE", dir.file("pw")},
                                               {"VYR_MY_SETTING", "2"},
                                               {"VYR_NOT_A_KEY", "x"},
                                               {"VYR_SERVER_CMD", "wine64"}}),
                                {"name=Строка", "port = 30400", "script_only=yes", "name=Последняя"}, overrides, error, serverConfigKeys()))
        << error;
    applyOverrides(config, overrides);
    EXPECT_EQ(config.get("port", ""), "30400");
    EXPECT_EQ(config.get("name", ""), "Последняя");
    EXPECT_EQ(config.get("rcon_password", ""), "s3cret");  // the file's line end is not part of it
    EXPECT_EQ(config.get("my_setting", ""), "2");          // a script's key the file names
    EXPECT_EQ(config.get("script_only", ""), "yes");       // the command line may set any key
    EXPECT_EQ(config.get("listed", ""), "0");
    // Variables that name no key the server or the file knows are not read.
    EXPECT_FALSE(config.values.count("not_a_key"));
    EXPECT_FALSE(config.values.count("server_cmd"));
}

TEST(ConfigSources, RefusesWhatCannotBeTakenWithoutShowingValues) {
    TempFolder dir;
    struct Row {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> sets;
        std::string errorHas;
    };
    const std::vector<Row> rows = {
        {"both forms", {{"VYR_RCON_PASSWORD", "a"}, {"VYR_RCON_PASSWORD_FILE", dir.file("pw")}}, {}, "VYR_RCON_PASSWORD_FILE"},
        {"missing file", {{"VYR_RCON_PASSWORD_FILE", dir.file("absent")}}, {}, "absent"},
        {"folder as file", {{"VYR_RCON_PASSWORD_FILE", dir.path()}}, {}, "VYR_RCON_PASSWORD_FILE"},
        {"set without equals", {}, {"hunter2"}, "--set"},
        {"set with empty key", {}, {"=hunter2"}, "--set"},
    };
    for (const Row& row : rows) {
        std::vector<ConfigOverride> overrides;
        std::string error;
        EXPECT_FALSE(gatherOverrides(Config{}, environmentOf(row.env), row.sets, overrides, error, serverConfigKeys())) << row.what;
        EXPECT_NE(error.find(row.errorHas), std::string::npos) << row.what << ": " << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << row.what;
        EXPECT_TRUE(overrides.empty()) << row.what;
    }
}

TEST(ConfigSources, ValueFileKeepsAllButOneLineEnd) {
    TempFolder dir;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"pw\n", "pw"}, {"pw\r\n", "pw"}, {"pw", "pw"}, {"pw \n\n", "pw \n"}, {"", ""}, {"\xD0\xBF\n", "\xD0\xBF"}};
    for (const auto& [bytes, value] : rows) {
        writeBytes(dir.file("v"), bytes);
        std::vector<ConfigOverride> overrides;
        std::string error;
        ASSERT_TRUE(gatherOverrides(Config{}, environmentOf({{"VYR_RCON_PASSWORD_FILE", dir.file("v")}}), {},
                                    overrides, error, serverConfigKeys()));
        ASSERT_EQ(overrides.size(), 1u);
        EXPECT_EQ(overrides[0].value, value);
        EXPECT_EQ(overrides[0].origin, ConfigOrigin::EnvironmentFile);
    }
}

TEST(ConfigSources, LogLinesNameTheSourceAndHideSecrets) {
    const std::vector<ConfigOverride> overrides = {
        {"rcon_password", "hunter2", ConfigOrigin::EnvironmentFile, "VYR_RCON_PASSWORD_FILE"},
        {"api_token", "hunter2", ConfigOrigin::Environment, "VYR_API_TOKEN"},
        {"Shop_Secret", "hunter2", ConfigOrigin::CommandLine, ""},
        {"database", "postgresql://vyr:hunter2@db.example.net:5432/vyr?sslmode=require", ConfigOrigin::Environment,
         "VYR_DATABASE"},
        {"database", "host=db.example.net password=hunter2 dbname=vyr", ConfigOrigin::CommandLine, ""},
        {"database", "postgresql://db.example.net/vyr?user=vyr&password=hunter2", ConfigOrigin::CommandLine, ""},
        {"port", "30300", ConfigOrigin::Environment, "VYR_PORT"},
    };
    const std::vector<std::string> lines = describeOverrides(overrides);
    ASSERT_EQ(lines.size(), overrides.size());
    for (const std::string& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(lines[0], "Настройка rcon_password взята из файла, названного в окружении (VYR_RCON_PASSWORD_FILE): ***");
    EXPECT_EQ(lines[2], "Настройка Shop_Secret взята из командной строки: ***");
    EXPECT_EQ(lines[3],
              "Настройка database взята из окружения (VYR_DATABASE): "
              "postgresql://vyr:***@db.example.net:5432/vyr?sslmode=require");
    EXPECT_EQ(lines[4], "Настройка database взята из командной строки: host=db.example.net password=*** dbname=vyr");
    EXPECT_EQ(lines[6], "Настройка port взята из окружения (VYR_PORT): 30300");
    // A plain path has nothing to hide.
    EXPECT_EQ(shownValue("database", "data/server.db"), "data/server.db");
    EXPECT_EQ(environmentName("rcon_password"), "VYR_RCON_PASSWORD");
}

TEST(CommandLineOptions, ReadsPathSetsAndVersion) {
    struct Row {
        const char* what;
        std::vector<std::string> args;
        bool ok;
        std::string path;
        std::vector<std::string> sets;
        bool version;
    };
    const std::vector<Row> rows = {
        {"nothing", {}, true, "server.cfg", {}, false},
        {"path only", {"other.cfg"}, true, "other.cfg", {}, false},
        {"sets around the path", {"--set", "a=1", "other.cfg", "--set=b=2"}, true, "other.cfg", {"a=1", "b=2"}, false},
        {"version", {"--version"}, true, "server.cfg", {}, true},
        {"set without text", {"--set"}, false, "", {}, false},
        {"unknown option", {"--verison"}, false, "", {}, false},
        {"two paths", {"a.cfg", "b.cfg"}, false, "", {}, false},
    };
    for (const Row& row : rows) {
        CommandLine line;
        std::string error;
        ASSERT_EQ(parseCommandLine(row.args, line, error), row.ok) << row.what << ": " << error;
        if (!row.ok) {
            EXPECT_FALSE(error.empty()) << row.what;
            continue;
        }
        EXPECT_EQ(line.configPath, row.path) << row.what;
        EXPECT_EQ(line.sets, row.sets) << row.what;
        EXPECT_EQ(line.version, row.version) << row.what;
    }
}

}  // namespace
}  // namespace vyr::unit
