// The database seen from outside: the real server killed with SIGKILL in the
// middle of a stream of inserts keeps every insert a script was told was
// done. Runs on SQLite and, when VYR_TEST_PG_URL names a server, on
// PostgreSQL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "harness.h"
#include "scenario.h"
#include "test_client.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace vyr::e2e {
namespace {

namespace fs = std::filesystem;

const char* postgresUrl() {
    const char* url = std::getenv("VYR_TEST_PG_URL");
    return url && *url ? url : nullptr;
}

// Eight threads insert numbered rows as fast as the database takes them and
// log each number once its insert has returned.
const char* kWriter = R"(
DB.execute('CREATE TABLE IF NOT EXISTS TABLE_NAME (n INTEGER PRIMARY KEY)')
for t = 0, 7 do
    CreateThread(function()
        for i = 1, 100000 do
            local n = t * 1000000 + i
            DB.execute('INSERT INTO TABLE_NAME (n) VALUES (?)', n)
            print('ack ' .. n)
        end
    end)
end
)";

// Reads acks.txt (one number a line) and reports how many of those rows
// are missing from the table.
const char* kChecker = R"(
local text = LoadResourceFile('check', 'acks.txt') or ''
local present = {}
for _, row in ipairs(DB.query('SELECT n FROM TABLE_NAME')) do present[row.n] = true end
local acked, missing = 0, 0
for n in text:gmatch('%d+') do
    acked = acked + 1
    if not present[math.tointeger(tonumber(n))] then missing = missing + 1 end
end
if DROP then DB.execute('DROP TABLE TABLE_NAME') end
print(('checked: %d acknowledged, %d missing'):format(acked, missing))
)";

std::string withTable(std::string code, const std::string& table, bool drop) {
    for (size_t at; (at = code.find("TABLE_NAME")) != std::string::npos;) code.replace(at, 10, table);
    return (drop ? "DROP = true\n" : "DROP = false\n") + code;
}

class DatabaseCrash : public ::testing::TestWithParam<bool> {};

TEST_P(DatabaseCrash, KillDuringAcknowledgedInsertsLosesNoneOfThem) {
    const bool postgres = GetParam();
    if (postgres && !postgresUrl())
        GTEST_SKIP() << "no PostgreSQL: set VYR_TEST_PG_URL, or run under scripts/with-postgres.sh";
    if (emulatedServer()) GTEST_SKIP() << "SIGKILL of the emulator is not a crash of the server";
    // Three crashes at different depths of the stream.
    const size_t killAfter[] = {25, 200, 600};
    int run = 0;
    for (size_t wanted : killAfter) {
        SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(wanted) + " acks");
        const std::string table = "crash_" + std::to_string(::getpid()) + "_" + std::to_string(run++);
        ServerProcess writer;
        std::string database;
        if (postgres) database = postgresUrl();
        const std::string config =
            quietConfig("resources = writer\n" + (postgres ? "database = " + database + "\n" : std::string()));
        ASSERT_TRUE(writer.start(config, {{"writer/fxmanifest.lua", "server_script 'main.lua'\n"},
                                          {"writer/main.lua", withTable(kWriter, table, false)}}));
        test::waitUntil([&] { return writer.countLog("ack ") >= wanted; }, Millis(30000), Millis(2));
        writer.crash();
        ASSERT_GE(writer.countLog("ack "), wanted) << "the stream was too slow";

        // A line the kill cut short is no acknowledgement.
        std::string log = writer.log();
        log.erase(log.rfind('\n') + 1);
        std::ostringstream acks;
        std::istringstream lines(log);
        size_t acked = 0;
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("ack ");
            if (at == std::string::npos) continue;
            acks << line.substr(at + 4) << "\n";
            ++acked;
        }
        // A second server on the same database counts what is there.
        if (!postgres) database = (fs::path(writer.folder()) / "server.db").string();
        ServerProcess checker;
        ASSERT_TRUE(checker.start(quietConfig("resources = check\ndatabase = " + database + "\n"),
                                  {{"check/fxmanifest.lua", "server_script 'main.lua'\n"},
                                   {"check/main.lua", withTable(kChecker, table, postgres)},
                                   {"check/acks.txt", acks.str()}}));
        ASSERT_TRUE(checker.waitForLog("checked: ", Millis(20000)));
        EXPECT_EQ(checker.countLog("checked: " + std::to_string(acked) + " acknowledged, 0 missing"), 1u)
            << checker.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseCrash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PostgreSQL" : "SQLite");
                         });

// Two servers that start at once on one database each run DB.migrate over
// the same steps; every step runs exactly once between them (a step run
// twice would fail: the table exists, the key is taken).
const char* kMigrator = R"(
CreateThread(function()
    while os.time() < START_AT do Wait(5) end
    local steps = { 'CREATE TABLE TABLE_NAME (n BIGINT PRIMARY KEY)' }
    for i = 1, 20 do steps[#steps + 1] = 'INSERT INTO TABLE_NAME (n) VALUES (' .. i .. ')' end
    local ok, n = pcall(DB.migrate, steps)
    print(ok and ('migrated ' .. n) or ('migrate failed: ' .. tostring(n)))
    local rows = DB.query('SELECT COUNT(*) AS c FROM TABLE_NAME')
    print('rows ' .. rows[1].c)
end)
)";

class DatabaseMigrate : public ::testing::TestWithParam<bool> {};

TEST_P(DatabaseMigrate, TwoServersStartingAtOnceRunEachStepOnce) {
    const bool postgres = GetParam();
    if (postgres && !postgresUrl())
        GTEST_SKIP() << "no PostgreSQL: set VYR_TEST_PG_URL, or run under scripts/with-postgres.sh";
    const std::string table = "migrated_" + std::to_string(::getpid());
    // A resource name of this run alone: the record table is shared on the server.
    const std::string resource = "mig" + std::to_string(::getpid());
    test::TempFolder shared;
    const std::string database = postgres ? postgresUrl() : shared.file("shared.db");
    std::string code = withTable(kMigrator, table, false);
    const long startAt = static_cast<long>(std::time(nullptr)) + 4;
    code = "START_AT = " + std::to_string(startAt) + "\n" + code;
    ServerProcess a, b;
    const std::string config = quietConfig("resources = " + resource + "\ndatabase = " + database + "\n");
    const std::map<std::string, std::string> files = {{resource + "/fxmanifest.lua", "server_script 'main.lua'\n"},
                                                      {resource + "/main.lua", code}};
    ASSERT_TRUE(a.start(config, files));
    ASSERT_TRUE(b.start(config, files));
    ASSERT_TRUE(a.waitForLog("rows ", Millis(30000))) << a.log();
    ASSERT_TRUE(b.waitForLog("rows ", Millis(30000))) << b.log();
    EXPECT_EQ(a.countLog("migrate failed"), 0u) << a.log();
    EXPECT_EQ(b.countLog("migrate failed"), 0u) << b.log();
    EXPECT_EQ(a.countLog("rows 20"), 1u) << a.log();
    EXPECT_EQ(b.countLog("rows 20"), 1u) << b.log();
    // Between them, each of the 21 steps once.
    size_t total = 0;
    for (ServerProcess* s : {&a, &b}) {
        const std::string log = s->log();
        const size_t at = log.find("migrated ");
        ASSERT_NE(at, std::string::npos) << log;
        total += std::stoul(log.substr(at + 9));
    }
    EXPECT_EQ(total, 21u);
    if (postgres) {
        ServerProcess cleaner;
        ASSERT_TRUE(cleaner.start(quietConfig("resources = clean\ndatabase = " + database + "\n"),
                                  {{"clean/fxmanifest.lua", "server_script 'main.lua'\n"},
                                   {"clean/main.lua", "DB.execute('DROP TABLE " + table +
                                                          "') DB.execute('DELETE FROM vyr_migrations WHERE "
                                                          "resource = ?', '" + resource + "') print('cleaned')"}}));
        EXPECT_TRUE(cleaner.waitForLog("cleaned", Millis(20000))) << cleaner.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseMigrate, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PostgreSQL" : "SQLite");
                         });

// bans_store = database: a ban made on one server refuses the address on
// another server of the same database within seconds, and `bans` and
// `unban` there see it.
class SharedBans : public ::testing::TestWithParam<bool> {};

TEST_P(SharedBans, ABanOnOneServerRefusesTheAddressOnTheOther) {
    const bool postgres = GetParam();
    if (postgres && !postgresUrl())
        GTEST_SKIP() << "no PostgreSQL: set VYR_TEST_PG_URL, or run under scripts/with-postgres.sh";
    test::TempFolder shared;
    const std::string database = postgres ? postgresUrl() : shared.file("shared.db");
    const std::string config = quietConfig("bans_store = database\ndatabase = " + database + "\n");
    ServerProcess a, b;
    ASSERT_TRUE(a.start(config));
    ASSERT_TRUE(b.start(config));
    // An address of this run alone: the table is shared on the server.
    const std::string ip = "127.0.9." + std::to_string(::getpid() % 200 + 20);
    {
        TestClient before(ip);
        ASSERT_TRUE(before.connect(b.port(), "Before", 11).accepted());
        before.disconnect();
    }
    ASSERT_TRUE(a.typeLine("banip " + ip + " 0 общий бан"));
    ASSERT_TRUE(a.waitForLog("Бан " + ip, Millis(5000))) << a.log();
    // Within a few seconds the other server refuses it too.
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        TestClient client(ip);
        const ConnectResult r = client.connect(b.port(), "Banned", 12, Millis(1000));
        refused = r.denied();
        if (r.accepted()) client.disconnect();
        if (!refused) test::waitUntil([] { return false; }, Millis(200), Millis(200));
    }
    EXPECT_TRUE(refused) << b.log();
    const size_t mark = b.log().size();
    ASSERT_TRUE(b.typeLine("bans"));
    EXPECT_TRUE(b.waitForLog(ip, Millis(5000), mark)) << b.log();
    // Lifted on the other server: the first one admits the address again.
    ASSERT_TRUE(b.typeLine("unban " + ip));
    EXPECT_TRUE(b.waitForLog("Бан снят: " + ip, Millis(5000), mark)) << b.log();
    bool admitted = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!admitted && std::chrono::steady_clock::now() < until) {
        TestClient client(ip);
        admitted = client.connect(a.port(), "Again", 13, Millis(1000)).accepted();
        if (admitted) client.disconnect();
        else test::waitUntil([] { return false; }, Millis(200), Millis(200));
    }
    EXPECT_TRUE(admitted) << a.log();
}

INSTANTIATE_TEST_SUITE_P(Backends, SharedBans, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PostgreSQL" : "SQLite");
                         });

}  // namespace
}  // namespace vyr::e2e
