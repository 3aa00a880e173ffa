#pragma once
// Shared by the database tests: which database a parameterised test runs
// on, and a worker driver that awaits completions with a bound.
//
// The PostgreSQL cases run when VYR_TEST_PG_URL names a server (the test
// command starts one with scripts/with-postgres.sh) and skip otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/backend.h"
#include "db/worker.h"
#include "util_test_support.h"

namespace vyr::unit {

inline const char* postgresUrl() {
    const char* url = std::getenv("VYR_TEST_PG_URL");
    return url && *url ? url : nullptr;
}

#define VYR_SKIP_WITHOUT_POSTGRES()                                                                      \
    do {                                                                                                 \
        if (!postgresUrl())                                                                   \
            GTEST_SKIP() << "no PostgreSQL: set VYR_TEST_PG_URL, or run under scripts/with-postgres.sh"; \
    } while (0)

// The test's database: a fresh SQLite file, or the shared PostgreSQL server
// with table names of this process alone (tests run in parallel there).
class DbTarget {
public:
    explicit DbTarget(bool postgres) : postgres_(postgres) {
        static int counter = 0;
        suffix_ = "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }

    bool postgres() const { return postgres_; }
    // The `database` setting.
    std::string setting() const { return postgres_ ? postgresUrl() : dir_.file("test.db"); }
    // A table name unique to this test.
    std::string table(const std::string& base) const { return base + suffix_; }
    // The bytes column type.
    const char* blobType() const { return postgres_ ? "BYTEA" : "BLOB"; }
    // An auto-numbered key column.
    const char* serialKey() const {
        return postgres_ ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    }
    const std::string& dir() const { return dir_.path(); }

private:
    bool postgres_;
    std::string suffix_;
    TempFolder dir_;
};

inline std::string backendName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "PostgreSQL" : "SQLite";
}

// Submits requests and waits (at most 20 s) for their completions.
class WorkerDriver {
    // Before the worker: its thread may still call the wake hook while the
    // worker is being destroyed.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    std::map<uint64_t, DbResult> done;

public:
    explicit WorkerDriver(const std::string& setting)
        : worker([setting] { return makeBackend(setting); }) {
        worker.setWakeHook([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
            cv_.notify_all();
        });
    }

    uint64_t submit(const std::string& sql, std::vector<DbValue> params = {}, uint64_t session = 0,
                    DbRequest::Op op = DbRequest::Op::Run) {
        DbRequest r;
        r.op = op;
        r.session = session;
        r.sql = sql;
        r.params = std::move(params);
        return worker.submit(std::move(r));
    }

    DbResult await(uint64_t id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::vector<DbCompletion> got;
            worker.takeCompletions(got);
            for (DbCompletion& c : got) {
                order.push_back(c.id);
                done[c.id] = std::move(c.result);
            }
            auto it = done.find(id);
            if (it != done.end()) {
                DbResult r = std::move(it->second);
                done.erase(it);
                return r;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [this] { return woken_; }))
                return DbResult::failure("test: no completion within 20 s");
            woken_ = false;
        }
    }

    DbResult run(const std::string& sql, std::vector<DbValue> params = {}, uint64_t session = 0) {
        return await(submit(sql, std::move(params), session));
    }

    DbResult control(DbRequest::Op op, uint64_t session) { return await(submit("", {}, session, op)); }

    std::vector<uint64_t> order;  // completion order of awaited ids
    DbWorker worker;
};

}  // namespace vyr::unit
