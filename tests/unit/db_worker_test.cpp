// The database worker and its backends, without Lua: values in and out,
// transactions as sessions, shared commits, failures. Every case runs on
// SQLite and, when a server is available, on PostgreSQL.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "db/placeholders.h"
#include "db/worker.h"
#include "db_test_support.h"

namespace vyr::unit {
namespace {

// Checks that only a ? which is really a parameter gets a number. Strings, quoted names, comments
// and dollar-quoted bodies must pass through unchanged, because a number given there would alter
// the statement's data and shift the later parameters. The expected count is the number of
// parameters the caller has to bind.
TEST(DbPlaceholders, NumbersOnlyPlaceholdersOutsideQuotedText) {
    struct Case {
        const char* sql;
        const char* numbered;
        int count;
    };
    // The hard cases turn on where quoted text ends. In E'\' ?' the backslash escapes the second
    // quote, so the string runs on past the question mark. A $tag$ body may contain $$ without
    // ending, and the dollar in a$b belongs to an identifier, so it opens no quote. A string left
    // open swallows the rest, giving a count of 0.
    const Case cases[] = {
        {"SELECT ?", "SELECT $1", 1},
        {"INSERT INTO t VALUES (?, ?,?)", "INSERT INTO t VALUES ($1, $2,$3)", 3},
        {"SELECT '?' , ?", "SELECT '?' , $1", 1},
        {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
        {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1", 1},
        {"SELECT \"a?\" FROM t WHERE x = ?", "SELECT \"a?\" FROM t WHERE x = $1", 1},
        {"SELECT 1 -- why?\n, ?", "SELECT 1 -- why?\n, $1", 1},
        {"SELECT /* a /* nested ? */ still ? */ ?", "SELECT /* a /* nested ? */ still ? */ $1", 1},
        {"SELECT $$ ? $$, $tag$ ?$$ $tag$, ?", "SELECT $$ ? $$, $tag$ ?$$ $tag$, $1", 1},
        {"SELECT a$b, ?", "SELECT a$b, $1", 1},
        {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        const PlaceholderSql out = numberPlaceholders(c.sql);
        EXPECT_EQ(out.text, c.numbered) << c.sql;
        EXPECT_EQ(out.count, c.count) << c.sql;
    }
}

// Runs one source text through both translators. Numbered placeholders stay $n for PostgreSQL and
// become ?n for SQLite, and a serial column type becomes INTEGER for SQLite, which numbers keys by
// itself only for a column declared INTEGER PRIMARY KEY.
TEST(DbPlaceholders, NumberedPlaceholdersAndAutoNumberedKeysTakeEachEnginesForm) {
    struct Case {
        const char* sql;
        const char* postgres;
        const char* sqlite;
        int count;
    };
    // The count is the number of values to bind, not of occurrences: $2, $1, $1 gives 2. The word
    // serial is replaced just where it stands as a column's type. In the last case it is also a
    // table name, a column name and part of a CHECK, and those stay, while the type after
    // "bigserial" changes.
    const Case cases[] = {
        {"SELECT $2, $1, $1", "SELECT $2, $1, $1", "SELECT ?2, ?1, ?1", 2},
        {"SELECT '$1', \"$2\", $1", "SELECT '$1', \"$2\", $1", "SELECT '$1', \"$2\", ?1", 1},
        {"SELECT a$1 FROM t", "SELECT a$1 FROM t", "SELECT a$1 FROM t", 0},
        {"CREATE TABLE t (id BIGSERIAL PRIMARY KEY, s TEXT DEFAULT 'serial')",
         "CREATE TABLE t (id BIGSERIAL PRIMARY KEY, s TEXT DEFAULT 'serial')",
         "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT DEFAULT 'serial')", 0},
        {"create table t (id serial primary key)", "create table t (id serial primary key)",
         "create table t (id INTEGER primary key)", 0},
        {"SELECT bigserial FROM t", "SELECT bigserial FROM t", "SELECT bigserial FROM t", 0},
        {"CREATE TABLE serial (serial TEXT, \"bigserial\" SERIAL, CHECK (serial <> ''))",
         "CREATE TABLE serial (serial TEXT, \"bigserial\" SERIAL, CHECK (serial <> ''))",
         "CREATE TABLE serial (serial TEXT, \"bigserial\" INTEGER, CHECK (serial <> ''))", 0},
    };
    for (const Case& c : cases) {
        const PlaceholderSql pg = numberPlaceholders(c.sql);
        const PlaceholderSql lite = sqlitePlaceholders(c.sql);
        EXPECT_EQ(pg.text, c.postgres) << c.sql;
        EXPECT_EQ(lite.text, c.sqlite) << c.sql;
        EXPECT_EQ(pg.count, c.count) << c.sql;
        EXPECT_EQ(lite.count, c.count) << c.sql;
        EXPECT_FALSE(pg.mixed || lite.mixed) << c.sql;
    }
    // Mixing ? with $1 leaves it unclear which value belongs where, so both translators must flag
    // such a statement instead of choosing a numbering.
    EXPECT_TRUE(numberPlaceholders("SELECT ?, $1").mixed);
    EXPECT_TRUE(sqlitePlaceholders("SELECT ?, $1").mixed);
}

// Both checks go by the first keyword, ignoring case, leading blanks and comments. VACUUM cannot
// run inside a transaction, so it must not be grouped with others. The word BEGIN inside a string
// literal must not count as transaction control.
TEST(DbStatements, TellGroupableAndTransactionControl) {
    EXPECT_TRUE(dbGroupable("  select 1"));
    EXPECT_TRUE(dbGroupable("-- note\n/* c */ INSERT INTO t VALUES (1)"));
    EXPECT_FALSE(dbGroupable("CREATE TABLE t (a)"));
    EXPECT_FALSE(dbGroupable("VACUUM"));
    EXPECT_TRUE(dbControlsTransaction(" begin"));
    EXPECT_TRUE(dbControlsTransaction("COMMIT"));
    EXPECT_TRUE(dbControlsTransaction("savepoint x"));
    EXPECT_FALSE(dbControlsTransaction("SELECT 'BEGIN'"));
}

// The parameter picks the engine: false is SQLite, true is PostgreSQL. Each test gets its own
// worker and a table name of its own in t.
class DbWorkerTest : public ::testing::TestWithParam<bool> {
protected:
    // A skip returns from here before target and driver exist. The test body is then not run, but
    // TearDown still is, which is why it checks both pointers.
    void SetUp() override {
        if (GetParam()) VYR_SKIP_WITHOUT_POSTGRES();
        target = std::make_unique<DbTarget>(GetParam());
        driver = std::make_unique<WorkerDriver>(target->setting());
        t = target->table("t");
        // Besides clearing the name, this first statement proves that the database can be reached,
        // so a setup problem stops the test here and not in its body.
        ASSERT_TRUE(driver->run("DROP TABLE IF EXISTS " + t).ok);
    }
    void TearDown() override {
        // The PostgreSQL server outlives the test, so a table left there would stay. The SQLite
        // table lives in a file in the target's own folder.
        if (driver && target && target->postgres()) driver->run("DROP TABLE IF EXISTS " + t);
        // The worker has to go before the target, because its database file lies in the folder
        // that the target owns.
        driver.reset();
    }

    // Declared before the driver, so that even without the reset in TearDown it would be destroyed
    // after it.
    std::unique_ptr<DbTarget> target;
    std::unique_ptr<WorkerDriver> driver;
    std::string t;
};

// Makes the parameter list for a statement with a single placeholder. The value is moved in, where
// a braced initializer list would copy it.
std::vector<DbValue> one(DbValue v) {
    std::vector<DbValue> out;
    out.push_back(std::move(v));
    return out;
}

// Sends each value through a bound parameter into a column of its type, in a row of its own, then
// reads that row back by key and compares. A value that was changed in either direction shows up
// as a mismatch.
TEST_P(DbWorkerTest, BoundValuesOfEveryTypeComeBackUnchanged) {
    ASSERT_TRUE(driver
                    ->run("CREATE TABLE " + t + " (k INTEGER PRIMARY KEY, b BOOLEAN, i BIGINT, r DOUBLE PRECISION, " +
                          "s TEXT, bin " + target->blobType() + ")")
                    .ok);
    std::string allBytes;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) allBytes += static_cast<char>(c);
    // The explicit length keeps the embedded zero bytes. Built from the literal alone, the string
    // would stop at the first zero and hold just "a".
    const std::string zeroes("a\0b\0\0c", 6);
    struct Case {
        const char* column;
        DbValue value;
    };
    // The values sit at the edges of their types: both ends of int64, a fraction with no exact
    // binary form, the smallest positive double, and empty text and bytes, which must not turn
    // into null. One text tries to close its quote and drop the table.
    const Case cases[] = {
        {"b", DbValue::boolean(true)},
        {"b", DbValue::boolean(false)},
        {"i", DbValue::integerValue(0)},
        {"i", DbValue::integerValue(-1)},
        {"i", DbValue::integerValue(std::numeric_limits<int64_t>::max())},
        {"i", DbValue::integerValue(std::numeric_limits<int64_t>::min())},
        {"r", DbValue::realValue(0.1)},
        {"r", DbValue::realValue(-1.5e300)},
        {"r", DbValue::realValue(std::numeric_limits<double>::denorm_min())},
        {"s", DbValue::text("")},
        {"s", DbValue::text("привет, мир")},
        {"s", DbValue::text("x'); DROP TABLE " + t + "; --")},
        {"bin", DbValue::blob(zeroes)},
        {"bin", DbValue::blob(allBytes)},
        {"bin", DbValue::blob("")},
        {"s", DbValue::null()},
    };
    int key = 0;
    for (const Case& c : cases) {
        ++key;
        std::vector<DbValue> params;
        params.push_back(DbValue::integerValue(key));
        params.push_back(c.value);
        // The column name comes from the table above and is joined into the SQL, since a
        // placeholder can stand for a value but not for a name. The key and the value are bound.
        const DbResult put = driver->run(
            "INSERT INTO " + t + " (k, " + c.column + ") VALUES (?, ?)", std::move(params));
        ASSERT_TRUE(put.ok) << put.error;
        const DbResult got =
            driver->run(std::string("SELECT ") + c.column + " AS v FROM " + t + " WHERE k = ?",
                        one(DbValue::integerValue(key)));
        ASSERT_TRUE(got.ok) << got.error;
        ASSERT_EQ(got.rows.size(), 1u);
        ASSERT_EQ(got.columns, std::vector<std::string>{"v"});
        const DbValue& v = got.rows[0][0];
        SCOPED_TRACE(std::string("column ") + c.column + ", case " + std::to_string(key));
        switch (c.value.type) {
        case DbValue::Type::Null: EXPECT_EQ(v.type, DbValue::Type::Null); break;
        case DbValue::Type::Boolean:
        // Booleans and integers share the integer field, so the type is compared as well. This
        // matters on SQLite, which has no boolean storage class: a true that came back as a plain
        // integer 1 would fail here.
        case DbValue::Type::Integer:
            EXPECT_EQ(v.type, c.value.type);
            EXPECT_EQ(v.integer, c.value.integer);
            break;
        case DbValue::Type::Real:
            EXPECT_EQ(v.type, DbValue::Type::Real);
            // Compared exactly on purpose. A double passed through text with too few digits would
            // come back slightly off and must fail.
            EXPECT_EQ(v.real, c.value.real);
            break;
        case DbValue::Type::Text:
        case DbValue::Type::Blob:
            // Text and bytes both reach scripts as the same Lua string.
            EXPECT_TRUE(v.type == DbValue::Type::Text || v.type == DbValue::Type::Blob);
            EXPECT_EQ(v.bytes, c.value.bytes);
            break;
        }
    }
    // The injection text above is data: the table is still there, whole.
    const DbResult count = driver->run("SELECT COUNT(*) AS n FROM " + t);
    ASSERT_TRUE(count.ok) << count.error;
    // One row per case, 16 in all, so none was lost or inserted twice.
    EXPECT_EQ(count.rows[0][0].integer, static_cast<int64_t>(std::size(cases)));
}

// Checks the counters of a result: changed is the number of rows written, and hasLastId is set
// only if the statement inserted a row.
TEST_P(DbWorkerTest, ReportsChangedRowsAndTheInsertedId) {
    ASSERT_TRUE(
        driver->run("CREATE TABLE " + t + " (id " + target->serialKey() + ", name TEXT UNIQUE, n INTEGER)").ok);
    // PostgreSQL hands back a generated key only when the statement asks for it, while SQLite
    // keeps it on the connection. The later checks are the same for both.
    const std::string returning = target->postgres() ? " RETURNING id" : "";
    DbResult a = driver->run("INSERT INTO " + t + " (name, n) VALUES (?, 1)" + returning, one(DbValue::text("a")));
    DbResult b = driver->run("INSERT INTO " + t + " (name, n) VALUES (?, 1)" + returning, one(DbValue::text("b")));
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    EXPECT_EQ(a.changed, 1);
    ASSERT_TRUE(a.hasLastId && b.hasLastId);
    EXPECT_EQ(b.lastId, a.lastId + 1);
    // An upsert that updated, and a plain update, insert nothing.
    DbResult up = driver->run("INSERT INTO " + t + " (name, n) VALUES (?, 1) ON CONFLICT (name) DO UPDATE SET n = 5",
                              one(DbValue::text("a")));
    ASSERT_TRUE(up.ok) << up.error;
    EXPECT_EQ(up.changed, 1);
    // SQLite's last inserted id stays on the connection after the insert that set it. Passed on
    // unchecked, it would credit this update with the id of row "b".
    EXPECT_FALSE(up.hasLastId);
    DbResult all = driver->run("UPDATE " + t + " SET n = n + 1");
    EXPECT_EQ(all.changed, 2);
    EXPECT_FALSE(all.hasLastId);
    DbResult read = driver->run("SELECT name FROM " + t);
    // SQLite's change counter likewise keeps its last value, here 2 from the update, so a read has
    // to report 0 explicitly.
    EXPECT_EQ(read.changed, 0);
}

// Three statements that must fail: too few values, two statements in one text, and a syntax error.
// The messages are checked for the part a caller needs, the expected count of 2 and the misspelt
// word.
TEST_P(DbWorkerTest, RefusesWrongParameterCountsAndSecondStatements) {
    const DbResult few = driver->run("SELECT ? AS a, ? AS b", one(DbValue::integerValue(1)));
    EXPECT_FALSE(few.ok);
    EXPECT_NE(few.error.find("2"), std::string::npos) << few.error;
    const DbResult two = driver->run("SELECT 1; SELECT 2");
    EXPECT_FALSE(two.ok);
    const DbResult bad = driver->run("SELEKT 1");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("SELEKT"), std::string::npos) << bad.error;
    // The connection is still fine afterwards.
    EXPECT_TRUE(driver->run("SELECT 1 AS one").ok);
}

// Holds both engines to one rule: after a failed statement the transaction can only be undone.
// PostgreSQL behaves so by itself, while SQLite would by default let the later statements run and
// commit.
TEST_P(DbWorkerTest, TransactionWithAFailedStatementLeavesNothingBehind) {
    ASSERT_TRUE(driver->run("CREATE TABLE " + t + " (k INTEGER PRIMARY KEY)").ok);
    // Statements belong to a transaction through this session id. Those run with the default
    // session 0 stay outside it.
    const uint64_t s = driver->worker.newSession();
    ASSERT_TRUE(driver->control(DbRequest::Op::Begin, s).ok);
    EXPECT_TRUE(driver->run("INSERT INTO " + t + " VALUES (1)", {}, s).ok);
    EXPECT_FALSE(driver->run("INSERT INTO " + t + " VALUES (1)", {}, s).ok);  // duplicate key
    // Whatever follows in the doomed transaction fails too, and so does the commit.
    EXPECT_FALSE(driver->run("INSERT INTO " + t + " VALUES (2)", {}, s).ok);
    EXPECT_FALSE(driver->control(DbRequest::Op::Commit, s).ok);
    // Runs outside the session, so it also shows that the failed commit closed the transaction.
    // Were it still open, this statement would be held back until the driver's bound ran out.
    const DbResult count = driver->run("SELECT COUNT(*) AS n FROM " + t);
    ASSERT_TRUE(count.ok) << count.error;
    EXPECT_EQ(count.rows[0][0].integer, 0);

    // A transaction that commits keeps everything.
    const uint64_t s2 = driver->worker.newSession();
    ASSERT_TRUE(driver->control(DbRequest::Op::Begin, s2).ok);
    EXPECT_TRUE(driver->run("INSERT INTO " + t + " VALUES (3)", {}, s2).ok);
    EXPECT_TRUE(driver->control(DbRequest::Op::Commit, s2).ok);
    EXPECT_EQ(driver->run("SELECT COUNT(*) AS n FROM " + t).rows[0][0].integer, 1);
}

TEST_P(DbWorkerTest, OtherStatementsWaitUntilAnOpenTransactionEnds) {
    ASSERT_TRUE(driver->run("CREATE TABLE " + t + " (k INTEGER)").ok);
    const uint64_t s = driver->worker.newSession();
    ASSERT_TRUE(driver->control(DbRequest::Op::Begin, s).ok);
    // Submitted while the transaction is open: must neither land inside it
    // nor be undone with it.
    const uint64_t outside = driver->submit("INSERT INTO " + t + " VALUES (7)");
    // Sent after the outside insert but carrying the session id, so it has to overtake that
    // insert. If it waited its turn, neither could finish.
    EXPECT_TRUE(driver->run("INSERT INTO " + t + " VALUES (1)", {}, s).ok);
    const uint64_t rollback = driver->submit("", {}, s, DbRequest::Op::Rollback);
    EXPECT_TRUE(driver->await(outside).ok);
    EXPECT_TRUE(driver->await(rollback).ok);
    // Guards the index below. The last two completions should be the rollback and then the outside
    // insert, even though the insert was awaited first: the driver keeps the answers it meets on
    // the way.
    ASSERT_GE(driver->order.size(), 2u);
    EXPECT_EQ(driver->order[driver->order.size() - 2], rollback);  // the rollback went first
    const DbResult rows = driver->run("SELECT k FROM " + t);
    // Row 1 went with the rollback and row 7 stayed. Two rows would mean the rollback undid
    // nothing, and none that the outside insert had been drawn into the transaction.
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0].integer, 7);
}

// Queues 50 inserts without awaiting any, so the worker may commit several together. A failure
// among them must neither undo its neighbours nor be reported as theirs.
TEST_P(DbWorkerTest, StatementsQueuedTogetherEachSucceedOrFailAlone) {
    ASSERT_TRUE(driver->run("CREATE TABLE " + t + " (k INTEGER PRIMARY KEY)").ok);
    std::vector<uint64_t> ids;
    for (int k = 1; k <= 50; ++k) {
        // Key 25 twice: the second of them fails, nothing else does.
        const int key = k == 26 ? 25 : k;
        ids.push_back(driver->submit("INSERT INTO " + t + " VALUES (?)", one(DbValue::integerValue(key))));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        const DbResult r = driver->await(ids[i]);
        // Index 25 belongs to k = 26, which reuses key 25. The first insert of that key is at
        // index 24 and must succeed, which leaves 49 rows of 50.
        EXPECT_EQ(r.ok, i != 25) << i << " " << r.error;
    }
    EXPECT_EQ(driver->run("SELECT COUNT(*) AS n FROM " + t).rows[0][0].integer, 49);
}

// Fills the shares of several owners while nothing can be answered, checks which limit refuses
// each request, then lets the queue drain and expects the shares to be empty.
TEST_P(DbWorkerTest, EachOwnersShareIsBoundedAtOnceAndFreedByItsAnswers) {
    DbWorker& worker = driver->worker;
    // Each owner may have 3 statements and 64 KiB waiting.
    worker.setLimits(DbQueueLimits{3, size_t{64} << 10});
    auto request = [](uint32_t owner, size_t bytes) {
        DbRequest r;
        r.sql = "SELECT ? AS v";
        r.params = one(DbValue::text(std::string(bytes, 'x')));
        r.owner = owner;
        return r;
    };
    // An open transaction holds every plain statement back: nothing below
    // is answered until it ends, so the shares only fill.
    const uint64_t session = worker.newSession();
    ASSERT_TRUE(driver->control(DbRequest::Op::Begin, session).ok);

    struct Step {
        uint32_t owner;
        size_t bytes;
        DbRefusal want;
        const char* why;
    };
    // The steps build on one another, so their order matters. Owner 4 goes to 30 and then 60 KiB,
    // and 8 more would make 68, over the 64. Owner 3 gets 200 KiB accepted because its share was
    // empty, after which even 10 bytes are too many.
    const Step steps[] = {
        {1, 10, DbRefusal::None, "first of three"},
        {1, 10, DbRefusal::None, "second of three"},
        {1, 10, DbRefusal::None, "third of three"},
        {1, 10, DbRefusal::Statements, "a fourth statement"},
        {2, 10, DbRefusal::None, "another owner has a share of its own"},
        {3, size_t{200} << 10, DbRefusal::None, "a request alone is taken however large"},
        {3, 10, DbRefusal::Bytes, "nothing more past the bytes"},
        {4, size_t{30} << 10, DbRefusal::None, "30 KiB of 64"},
        {4, size_t{30} << 10, DbRefusal::None, "60 KiB of 64"},
        {4, size_t{8} << 10, DbRefusal::Bytes, "68 KiB of 64"},
    };
    std::vector<uint64_t> accepted;
    for (const Step& step : steps) {
        // Starts as a reason that no step expects, so a submit that left it unset would be
        // noticed, on success too.
        DbRefusal why = DbRefusal::Queue;
        const uint64_t id = worker.submit(request(step.owner, step.bytes), &why);
        EXPECT_EQ(why, step.want) << step.why;
        EXPECT_EQ(id != 0, step.want == DbRefusal::None) << step.why;
        if (id != 0) accepted.push_back(id);
    }
    EXPECT_EQ(worker.pendingOf(1), 3u);
    // A lower bound, since the worker may count more than the bound values, such as the SQL text.
    // The two accepted values alone make 60 KiB.
    EXPECT_GE(worker.pendingBytesOf(4), size_t{60} << 10);

    // Ending the transaction is never refused, whoever is full.
    DbRequest commit;
    commit.op = DbRequest::Op::Commit;
    commit.session = session;
    // Owner 1 already has its three statements waiting. If the commit were refused for that, the
    // transaction would never end and the queue would never drain.
    commit.owner = 1;
    const uint64_t committed = worker.submit(std::move(commit));
    ASSERT_NE(committed, 0u);
    EXPECT_TRUE(driver->await(committed).ok);
    for (const uint64_t id : accepted) EXPECT_TRUE(driver->await(id).ok) << id;

    // Answered: every share is free again.
    for (const uint32_t owner : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(worker.pendingOf(owner), 0u) << owner;
        EXPECT_EQ(worker.pendingBytesOf(owner), 0u) << owner;
    }
    DbRefusal why = DbRefusal::Queue;
    const uint64_t again = worker.submit(request(1, 10), &why);
    EXPECT_EQ(why, DbRefusal::None);
    EXPECT_TRUE(driver->await(again).ok);
}

// The name function turns the parameter into SQLite or PostgreSQL in the test's name, so a failure
// shows its engine.
INSTANTIATE_TEST_SUITE_P(Backends, DbWorkerTest, ::testing::Values(false, true), backendName);

// SQLite creates a missing file but not a missing folder, so opening fails. The driver can still
// be made, and the reason arrives as the statement's result.
TEST(DbWorkerSqlite, AnUnopenableFileFailsEachStatementWithTheReason) {
    TempFolder dir;
    WorkerDriver driver(dir.file("missing-folder/x.db"));
    const DbResult r = driver.run("SELECT 1");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

TEST(DbWorkerSqlite, UsesTheWriteAheadLog) {
    TempFolder dir;
    WorkerDriver driver(dir.file("wal.db"));
    const DbResult r = driver.run("PRAGMA journal_mode");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows[0][0].bytes, "wal");
    // This setting belongs to a connection and not to the file, so it has to be asked through the
    // worker itself. A second connection would report its own value.
    EXPECT_EQ(driver.run("PRAGMA synchronous").rows[0][0].integer, 2);  // FULL
}

TEST(DbWorkerPostgres, ALostConnectionIsReportedThenRestoredOnTheNextCall) {
    VYR_SKIP_WITHOUT_POSTGRES();
    WorkerDriver driver(postgresUrl());
    ASSERT_TRUE(driver.run("SELECT 1 AS one").ok);
    // The server ends our own connection, as a restart or a network cut would.
    const DbResult cut = driver.run("SELECT pg_terminate_backend(pg_backend_pid())");
    EXPECT_FALSE(cut.ok);
    const DbResult again = driver.run("SELECT 2 AS two");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.rows[0][0].integer, 2);
}

// Needs no running server, hence no skip.
TEST(DbWorkerPostgres, AnUnreachableServerFailsEachStatementWithTheReason) {
    // Port 1 on loopback: nothing listens there, the refusal is immediate.
    WorkerDriver driver("postgresql://nobody@127.0.0.1:1/none");
    const DbResult r = driver.run("SELECT 1");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace vyr::unit
