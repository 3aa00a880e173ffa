// The DB global as scripts see it: awaited calls inside threads, callbacks
// outside them, values in and out, transactions, errors, and resources that
// stop while their requests are in flight. Every case runs on SQLite and,
// when a server is available, on PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "db_test_support.h"
#include "script_fixture.h"

namespace vyr::unit {
namespace {

class ScriptDb : public ScriptTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam()) VYR_SKIP_WITHOUT_POSTGRES();
        target = std::make_unique<DbTarget>(GetParam());
        ScriptTest::SetUp();
        // What the server hands its scripts from the configuration.
        settings.database = target->setting();
        host().configure(settings);
        t = target->table("t");
    }

    void TearDown() override {
        // A skipped case never set the fixture up.
        if (!server) return;
        if (target && target->postgres() && host().ready()) {
            startCode("cleanup", "DB.execute('DROP TABLE IF EXISTS " + t + "') print('dropped')");
            pumpUntil("dropped");
        }
        ScriptTest::TearDown();
    }

    // Runs passes (answers, then a tick) until a log line contains `text`, or
    // 20 s have gone by; returns everything scripts logged meanwhile,
    // '|'-joined.
    std::string pumpUntil(const std::string& text) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            server->passWakeup.wait(5);
            host().deliverDbAnswers(now);
            tick();
            for (const std::string& line : newLines()) {
                // The worker's own line when the first statement opens the database.
                if (line.rfind("База данных: ", 0) == 0) continue;
                seen += (seen.empty() ? "" : "|") + line;
            }
            if (seen.find(text) != std::string::npos) return seen;
        }
        ADD_FAILURE() << "not logged within 20 s: " << text << "\nlogged: " << seen;
        return seen;
    }

    // SQL with {t} standing for this test's table and {blob} for the bytes type.
    std::string sql(std::string text) const {
        for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, t);
        for (size_t at; (at = text.find("{blob}")) != std::string::npos;) text.replace(at, 6, target->blobType());
        return text;
    }

    std::unique_ptr<DbTarget> target;
    ScriptSettings settings;  // handed to the host by SetUp
    std::string t;
};

TEST_P(ScriptDb, ValuesOfEveryTypeRoundTripAndIntegersStayIntegers) {
    startCode("types", sql(R"(
        DB.execute('CREATE TABLE {t} (k INTEGER, b BOOLEAN, i BIGINT, r DOUBLE PRECISION, s TEXT, bin {blob})')
        local cases = {
            { 'b', true }, { 'b', false }, { 'i', 0 }, { 'i', math.maxinteger }, { 'i', math.mininteger },
            { 'r', 0.1 }, { 'r', -2.5e300 }, { 'r', 3.0 }, { 's', '' }, { 's', 'привет' },
            { 'bin', 'a\0b\0\0' }, { 'bin', DB.blob('\0\1\2\255') }, { 's', nil },
        }
        local function kind(x) return type(x) == 'number' and math.type(x) or type(x) end
        for k, c in ipairs(cases) do
            local changed = DB.execute('INSERT INTO {t} (k, ' .. c[1] .. ') VALUES (?, ?)', k, c[2])
            assert(changed == 1)
            local rows = DB.query('SELECT ' .. c[1] .. ' AS v FROM {t} WHERE k = ?', k)
            local v, want = rows[1].v, c[2]
            if type(want) == 'userdata' then want = tostring(want) end
            if v ~= want or kind(v) ~= kind(want) then
                print(('case %d: got %s (%s), want %s (%s)'):format(k, tostring(v), kind(v), tostring(want), kind(want)))
            end
        end
        print('checked ' .. #cases)
    )"));
    EXPECT_EQ(pumpUntil("checked"), "checked 13");
}

TEST_P(ScriptDb, InjectionThroughParametersStaysData) {
    startCode("inject", sql(R"(
        DB.execute('CREATE TABLE {t} (name TEXT)')
        local evil = {
            "x'); DROP TABLE {t}; --",
            "' OR '1'='1",
            "?; DELETE FROM {t}",
            '"; SELECT 1; --',
        }
        for _, name in ipairs(evil) do DB.execute('INSERT INTO {t} (name) VALUES (?)', name) end
        local none = DB.query('SELECT name FROM {t} WHERE name = ?', "' OR '1'='1' --")
        local all = DB.query('SELECT name FROM {t} ORDER BY name')
        local same = 0
        for _, row in ipairs(all) do
            for _, name in ipairs(evil) do if row.name == name then same = same + 1 end end
        end
        print(('rows %d, equal %d, matched %d'):format(#all, same, #none))
    )"));
    EXPECT_EQ(pumpUntil("rows"), "rows 4, equal 4, matched 0");
}

TEST_P(ScriptDb, TransactionWithAnErrorLeavesNothingBehind) {
    startCode("tx", sql(R"(
        DB.execute('CREATE TABLE {t} (k INTEGER PRIMARY KEY)')
        local ok, err = pcall(DB.transaction, function(tx)
            tx.execute('INSERT INTO {t} VALUES (1)')
            tx:execute('INSERT INTO {t} VALUES (2)')
            DB.execute('INSERT INTO {t} VALUES (3)') -- the caller's open transaction
            error('boom')
        end)
        print('failed: ' .. tostring(not ok) .. ' ' .. tostring(err):match('boom'))
        local ok2, err2 = pcall(DB.transaction, function(tx)
            tx.execute('INSERT INTO {t} VALUES (4)')
            tx.execute('INSERT INTO {t} VALUES (4)')
        end)
        print('duplicate failed: ' .. tostring(not ok2))
        print('rows after rollback: ' .. #DB.query('SELECT k FROM {t}'))
        local a, b = DB.transaction(function(tx)
            tx.execute('INSERT INTO {t} VALUES (5)')
            return 'kept', #tx.query('SELECT k FROM {t}')
        end)
        print(('committed: %s %d, rows %d'):format(a, b, #DB.query('SELECT k FROM {t}')))
    )"));
    EXPECT_EQ(pumpUntil("committed"),
              "failed: true boom|duplicate failed: true|rows after rollback: 0|committed: kept 1, rows 1");
}

TEST_P(ScriptDb, AQueryErrorIsALuaErrorNamingTheResource) {
    startCode("broken", R"(
        local ok, err = pcall(DB.query, 'SELECT * FROM no_such_table_here')
        print('caught: ' .. tostring(not ok) .. ' ' .. tostring(err:find('no_such_table_here') ~= nil))
        DB.query('SELECT * FROM no_such_table_here')
        print('not reached')
    )");
    const std::string log = pumpUntil("in main chunk");
    EXPECT_NE(log.find("caught: true true"), std::string::npos) << log;
    // The unprotected one ends the thread; the report names the resource,
    // the script line and the database's message.
    EXPECT_NE(log.find("[broken]"), std::string::npos) << log;
    EXPECT_NE(log.find("broken/main.lua:4: DB.query: "), std::string::npos) << log;
    EXPECT_NE(log.find("no_such_table_here"), std::string::npos) << log;
    EXPECT_EQ(log.find("not reached"), std::string::npos) << log;
}

TEST_P(ScriptDb, AWaitForTheDatabaseIsNotChargedAndTheResumedThreadHasAFreshBudget) {
    host().setTimeout(1.0);
    ASSERT_TRUE(host().init(now));
    startCode("waiter", R"(
        local rows = DB.query('SELECT 1 AS v')
        local s = 0
        for i = 1, 200000 do s = s + i end -- the watchdog looks at the clock many times
        print('resumed ' .. rows[1].v)
    )");
    // The answer comes 30 s of server time later: the budget is 1 s.
    now += 30.0;
    const std::string log = pumpUntil("resumed");
    EXPECT_EQ(log, "resumed 1");
    const std::vector<ScriptResourceUsage> rows = host().usage().snapshot(now);
    const auto u = std::find_if(rows.begin(), rows.end(), [](const ScriptResourceUsage& r) { return r.name == "waiter"; });
    ASSERT_NE(u, rows.end());
    EXPECT_LT(u->seconds, 1.0) << "the wait is no time of the resource's";
    EXPECT_EQ(u->calls, 3u) << "the start, its file up to the query, the rest after the answer";
    EXPECT_EQ(u->errors, 0u);
}

TEST_P(ScriptDb, CallbacksServeCodeOutsideThreads) {
    startCode("setup", sql("DB.execute('CREATE TABLE {t} (k INTEGER)') print('created')"));
    pumpUntil("created");
    // eval runs outside any thread.
    EXPECT_EQ(eval(sql("DB.execute('INSERT INTO {t} VALUES (?)', 41, function(n) print('inserted ' .. n) end)")),
              "nil");
    EXPECT_EQ(eval(sql("DB.query('SELECT k + 1 AS k FROM {t}', function(rows) print('read ' .. rows[1].k) end)")),
              "nil");
    const std::string log = pumpUntil("read");
    EXPECT_EQ(log, "inserted 1|read 42");
    // Without a callback there is nothing to hand the answer to.
    EXPECT_EQ(eval("local ok, err = pcall(DB.query, 'SELECT 1') return err"),
              "DB.query вне потока: передайте функцию обратного вызова последним аргументом");
    EXPECT_EQ(eval("local ok, err = pcall(DB.query, 'SELECT ?', {}) return err"),
              "DB.query вне потока: передайте функцию обратного вызова последним аргументом");
}

TEST_P(ScriptDb, BadParametersAndTransactionStatementsAreRefused) {
    startCode("refuse", R"(
        local _, a = pcall(DB.query, 'SELECT ? AS v', {})
        local _, b = pcall(DB.execute, 'BEGIN')
        local _, c = pcall(DB.query, 42)
        print(a) print(b) print(c)
    )");
    const std::string log = pumpUntil("строкой");
    EXPECT_NE(log.find("DB.query: параметр 1: значение типа table нельзя записать в базу данных"), std::string::npos)
        << log;
    EXPECT_NE(log.find("используйте DB.transaction"), std::string::npos) << log;
}

TEST_P(ScriptDb, AResourceStoppedWithRequestsInFlightLeavesNoCrashAndNoHungThread) {
    startCode("setup", sql("DB.execute('CREATE TABLE {t} (k INTEGER)') print('created')"));
    pumpUntil("created");
    startCode("doomed", sql(R"(
        for i = 1, 20 do
            CreateThread(function()
                DB.execute('INSERT INTO {t} VALUES (?)', i)
                print('doomed thread resumed')
            end)
        end
        CreateThread(function()
            DB.transaction(function(tx)
                tx.execute('INSERT INTO {t} VALUES (-1)')
                Wait(60000) -- still open when the resource stops
            end)
        end)
        DB.query('SELECT 1 AS one', function() print('doomed callback ran') end)
    )"));
    stopResource("doomed");
    // A later resource is served: the stopped one's open transaction was
    // rolled back, its statements ran, and no answer went to its threads.
    startCode("after", sql(R"(
        local rows = DB.query('SELECT COUNT(*) AS n FROM {t}')
        local neg = DB.query('SELECT COUNT(*) AS n FROM {t} WHERE k < 0')
        print(('after: %d rows, %d from the transaction'):format(rows[1].n, neg[1].n))
    )"));
    const std::string log = pumpUntil("after:");
    EXPECT_NE(log.find("after: 20 rows, 0 from the transaction"), std::string::npos) << log;
    EXPECT_EQ(log.find("doomed"), std::string::npos) << log;
}

TEST_P(ScriptDb, ACoroutineOfTheScriptsOwnIsNotParked) {
    startCode("own", R"(
        local co = coroutine.wrap(function() return pcall(DB.query, 'SELECT 1 AS one') end)
        local ok, err = co()
        print('own coroutine: ' .. tostring(ok) .. ' ' .. tostring(err))
    )");
    EXPECT_EQ(pumpUntil("own coroutine"),
              "own coroutine: false DB.query вне потока: передайте функцию обратного вызова последним аргументом");
}

TEST_P(ScriptDb, AResourcePastItsQueueShareIsRefusedAtOnceAndRepeatedErrorsAreSummedUp) {
    settings.dbMaxPending = 5;
    host().configure(settings);
    // The log's budgets from scratch: an earlier case in this process may have spent them.
    logSetSourceLimit(20.0, 50.0);
    // A transaction kept open holds every other statement back.
    startCode("holder", R"(
        local open = true
        AddEventHandler('release', function() open = false end)
        DB.transaction(function(tx)
            tx.query('SELECT 1 AS v')
            print('holding')
            while open do Wait(10) end
        end)
    )");
    pumpUntil("holding");
    startCode("flood", R"(
        local answered = 0
        for i = 1, 400 do DB.query('SELECT ? AS v', i, function() answered = answered + 1 end) end
        local ok, err = pcall(DB.execute, 'SELECT 1')
        print('in a thread: ' .. tostring(ok) .. ' ' .. err)
        AddEventHandler('count', function() print('answered ' .. answered) end)
        AddEventHandler('again', function()
            DB.query('SELECT 2 AS v', function(rows) print('again ' .. rows[1].v) end)
        end)
    )");
    // Refused at once, before anything was answered: raised inside a thread,
    // logged (as a thread's error) for a callback.
    std::vector<std::string> lines = newLines();
    const std::string refusal =
        "у ресурса уже ждут базу данных 5 запросов (db_max_pending): дождитесь ответов на них";
    const auto inThread = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("in a thread: false ", 0) == 0;
    });
    ASSERT_NE(inThread, lines.end());
    EXPECT_NE(inThread->find("DB.execute: " + refusal), std::string::npos) << *inThread;
    size_t logged = 0;
    for (const std::string& line : lines) logged += line.find(refusal) != std::string::npos ? 1 : 0;
    // 395 refused callbacks: the first ones in full, the rest one count.
    EXPECT_GE(logged, 10u);
    EXPECT_LE(logged, 60u) << "each refused callback logged";
    EXPECT_LE(lines.size(), 400u) << "tracebacks of every refusal";
    logFlushSources(now);
    lines = newLines();
    const std::string summary = "… ошибки ресурса flood: пропущено сообщений (слишком часто): ";
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind(summary, 0), 0u) << lines[0];
    EXPECT_EQ(std::stoul(lines[0].substr(summary.size())) + logged, 395u + 1u) << lines[0];

    // Another resource has a share of its own.
    startCode("other", "DB.query('SELECT 3 AS v', function(rows) print('other ' .. rows[1].v) end)");
    event("release", 0);
    event("count", 0);
    EXPECT_NE(pumpUntil("other 3").find("answered 0"), std::string::npos) << "answers wait behind the transaction";
    event("count", 0);
    EXPECT_EQ(pumpUntil("answered"), "answered 5");
    // Drained: the resource is served again.
    event("again", 0);
    EXPECT_EQ(pumpUntil("again"), "again 2");
}

INSTANTIATE_TEST_SUITE_P(Backends, ScriptDb, ::testing::Values(false, true), backendName);

}  // namespace
}  // namespace vyr::unit
