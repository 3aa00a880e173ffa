// One short round every few seconds (or at once after a change): changes in
// order, then the whole table. A round that fails (the database away) keeps
// its changes for the next one and leaves the last list in force.
#include "db/ban_table.h"

#include <chrono>
#include <memory>

#include "db/backend.h"
#include "util/log.h"

namespace vyr {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS vyr_bans (ip BIGINT PRIMARY KEY, until_unix BIGINT NOT NULL, reason TEXT NOT NULL)";
constexpr const char* kPut =
    "INSERT INTO vyr_bans (ip, until_unix, reason) VALUES (?, ?, ?) ON CONFLICT (ip) DO UPDATE SET "
    "until_unix = excluded.until_unix, reason = excluded.reason";
constexpr const char* kErase = "DELETE FROM vyr_bans WHERE ip = ?";
constexpr const char* kRead = "SELECT ip, until_unix, reason FROM vyr_bans ORDER BY ip";

}  // namespace

DbBanTable::DbBanTable(std::string setting, double refreshSeconds)
    : setting_(std::move(setting)), refreshSeconds_(refreshSeconds) {
    thread_ = std::thread([this] { threadMain(); });
}

DbBanTable::~DbBanTable() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DbBanTable::put(DbBanRow row) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(Change{false, std::move(row)});
        ++queuedSeq_;
    }
    wake_.notify_all();
}

void DbBanTable::erase(int64_t ip) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Change change;
        change.erase = true;
        change.row.ip = ip;
        pending_.push_back(std::move(change));
        ++queuedSeq_;
    }
    wake_.notify_all();
}

bool DbBanTable::take(std::vector<DbBanRow>& rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A read from before the latest change would bring back what it undid.
    if (!fresh_ || readSeq_ < queuedSeq_) return false;
    rows = read_;
    fresh_ = false;
    return true;
}

void DbBanTable::threadMain() {
    std::unique_ptr<DbBackend> db = makeBackend(setting_);
    bool created = false;
    bool failing = false;
    bool delivered = false;
    for (;;) {
        std::vector<Change> changes;
        uint64_t seq = 0;
        bool stop = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changes.swap(pending_);
            seq = queuedSeq_;
            stop = stopping_;
        }
        std::string error;
        bool ok = db->connected() || db->connect(error);
        if (ok && !created) {
            DbResult r = db->run(kCreate, {});
            ok = r.ok;
            created = r.ok;
            if (!ok) error = r.error;
        }
        size_t applied = 0;
        for (; ok && applied < changes.size(); ++applied) {
            const Change& c = changes[applied];
            std::vector<DbValue> params;
            params.push_back(DbValue::integerValue(c.row.ip));
            if (!c.erase) {
                params.push_back(DbValue::integerValue(c.row.untilUnix));
                params.push_back(DbValue::text(c.row.reason));
            }
            DbResult r = db->run(c.erase ? kErase : kPut, params);
            if (!r.ok) {
                ok = false;
                error = r.error;
            }
        }
        std::vector<DbBanRow> rows;
        if (ok) {
            DbResult r = db->run(kRead, {});
            ok = r.ok;
            if (!ok) error = r.error;
            for (const std::vector<DbValue>& row : r.rows) {
                if (row.size() < 3) continue;
                rows.push_back(DbBanRow{row[0].integer, row[1].integer, row[2].bytes});
            }
        }
        if (!ok && !failing) logf("Общий список банов в базе данных недоступен: %s", error.c_str());
        if (ok && failing) logf("Общий список банов в базе данных снова доступен");
        failing = !ok;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Changes not applied go first again, before any queued since.
            if (applied < changes.size())
                pending_.insert(pending_.begin(), changes.begin() + static_cast<std::ptrdiff_t>(applied),
                                changes.end());
            // An unchanged table is not handed over again: taking a list
            // rebuilds the server's whole ban index on the main loop. After
            // this server's own changes it always is, as its list must end
            // up as the table says.
            if (ok && (!delivered || seq != readSeq_ || rows != read_)) {
                delivered = true;
                read_ = std::move(rows);
                readSeq_ = seq;
                fresh_ = true;
            }
            if (stop || stopping_) {
                // One last round for changes that came while this one ran.
                if (pending_.empty() || !ok) return;
                continue;
            }
            wake_.wait_for(lock, std::chrono::duration<double>(refreshSeconds_),
                           [this, seq] { return stopping_ || queuedSeq_ != seq; });
        }
    }
}

}  // namespace vyr
