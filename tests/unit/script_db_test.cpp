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

// Runs Lua resources against a real database and judges them by what they log. SetUp points the
// script host at the engine chosen by the bool parameter (true is PostgreSQL), a test starts code
// with startCode() or eval(), and pumpUntil() then hands over database answers and ticks until an
// expected line shows up. The log comes back joined with '|', so one string comparison checks both
// content and order. SQL texts go through sql(), which puts in the table name this fixture got
// from its target. A test that needs other limits changes `settings` and calls host().configure()
// again before starting the resources they concern.
class ScriptDb : public ScriptTest, public ::testing::WithParamInterface<bool> {
protected:
    // The skip check stands first, so a PostgreSQL case without a server leaves `target` and the
    // base fixture unset; TearDown relies on that.
    void SetUp() override {
        if (GetParam()) VYR_SKIP_WITHOUT_POSTGRES();
        // Made before the base SetUp, because the connection setting and the table name below are
        // both read from it.
        target = std::make_unique<DbTarget>(GetParam());
        ScriptTest::SetUp();
        // What the server hands its scripts from the configuration.
        settings.database = target->setting();
        // Comes after ScriptTest::SetUp, which provides the host, and before a test starts its
        // first resource, so that the scripts' first statement already finds the database setting.
        host().configure(settings);
        t = target->table("t");
    }

    // Drops the table through a script while the host still runs, and only then takes the base
    // fixture down. A test that creates further tables has to remove them itself, as the portable
    // cases do with {t}_child.
    void TearDown() override {
        // A skipped case never set the fixture up.
        if (!server) return;
        // Only the PostgreSQL tables are dropped by hand. The DROP is an ordinary script request,
        // so it needs a host that is ready; a test that failed while starting the host again skips
        // it.
        if (target && target->postgres() && host().ready()) {
            startCode("cleanup", "DB.execute('DROP TABLE IF EXISTS " + t + "') print('dropped')");
            // DB.execute returns to the script only after its answer is delivered, so without this
            // pump the host would be taken down with the DROP possibly still waiting.
            pumpUntil("dropped");
        }
        ScriptTest::TearDown();
    }

    // Runs passes (answers, then a tick) until a log line contains `text`, or
    // 20 s have gone by; returns everything scripts logged meanwhile,
    // '|'-joined.
    std::string pumpUntil(const std::string& text) {
        std::string seen;
        // Measured on the real clock, not on `now`: a test may move server time by 30 s in one
        // step, and that must not use up the time allowed for the database.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // The wait ends by itself even if no answer wakes it, so ticks go on for scripts that
            // are sleeping in Wait(), such as a transaction kept open until an event.
            server->passWakeup.wait(5);
            // Answers go in before the tick, so a thread whose answer has arrived can go on in
            // this same pass.
            host().deliverDbAnswers(now);
            tick();
            for (const std::string& line : newLines()) {
                // The worker's own line when the first statement opens the database.
                if (line.rfind("База данных: ", 0) == 0) continue;
                // Lines are joined in the order they were logged: "a" then "b" gives "a|b". Tests
                // compare with exactly this form, so a stray extra line makes them fail.
                seen += (seen.empty() ? "" : "|") + line;
            }
            // Checked after the whole batch has been taken, so lines logged after the matching one
            // in the same pass are returned too and are not left over for the next call.
            if (seen.find(text) != std::string::npos) return seen;
        }
        // Does not end the test: the caller still gets what was logged, and its own comparison
        // then fails as well with the details.
        ADD_FAILURE() << "not logged within 20 s: " << text << "\nlogged: " << seen;
        return seen;
    }

    // SQL with {t} standing for this test's table and {blob} for the bytes type.
    std::string sql(std::string text) const {
        // Each search starts again at the beginning of the text, so the loop ends only because the
        // inserted name does not itself contain "{t}". A suffix stays in place: "{t}_child"
        // becomes the table name followed by "_child".
        for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, t);
        for (size_t at; (at = text.find("{blob}")) != std::string::npos;) text.replace(at, 6, target->blobType());
        return text;
    }

    // Null when the case was skipped, which is why TearDown tests it. It outlives TearDown, so the
    // cleanup script can still use the table.
    std::unique_ptr<DbTarget> target;
    ScriptSettings settings;  // handed to the host by SetUp
    // Empty until the end of SetUp, so sql() must not be called before that.
    std::string t;
};

// The script prints only mismatches and a final count, so a wrong value appears as an extra line
// in front of "checked 13". Comparing values is not enough, since 3 == 3.0 in Lua: case 8 writes
// 3.0, and only kind() would notice it coming back as an integer. Blobs are written as userdata
// but read back as strings, hence the tostring() on the expected value.
TEST_P(ScriptDb, ValuesOfEveryTypeRoundTripAndIntegersStayIntegers) {
    startCode("types", sql(R"(
        DB.execute('CREATE TABLE {t} (k INTEGER, b BOOLEAN, i BIGINT, r DOUBLE PRECISION, s TEXT, bin {blob})')
        local cases = {
            { 'b', true }, { 'b', false }, { 'i', 0 }, { 'i', math.maxinteger }, { 'i', math.mininteger },
            { 'r', 0.1 }, { 'r', -2.5e300 }, { 'r', 3.0 }, { 's', '' }, { 's', 'привет' },
            { 'bin', DB.blob('a\0b\0\0') }, { 'bin', DB.blob('\0\1\2\255') }, { 's', nil },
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
    // Equality, not a search: the 13 cases must all pass without printing anything. The last one
    // writes nil and expects nil back.
    EXPECT_EQ(pumpUntil("checked"), "checked 13");
}

// sql() also fills in {t} inside the hostile strings, so they name the real table and would do
// damage if they were run. The names are counted by comparing all pairs, which does not depend on
// how an engine sorts punctuation.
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
    // Four distinct strings, each equal to one stored row, give "equal 4". The looked-up text
    // differs from the stored one by its trailing " --", so as data it matches nothing; as SQL its
    // OR would have matched all four rows.
    EXPECT_EQ(pumpUntil("rows"), "rows 4, equal 4, matched 0");
}

// Three transactions in turn: one ended by a Lua error, one by a duplicate key, one that commits.
// The first also inserts with the plain DB.execute, which joins the transaction its thread has
// open, so row 3 has to vanish together with rows 1 and 2.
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
    // "rows after rollback: 0" covers both failed transactions, including the first insert of 4,
    // which had succeeded by itself. In the last one the callback's return values pass through
    // DB.transaction: 'kept' and the one row it saw from inside.
    EXPECT_EQ(pumpUntil("committed"),
              "failed: true boom|duplicate failed: true|rows after rollback: 0|committed: kept 1, rows 1");
}

// The same bad query is run twice: under pcall, where the script gets the error and goes on, and
// bare, where it ends the thread before the last print.
TEST_P(ScriptDb, AQueryErrorIsALuaErrorNamingTheResource) {
    startCode("broken", R"(
        local ok, err = pcall(DB.query, 'SELECT * FROM no_such_table_here')
        print('caught: ' .. tostring(not ok) .. ' ' .. tostring(err:find('no_such_table_here') ~= nil))
        DB.query('SELECT * FROM no_such_table_here')
        print('not reached')
    )");
    // Waits for the traceback's closing text and not for the error message, so the whole report is
    // in `log` when the checks below read it.
    const std::string log = pumpUntil("in main chunk");
    EXPECT_NE(log.find("caught: true true"), std::string::npos) << log;
    // The unprotected one ends the thread; the report names the resource,
    // the script line and the database's message.
    EXPECT_NE(log.find("[broken]"), std::string::npos) << log;
    EXPECT_NE(log.find("broken/main.lua:4: DB.query: "), std::string::npos) << log;
    EXPECT_NE(log.find("no_such_table_here"), std::string::npos) << log;
    EXPECT_EQ(log.find("not reached"), std::string::npos) << log;
}

// The resource starts, runs up to its query and is parked there. Server time then jumps by 30 s
// before the answer is delivered, so a budget of 1 s that went on counting during the wait would
// be long gone when the loop starts.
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
    // An exact match also rules out a timeout error logged for the thread. The loop is long enough
    // for the watchdog to check its time repeatedly against the fresh budget.
    EXPECT_EQ(log, "resumed 1");
    const std::vector<ScriptResourceUsage> rows = host().usage().snapshot(now);
    // Looked up by name because the snapshot may hold other resources; the assertion below guards
    // the iterator before it is dereferenced.
    const auto u = std::find_if(rows.begin(), rows.end(), [](const ScriptResourceUsage& r) { return r.name == "waiter"; });
    ASSERT_NE(u, rows.end());
    EXPECT_LT(u->seconds, 1.0) << "the wait is no time of the resource's";
    EXPECT_EQ(u->calls, 3u) << "the start, its file up to the query, the rest after the answer";
    EXPECT_EQ(u->errors, 0u);
}

// Code run by eval() has no thread to park, so a request returns at once and its result goes to
// the function given as last argument.
TEST_P(ScriptDb, CallbacksServeCodeOutsideThreads) {
    startCode("setup", sql("DB.execute('CREATE TABLE {t} (k INTEGER)') print('created')"));
    // The table has to exist before the evals below use it; they do not wait for one another or
    // for this resource.
    pumpUntil("created");
    // eval runs outside any thread.
    EXPECT_EQ(eval(sql("DB.execute('INSERT INTO {t} VALUES (?)', 41, function(n) print('inserted ' .. n) end)")),
              "nil");
    // Sent before the insert above has been pumped, so the two requests are queued together.
    EXPECT_EQ(eval(sql("DB.query('SELECT k + 1 AS k FROM {t}', function(rows) print('read ' .. rows[1].k) end)")),
              "nil");
    const std::string log = pumpUntil("read");
    // The read gives 41 + 1 = 42 only if the insert ran first, so this checks the order of the
    // statements as well as that of the callbacks.
    EXPECT_EQ(log, "inserted 1|read 42");
    // Without a callback there is nothing to hand the answer to.
    EXPECT_EQ(eval("local ok, err = pcall(DB.query, 'SELECT 1') return err"),
              "DB.query вне потока: передайте функцию обратного вызова последним аргументом");
    // The {} is not taken for a callback. It would also be refused as a parameter inside a thread,
    // but the missing callback is what gets reported here.
    EXPECT_EQ(eval("local ok, err = pcall(DB.query, 'SELECT ?', {}) return err"),
              "DB.query вне потока: передайте функцию обратного вызова последним аргументом");
}

// Inside a thread, each of the three calls raises an error that pcall catches: a table as
// parameter, a transaction statement sent as plain SQL, and a number in place of the SQL text.
TEST_P(ScriptDb, BadParametersAndTransactionStatementsAreRefused) {
    startCode("refuse", R"(
        local _, a = pcall(DB.query, 'SELECT ? AS v', {})
        local _, b = pcall(DB.execute, 'BEGIN')
        local _, c = pcall(DB.query, 42)
        print(a) print(b) print(c)
    )");
    // This wait is itself the check of the third message, which is printed last. Once it is there,
    // the other two are in the log too.
    const std::string log = pumpUntil("строкой");
    EXPECT_NE(log.find("DB.query: параметр 1: значение типа table нельзя записать в базу данных"), std::string::npos)
        << log;
    EXPECT_NE(log.find("используйте DB.transaction"), std::string::npos) << log;
}

// Leaves three kinds of work unfinished at the stop: 20 threads waiting for inserts, a transaction
// asleep in Wait(), and a query with a callback.
TEST_P(ScriptDb, AResourceStoppedWithRequestsInFlightLeavesNoCrashAndNoHungThread) {
    // One connection: the later resource's count comes after the stopped
    // one's statements (a pool would let it run beside them).
    settings.dbConnections = 1;
    host().configure(settings);
    startCode("setup", sql("DB.execute('CREATE TABLE {t} (k INTEGER)') print('created')"));
    // Without this wait the inserts of the next resource could reach the database before its table
    // exists.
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
    // Follows the start with no pumpUntil() in between, so the requests are still unanswered from
    // the scripts' point of view.
    stopResource("doomed");
    // A later resource is served: the stopped one's open transaction was
    // rolled back, its statements ran, and no answer went to its threads.
    startCode("after", sql(R"(
        local rows = DB.query('SELECT COUNT(*) AS n FROM {t}')
        local neg = DB.query('SELECT COUNT(*) AS n FROM {t} WHERE k < 0')
        print(('after: %d rows, %d from the transaction'):format(rows[1].n, neg[1].n))
    )"));
    const std::string log = pumpUntil("after:");
    // The threads insert 1 to 20, which gives 20 rows. A committed transaction would have added
    // its -1 and made this "21 rows, 1 from the transaction".
    EXPECT_NE(log.find("after: 20 rows, 0 from the transaction"), std::string::npos) << log;
    // The resource's name is in both of its prints and would be in an error report too, so its
    // absence shows that no thread and no callback was resumed.
    EXPECT_EQ(log.find("doomed"), std::string::npos) << log;
}

// A yield inside coroutine.wrap returns to whoever called co(), not to the host, so waiting there
// would hand the script a bogus result. The call is treated like one outside a thread. pcall sits
// inside the coroutine, so the refusal comes back as ordinary return values.
TEST_P(ScriptDb, ACoroutineOfTheScriptsOwnIsNotParked) {
    startCode("own", R"(
        local co = coroutine.wrap(function() return pcall(DB.query, 'SELECT 1 AS one') end)
        local ok, err = co()
        print('own coroutine: ' .. tostring(ok) .. ' ' .. tostring(err))
    )");
    EXPECT_EQ(pumpUntil("own coroutine"),
              "own coroutine: false DB.query вне потока: передайте функцию обратного вызова последним аргументом");
}

// Holds the only connection with an open transaction, then floods the queue from a second
// resource. It checks in turn the refusals, how their log lines are limited, the share of a third
// resource, and that the flooding one is served again once its requests are answered.
TEST_P(ScriptDb, AResourcePastItsQueueShareIsRefusedAtOnceAndRepeatedErrorsAreSummedUp) {
    settings.dbMaxPending = 5;
    // One connection, so that the open transaction below holds everything
    // else back.
    settings.dbConnections = 1;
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
    // "holding" is printed after the transaction's first query was answered, so the connection is
    // certainly taken before the flood starts.
    pumpUntil("holding");
    // Of the 400 queries the first 5 fill the share and the other 395 are refused. The DB.execute
    // after them is refused too, but raises its error in the thread, where pcall catches it.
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
    // Matched by its prefix: the refusal text alone would also find the lines logged for the
    // callbacks.
    const auto inThread = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("in a thread: false ", 0) == 0;
    });
    ASSERT_NE(inThread, lines.end());
    EXPECT_NE(inThread->find("DB.execute: " + refusal), std::string::npos) << *inThread;
    size_t logged = 0;
    // Counts the "in a thread" line as well, since it quotes the same refusal; the sum below
    // allows for it.
    for (const std::string& line : lines) logged += line.find(refusal) != std::string::npos ? 1 : 0;
    // 395 refused callbacks: the first ones in full, the rest one count.
    EXPECT_GE(logged, 10u);
    // Far below the 395 refusals, so this fails if the limit on repeated errors stops working. The
    // lower bound above makes sure that the first ones still appear in full.
    EXPECT_LE(logged, 60u) << "each refused callback logged";
    EXPECT_LE(lines.size(), 400u) << "tracebacks of every refusal";
    // Makes the log write out its count of held-back messages now; lines read earlier are not
    // returned again by newLines().
    logFlushSources(now);
    lines = newLines();
    const std::string summary = "… ошибки ресурса flood: пропущено сообщений (слишком часто): ";
    // Must stop the test on a mismatch, because the next lines index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind(summary, 0), 0u) << lines[0];
    // Written out plus held back must equal the 395 refused callbacks and the one printed line.
    // With 50 lines logged, for example, the summary has to say 346. A refusal lost or counted
    // twice breaks the sum.
    EXPECT_EQ(std::stoul(lines[0].substr(summary.size())) + logged, 395u + 1u) << lines[0];

    // Another resource has a share of its own.
    startCode("other", "DB.query('SELECT 3 AS v', function(rows) print('other ' .. rows[1].v) end)");
    // Ends the holder's loop, so its transaction can commit in the passes that follow and free the
    // connection.
    event("release", 0);
    // Sent before any answer is pumped, so the handler prints 0 even though the holder has just
    // been told to finish.
    event("count", 0);
    EXPECT_NE(pumpUntil("other 3").find("answered 0"), std::string::npos) << "answers wait behind the transaction";
    event("count", 0);
    // Exactly the 5 accepted queries were answered. The refused ones are not sent later, and their
    // callbacks do not run.
    EXPECT_EQ(pumpUntil("answered"), "answered 5");
    // Drained: the resource is served again.
    event("again", 0);
    EXPECT_EQ(pumpUntil("again"), "again 2");
}

// One table of cases, one expected answer each, the same on both engines:
// what a resource written against SQLite sees unchanged on PostgreSQL.
TEST_P(ScriptDb, PortableCasesAnswerTheSameOnBothEngines) {
    // Each case returns a string and runs under pcall, so a failing one prints "failed" and the
    // rest still run. They share the table, and their order matters: the NULL case creates row k =
    // 4, which the number, boolean and blob cases update, and the $n case finds the 'c' stored by
    // the second case. show() puts math.type before a number, so an integer and a float cannot
    // pass for each other. The LUA delimiter is needed because the script contains )" itself.
    startCode("portable", sql(R"LUA(
        DB.execute("CREATE TABLE {t} (id BIGSERIAL PRIMARY KEY, k BIGINT UNIQUE, v TEXT, n BIGINT," ..
            " r DOUBLE PRECISION, b BOOLEAN, bin BYTEA, must TEXT NOT NULL DEFAULT 'x', pos BIGINT CHECK (pos >= 0))")
        DB.execute('CREATE TABLE {t}_child (id BIGSERIAL PRIMARY KEY, parent BIGINT REFERENCES {t} (id))')
        local function show(v)
            if type(v) == 'number' then return math.type(v) .. ':' .. tostring(v) end
            return type(v) .. ':' .. tostring(v)
        end
        local function code(f, ...)
            local ok, e = pcall(f, ...)
            if ok then return 'ok' end
            return 'error ' .. tostring(type(e) == 'table' and e.code or e)
        end
        local function count(where, ...)
            return DB.query('SELECT COUNT(*) AS c FROM {t} WHERE ' .. where, ...)[1].c
        end
        local cases = {
            { 'ids', function()
                local _, a = DB.execute('INSERT INTO {t} (k, v) VALUES (?, ?) RETURNING id', 1, 'a')
                local _, b = DB.execute('INSERT INTO {t} (k, v) VALUES (?, ?) RETURNING id', 2, 'b')
                local rows = DB.query('SELECT id FROM {t} ORDER BY id')
                return ('%s %s %s,%s'):format(show(a), show(b), show(rows[1].id), show(rows[2].id))
            end },
            { 'lastId from id among other columns', function()
                local n, id = DB.execute('INSERT INTO {t} (k, v) VALUES (?, ?) RETURNING v, id', 3, 'c')
                return n .. ' ' .. show(id)
            end },
            { 'upsert that updates', function()
                local n, id = DB.execute('INSERT INTO {t} (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE' ..
                    ' SET v = excluded.v RETURNING id', 1, 'a2')
                return n .. ' ' .. show(id) .. ' ' .. DB.query('SELECT v FROM {t} WHERE k = 1')[1].v
            end },
            { 'upsert that does nothing', function()
                local n, id = DB.execute('INSERT INTO {t} (k, v) VALUES (?, ?) ON CONFLICT (k) DO NOTHING', 2, 'z')
                return n .. ' ' .. show(id)
            end },
            { 'update without RETURNING', function()
                local n, id = DB.execute('UPDATE {t} SET v = ? WHERE k = ?', 'b2', 2)
                return n .. ' ' .. show(id)
            end },
            { 'NULL', function()
                DB.execute('INSERT INTO {t} (k, v) VALUES (?, ?)', 4, nil)
                local row = DB.query('SELECT v, n FROM {t} WHERE k = 4')[1]
                return show(row.v) .. ' ' .. show(row.n) .. ' ' .. count('k = 4 AND v IS NULL')
            end },
            { 'integers beyond 32 bits', function()
                local out = {}
                for _, n in ipairs({ 2147483648, 1 << 40, math.maxinteger, math.mininteger }) do
                    DB.execute('UPDATE {t} SET n = ? WHERE k = 4', n)
                    out[#out + 1] = show(DB.query('SELECT n FROM {t} WHERE k = 4')[1].n)
                end
                return table.concat(out, ' ')
            end },
            { 'floats', function()
                local out = {}
                for _, r in ipairs({ 0.1, -2.5e300, 3.0 }) do
                    DB.execute('UPDATE {t} SET r = ? WHERE k = 4', r)
                    out[#out + 1] = show(DB.query('SELECT r FROM {t} WHERE k = 4')[1].r)
                end
                return table.concat(out, ' ')
            end },
            { 'booleans', function()
                local out = {}
                for _, b in ipairs({ true, false }) do
                    DB.execute('UPDATE {t} SET b = ? WHERE k = 4', b)
                    out[#out + 1] = show(DB.query('SELECT b FROM {t} WHERE k = 4')[1].b)
                end
                return table.concat(out, ' ') .. ' ' .. count('b = ?', false)
            end },
            { 'string with a zero byte', function()
                return code(DB.execute, 'INSERT INTO {t} (k, v) VALUES (?, ?)', 5, 'a\0b') .. ' ' .. count('k = 5')
            end },
            { 'text that is not UTF-8', function()
                return code(DB.execute, 'INSERT INTO {t} (k, v) VALUES (?, ?)', 6, 'a\255\254') .. ' ' .. count('k = 6')
            end },
            { 'blob', function()
                DB.execute('UPDATE {t} SET bin = ? WHERE k = 4', DB.blob('\0\1\255a'))
                local bin = DB.query('SELECT bin FROM {t} WHERE k = 4')[1].bin
                return type(bin) .. ':' .. bin:gsub('.', function(c) return ('%02x'):format(c:byte()) end)
            end },
            { 'result keys', function()
                local row = DB.query('SELECT COUNT(*) AS N, MAX(k) AS "Top", 1 AS lower_case FROM {t}')[1]
                local keys = {}
                for key in pairs(row) do keys[#keys + 1] = key end
                table.sort(keys)
                return table.concat(keys, ' ')
            end },
            { '$n placeholders', function()
                local row = DB.query('SELECT $2 AS a, $1 AS b, $1 + $1 AS c', 1, 2)[1]
                local text = DB.query('SELECT k FROM {t} WHERE v = $1', 'c')[1].k
                return row.a .. ' ' .. row.b .. ' ' .. row.c .. ' ' .. text
            end },
            { '? and $n in one statement', function()
                return code(DB.query, 'SELECT ? AS a, $1 AS b', 1)
            end },
            { 'transaction rolled back', function()
                local ok = pcall(DB.transaction, function(tx)
                    tx.execute('INSERT INTO {t} (k) VALUES (10)')
                    error('boom')
                end)
                local failed = code(DB.transaction, function(tx)
                    tx.execute('INSERT INTO {t} (k) VALUES (11)')
                    tx.execute('INSERT INTO {t} (k) VALUES (1)')
                end)
                DB.transaction(function(tx) tx.execute('INSERT INTO {t} (k) VALUES (12)') end)
                return tostring(ok) .. ' ' .. failed .. ' ' .. count('k IN (10, 11)') .. ' ' .. count('k = 12')
            end },
            { 'error codes', function()
                return table.concat({
                    code(DB.execute, 'INSERT INTO {t} (k) VALUES (1)'),
                    code(DB.execute, 'INSERT INTO {t} (k, must) VALUES (20, NULL)'),
                    code(DB.execute, 'INSERT INTO {t}_child (parent) VALUES (999)'),
                    code(DB.execute, 'INSERT INTO {t} (k, pos) VALUES (21, -1)'),
                    code(DB.query, 'SELEC 1'),
                    code(DB.query, 'SELECT * FROM {t}_missing'),
                    code(DB.query, 'SELECT nothing_here FROM {t}'),
                    code(DB.execute, 'CREATE TABLE {t} (x INTEGER)'),
                }, ', ')
            end },
            { 'error message', function()
                local _, e = pcall(function() DB.execute('INSERT INTO {t} (k) VALUES (1)') end)
                return tostring(e:find('portable/main.lua:%d+: DB.execute: такая запись уже есть: ') ~= nil) ..
                    ' ' .. tostring(('' .. e):find('такая') ~= nil)
            end },
        }
        for _, c in ipairs(cases) do
            local ok, result = pcall(c[2])
            print('case ' .. c[1] .. ': ' .. (ok and result or ('failed ' .. tostring(result))))
        end
        DB.execute('DROP TABLE {t}_child')
        print('cases done')
    )LUA"));
    const std::string log = pumpUntil("cases done");
    // Listed in the order of the script's cases; neighbouring literals without a comma form one
    // line. For $n, the arguments 1 and 2 give a = 2, b = 1, c = 1 + 1 = 2, then k = 3 for 'c'.
    // Column names come back in lower case, even the quoted "Top". After the upserts no case reads
    // an id: PostgreSQL's sequence also advances on a conflicting insert, so later ids need not
    // agree between engines.
    const std::string expected[] = {
        "case ids: integer:1 integer:2 integer:1,integer:2",
        "case lastId from id among other columns: 1 integer:3",
        "case upsert that updates: 1 integer:1 a2",
        "case upsert that does nothing: 0 nil:nil",
        "case update without RETURNING: 1 nil:nil",
        "case NULL: nil:nil nil:nil 1",
        "case integers beyond 32 bits: integer:2147483648 integer:1099511627776 integer:9223372036854775807 "
        "integer:-9223372036854775808",
        "case floats: float:0.1 float:-2.5e+300 float:3.0",
        "case booleans: boolean:true boolean:false 1",
        "case string with a zero byte: error invalid_text 0",
        "case text that is not UTF-8: error invalid_text 0",
        "case blob: string:0001ff61",
        "case result keys: lower_case n top",
        "case $n placeholders: 2 1 2 3",
        "case ? and $n in one statement: error invalid_parameters",
        "case transaction rolled back: false error unique_violation 0 1",
        "case error codes: error unique_violation, error not_null_violation, error foreign_key_violation, "
        "error check_violation, error syntax_error, error undefined_table, error undefined_column, "
        "error duplicate_table",
        "case error message: true true",
        "cases done",
    };
    std::string want;
    // Joined the same way as in pumpUntil(), so a missing, extra or reordered case shows up in the
    // single comparison below.
    for (const std::string& line : expected) want += (want.empty() ? "" : "|") + line;
    EXPECT_EQ(log, want);
}

TEST_P(ScriptDb, BackendNamesTheEngineOfTheSetting) {
    // A plain field and not a request, so eval() can read it without a callback.
    EXPECT_EQ(eval("return DB.backend"), GetParam() ? "postgresql" : "sqlite");
}

// Calls DB.migrate four times with a list that changes in between; the number printed is how many
// steps that call ran. Since the record table outlives the test's own table, the script deletes
// its rows from it at the end, after counting them.
TEST_P(ScriptDb, MigrateRunsEachStepOnceInOrderAndStopsAtAFailedOne) {
    // The record table is shared by every test on the server: a resource name of this test alone.
    const std::string res = target->table("shop");
    startCode(res, sql(R"LUA(
        local steps = {
            'CREATE TABLE {t} (k BIGINT)',
            'INSERT INTO {t} (k) VALUES (1)',
            function(tx) tx.execute('INSERT INTO {t} (k) VALUES (2)') end,
        }
        print('first ' .. DB.migrate(steps))
        print('again ' .. DB.migrate(steps))
        steps[4] = 'INSERT INTO {t}_missing (k) VALUES (3)'
        steps[5] = 'INSERT INTO {t} (k) VALUES (5)'
        local ok, e = pcall(function() DB.migrate(steps) end)
        print('failed ' .. tostring(not ok) .. ' ' .. e.code .. ' ' .. tostring(e:find('шаг 4', 1, true) ~= nil))
        print('rows ' .. #DB.query('SELECT k FROM {t}'))
        steps[4] = 'INSERT INTO {t} (k) VALUES (4)'
        print('fixed ' .. DB.migrate(steps))
        local rows = DB.query('SELECT k FROM {t} ORDER BY k')
        local ks = {}
        for _, row in ipairs(rows) do ks[#ks + 1] = row.k end
        local recorded = DB.query('SELECT step FROM vyr_migrations WHERE resource = ? ORDER BY step', GetCurrentResourceName())
        DB.execute('DELETE FROM vyr_migrations WHERE resource = ?', GetCurrentResourceName())
        print('done: ' .. table.concat(ks, ',') .. ', recorded ' .. #recorded)
    )LUA"));
    // The first call runs 3 steps, the second none. Step 4 then fails, and step 5 behind it is not
    // run, so 2 rows remain. As the failed step was not recorded, its corrected text runs under
    // the same number together with step 5: "fixed 2", rows 1, 2, 4, 5 and five recorded steps.
    EXPECT_EQ(pumpUntil("done:"),
              "first 3|again 0|failed true undefined_table true|rows 2|fixed 2|done: 1,2,4,5, recorded 5");
}

TEST_P(ScriptDb, APoolRunsOtherThreadsBesideAnOpenTransactionAndKeepsEachThreadInOrder) {
    if (!GetParam()) GTEST_SKIP() << "SQLite has one connection";
    // The open transaction keeps one connection to itself, and the eight lanes share the others.
    settings.dbConnections = 4;
    host().configure(settings);
    // Each lane waits for its insert, then queues 50 updates with callbacks. Update n matches only
    // a row that holds n - 1, so one that overtook its predecessor would change 0 rows and break
    // the chain for those after it. 8 lanes of 50 make 400 answers, and the sum of changed rows
    // reaches 400 only if no lane got out of order.
    startCode("pool", sql(R"(
        DB.execute('CREATE TABLE {t} (lane BIGINT, n BIGINT)')
        local open = true
        AddEventHandler('release', function() open = false end)
        CreateThread(function()
            DB.transaction(function(tx)
                tx.execute('INSERT INTO {t} (lane, n) VALUES (0, 0)')
                while open do Wait(10) end
            end)
            print('transaction committed')
        end)
        -- Each thread queues its updates without waiting: each only
        -- changes a row when the one before it already ran.
        local answered, changed = 0, 0
        for lane = 1, 8 do
            CreateThread(function()
                DB.execute('INSERT INTO {t} (lane, n) VALUES (?, 0)', lane)
                for n = 1, 50 do
                    DB.execute('UPDATE {t} SET n = ? WHERE lane = ? AND n = ?', n, lane, n - 1, function(c)
                        answered, changed = answered + 1, changed + c
                        if answered == 400 then print('beside the transaction: ' .. changed) end
                    end)
                end
            end)
        end
    )"));
    // Pumped before "release" is sent, so all 400 updates finish while the transaction is still
    // open. Had the transaction held them back, this would time out.
    EXPECT_EQ(pumpUntil("beside the transaction"), "beside the transaction: 400");
    event("release", 0);
    EXPECT_EQ(pumpUntil("committed"), "transaction committed");
}

// false runs a case on SQLite and true on PostgreSQL, as GetParam() is read in SetUp; backendName
// supplies the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Backends, ScriptDb, ::testing::Values(false, true), backendName);

}  // namespace
}  // namespace vyr::unit
