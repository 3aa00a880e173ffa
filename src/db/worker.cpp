// The database worker thread: takes requests in order, keeps an open
// transaction to itself, and lets plain writes that queued up together share
// one commit (one disk sync for many statements) without giving up the rule
// that a completion means "on disk".
#include "db/worker.h"

#include <algorithm>
#include <cctype>

#include "db/errors.h"
#include "db/texts.h"
#include "util/log.h"

namespace vyr {

namespace {

// Statements that may share one commit.
constexpr size_t kMaxGroup = 256;

// What a queued request is counted at: its texts and values, and what
// holding them costs besides (the queue entry, each value, the allocations).
size_t requestBytes(const DbRequest& request) {
    constexpr size_t kUpkeep = 128;
    // A request with 20 bytes of SQL and no parameters counts as 148: 128 of upkeep plus the text.
    size_t bytes = kUpkeep + request.sql.size() + request.params.size() * (sizeof(DbValue) + 16);
    for (const DbValue& v : request.params) bytes += v.bytes.size();
    return bytes;
}

// Ending a transaction is never refused: it frees what the transaction holds.
bool refusable(const DbRequest& request) {
    // Commit and rollback pass even when the queue or the owner's share is full, though submit
    // still counts them in the share.
    return request.op == DbRequest::Op::Run || request.op == DbRequest::Op::Begin;
}

// The first word of `sql`, upper-cased, after blanks and comments.
std::string firstKeyword(const std::string& sql) {
    size_t i = 0;
    const size_t n = sql.size();
    for (;;) {
        while (i < n && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        if (i + 1 < n && sql[i] == '-' && sql[i + 1] == '-') {
            const size_t end = sql.find('\n', i);
            i = end == std::string::npos ? n : end + 1;
        } else if (i + 1 < n && sql[i] == '/' && sql[i + 1] == '*') {
            const size_t end = sql.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
        } else {
            break;
        }
    }
    std::string word;
    // Stops at the first character that is not a letter, so "(SELECT 1)" gives an empty word. The
    // casts are needed because the character functions are undefined for negative values.
    while (i < n && std::isalpha(static_cast<unsigned char>(sql[i])))
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return word;
}

}  // namespace

// A list of what may share a commit: any other first word, or none, makes the statement run alone.
// VACUUM, for one, fails inside a transaction in SQLite.
bool dbGroupable(const std::string& sql) {
    const std::string word = firstKeyword(sql);
    return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
           word == "REPLACE" || word == "WITH" || word == "VALUES";
}

bool dbControlsTransaction(const std::string& sql) {
    const std::string word = firstKeyword(sql);
    return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" ||
           word == "SAVEPOINT" || word == "RELEASE" || word == "START" || word == "ABORT";
}

// Starts no thread; the first accepted request does. A pool of zero becomes one, since otherwise
// nothing would ever take a request.
DbWorker::DbWorker(BackendFactory factory, std::string engine, size_t connections)
    : factory_(std::move(factory)), engine_(std::move(engine)) {
    if (connections == 0) connections = 1;
    for (size_t i = 0; i < connections; ++i) connections_.push_back(std::make_unique<Connection>());
}

// Waits until the threads have run what is still queued, so destruction can take as long as those
// statements do.
DbWorker::~DbWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a thread which has just found nothing to do cannot miss the
        // notification before it sleeps.
        stopping_.store(true);
    }
    wake_.notify_all();
    for (auto& conn : connections_) {
        if (conn->thread.joinable()) conn->thread.join();
    }
}

// Queues a request and returns its id, or 0 when refused; `why`, if given, is written either way.
// The owner's share stays charged until takeCompletions collects the answer, not merely until the
// statement has run.
uint64_t DbWorker::submit(DbRequest request, DbRefusal* why) {
    uint64_t id;
    DbRefusal refusal = DbRefusal::None;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t bytes = requestBytes(request);
        // The lookup creates an entry for a new owner, so a refusal below erases it again if it
        // holds no statements.
        Share& share = shares_[request.owner];
        if (refusable(request)) {
            // The byte limit applies only to an owner that already has something pending. With a
            // limit of 1000, a lone request of 5000 is accepted, and the owner's next one is
            // refused until that one is collected.
            if (queue_.size() >= kMaxQueued)
                refusal = DbRefusal::Queue;
            else if (share.statements >= limits_.statements)
                refusal = DbRefusal::Statements;
            else if (share.statements > 0 && share.bytes + bytes > limits_.bytes)
                refusal = DbRefusal::Bytes;
        }
        if (refusal != DbRefusal::None) {
            if (share.statements == 0) shares_.erase(request.owner);
            if (why) *why = refusal;
            return 0;
        }
        ++share.statements;
        share.bytes += bytes;
        id = nextId_++;
        queue_.push_back(Queued{id, std::move(request), bytes});
        if (!started_) {
            started_ = true;
            for (auto& conn : connections_) {
                Connection* c = conn.get();
                c->thread = std::thread([this, c] { threadMain(*c); });
            }
        }
    }
    if (why) *why = refusal;
    // Any connection may be the one free to take it.
    if (connections_.size() == 1)
        wake_.notify_one();
    else
        wake_.notify_all();
    return id;
}

// Affects later submissions only; requests already queued stay, even if they exceed the new
// limits.
void DbWorker::setLimits(const DbQueueLimits& limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
}

DbQueueLimits DbWorker::limits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

// Counts requests queued, running, and finished but not yet collected.
size_t DbWorker::pendingOf(uint32_t owner) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = shares_.find(owner);
    return it == shares_.end() ? 0 : it->second.statements;
}

size_t DbWorker::pendingBytesOf(uint32_t owner) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = shares_.find(owner);
    return it == shares_.end() ? 0 : it->second.bytes;
}

// Hands out a number only; the transaction opens when a Begin carrying it runs. Session 0 in a
// request means no transaction.
uint64_t DbWorker::newSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextSession_++;
}

void DbWorker::takeCompletions(std::vector<DbCompletion>& out) {
    // Lets a frequent caller skip the mutex when there is nothing to collect. The flag is set and
    // cleared under the mutex together with the list, so a completion added later raises it again.
    if (!hasCompletions_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken back: the owners' shares are free again for what they send next.
    for (const DbCompletion& c : completions_) release(c);
    if (out.empty()) {
        out.swap(completions_);
    } else {
        for (DbCompletion& c : completions_) out.push_back(std::move(c));
        completions_.clear();
    }
    hasCompletions_.store(false, std::memory_order_release);
}

// Called with the mutex held. The min calls keep the unsigned counters from wrapping below zero,
// and an owner with no statements left loses its entry.
void DbWorker::release(const DbCompletion& c) {
    const auto it = shares_.find(c.owner);
    if (it == shares_.end()) return;
    Share& share = it->second;
    share.statements -= std::min(share.statements, size_t{1});
    share.bytes -= std::min(share.bytes, c.counted);
    if (share.statements == 0) shares_.erase(it);
}

bool DbWorker::hasCompletions() const { return hasCompletions_.load(std::memory_order_acquire); }

void DbWorker::setWakeHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeHook_ = std::move(hook);
}

// Leaves out finished requests that wait to be collected: 3 queued and 2 running give 5, whatever
// has completed.
size_t DbWorker::inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + running_;
}

// Needs the mutex held, as activeSession is read here across threads.
bool DbWorker::sessionOwned(uint64_t session) const {
    for (const auto& conn : connections_) {
        if (conn->activeSession == session) return true;
    }
    return false;
}

// Returns a position in the queue, or -1 if this connection has nothing to take; the mutex must be
// held. A connection inside a transaction takes only that session's requests, so no foreign
// statement slips into it.
long DbWorker::nextRunnable(const Connection& conn) const {
    if (conn.activeSession != 0) {
        for (size_t i = 0; i < queue_.size(); ++i) {
            if (queue_[i].request.session == conn.activeSession) return static_cast<long>(i);
        }
        return -1;
    }
    if (connections_.size() == 1) return queue_.empty() ? -1 : 0;
    // A lane whose earlier request waits or runs holds its later ones back;
    // a transaction's statements wait for the connection that holds it.
    std::vector<uint64_t> held;
    // With lane 7 busy and a queue of lane 7, lane 7, lane 0, the first two are passed over and
    // position 2 is returned.
    for (size_t i = 0; i < queue_.size(); ++i) {
        const DbRequest& r = queue_[i].request;
        const bool laneFree = r.lane == 0 || (busyLanes_.find(r.lane) == busyLanes_.end() &&
                                              std::find(held.begin(), held.end(), r.lane) == held.end());
        // This connection has no session here, so an owner found is another connection. A Begin
        // with a new session has no owner yet and any connection may take it.
        const bool elsewhere = r.session != 0 && sessionOwned(r.session);
        if (laneFree && !elsewhere) return static_cast<long>(i);
        if (r.lane != 0 && held.size() < 4096) held.push_back(r.lane);
    }
    return -1;
}

void DbWorker::threadMain(Connection& conn) {
    std::vector<Queued> group;
    std::vector<DbCompletion> done;
    for (;;) {
        group.clear();
        done.clear();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // While stopping, a connection without a transaction leaves only when the queue is
            // empty; one with a transaction also wakes when none of its statements are queued, to
            // undo it.
            wake_.wait(lock, [&] {
                return nextRunnable(conn) >= 0 ||
                       (stopping_ && (queue_.empty() || conn.activeSession != 0));
            });
            const long at = nextRunnable(conn);
            if (at < 0) {
                if (conn.activeSession == 0) return;  // stopping, nothing left
                // Stopping with a transaction open whose owner is gone: undo
                // it so that the statements queued behind it can run.
                lock.unlock();
                if (conn.backend && conn.backend->connected()) conn.backend->rollback();
                lock.lock();
                // Cleared under the mutex because other connections read it when choosing work.
                // Requests that still arrive for this session then fail as having no open
                // transaction.
                conn.activeSession = 0;
                lock.unlock();
                wake_.notify_all();
                continue;
            }
            auto first = queue_.begin() + at;
            // The backend is created on first use, so the first request always runs alone.
            const bool groupable = connections_.size() == 1 && conn.backend && conn.backend->groupsCommits() &&
                                   conn.activeSession == 0 && first->request.session == 0 &&
                                   first->request.op == DbRequest::Op::Run && dbGroupable(first->request.sql);
            group.push_back(std::move(*first));
            queue_.erase(first);
            // Takes from the front and stops at the first statement that cannot join, which keeps
            // the order: INSERT, INSERT, CREATE, INSERT run as a group of two, then CREATE, then
            // the last INSERT.
            while (groupable && group.size() < kMaxGroup && !queue_.empty()) {
                const DbRequest& next = queue_.front().request;
                if (next.session != 0 || next.op != DbRequest::Op::Run || !dbGroupable(next.sql)) break;
                group.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            running_ += group.size();
            // A count rather than a mark, because one group can hold several requests of the same
            // lane; finish lowers it once for each.
            for (const Queued& q : group) {
                if (q.request.lane != 0) ++busyLanes_[q.request.lane];
            }
        }
        runGroup(conn, group, done);
        finish(group, done);
    }
}

// Publishes the answers and frees the lanes in one locked step, so a later request of a lane
// starts only after the earlier answer is in the list.
void DbWorker::finish(const std::vector<Queued>& group, std::vector<DbCompletion>& done) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // runGroup answers each request of the group in its order.
        for (size_t i = 0; i < done.size() && i < group.size(); ++i) {
            done[i].owner = group[i].request.owner;
            done[i].counted = group[i].bytes;
        }
        for (DbCompletion& c : done) completions_.push_back(std::move(c));
        running_ -= std::min(running_, group.size());
        for (const Queued& q : group) {
            const auto it = busyLanes_.find(q.request.lane);
            if (it != busyLanes_.end() && --it->second == 0) busyLanes_.erase(it);
        }
        hasCompletions_.store(true, std::memory_order_release);
        hook = wakeHook_;
    }
    // A lane or a transaction freed may let another connection go on.
    if (connections_.size() > 1) wake_.notify_all();
    // Called on the worker thread with the mutex released, so the hook may itself call
    // takeCompletions without a deadlock.
    if (hook) hook();
}

// Returns true also after a reconnect that lost an open transaction; the loss shows only in
// sessionFailed, which the caller must check afterwards.
bool DbWorker::ensureConnected(Connection& conn, std::string& error) {
    if (!conn.backend) conn.backend = factory_();
    if (conn.backend->connected()) return true;
    if (conn.activeSession != 0) conn.sessionFailed = true;  // the transaction went with the connection
    // While stopping, a server already known to be down is not waited for
    // again for every statement still queued.
    if (downReported_.load() && stopping_.load()) {
        error = kNotOpen;
        return false;
    }
    if (!conn.backend->connect(error)) {
        std::lock_guard<std::mutex> lock(logMutex_);
        // The flag is shared by the pool: an outage is logged once, and later failures stay silent
        // until some connection succeeds.
        if (!downReported_.load()) logf("База данных недоступна: %s", error.c_str());
        downReported_.store(true);
        return false;
    }
    std::lock_guard<std::mutex> lock(logMutex_);
    // One line for the pool's first connection; each one that comes back
    // (or the first after an outage) says so.
    if (!connectedOnce_.load())
        logf("База данных: %s", conn.backend->describe().c_str());
    else if (conn.connectedOnce || downReported_.load())
        logf("Соединение с базой данных восстановлено: %s", conn.backend->describe().c_str());
    connectedOnce_.store(true);
    conn.connectedOnce = true;
    downReported_.store(false);
    return true;
}

DbResult DbWorker::execute(Connection& conn, const DbRequest& request) {
    const bool mine = request.session != 0 && request.session == conn.activeSession;
    switch (request.op) {
    case DbRequest::Op::Run: {
        if (request.session != 0 && !mine) return DbResult::failure(kNoTransaction, dbcode::kTransaction);
        if (mine && conn.sessionFailed) return DbResult::failure(kTransactionAborted, dbcode::kTransaction);
        std::string error;
        if (!ensureConnected(conn, error)) {
            if (mine) conn.sessionFailed = true;
            return DbResult::failure(engineErrorMessage(dbcode::kConnection, error), dbcode::kConnection);
        }
        // Checked again because ensureConnected may just have reconnected. Without this the
        // statement would run outside its transaction and be committed on its own.
        if (mine && conn.sessionFailed) return DbResult::failure(kTransactionAborted, dbcode::kTransaction);
        DbResult r = conn.backend->run(request.sql, request.params);
        // One failed statement dooms its transaction on every backend, as it
        // does on PostgreSQL, so scripts see the same rule everywhere.
        if (!r.ok && mine) conn.sessionFailed = true;
        return r;
    }
    case DbRequest::Op::Begin: {
        std::string error;
        if (!ensureConnected(conn, error))
            return DbResult::failure(engineErrorMessage(dbcode::kConnection, error), dbcode::kConnection);
        DbResult r = conn.backend->begin();
        if (r.ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            conn.activeSession = request.session;
            conn.sessionFailed = false;
        }
        return r;
    }
    case DbRequest::Op::Commit: {
        if (!mine) return DbResult::failure(kNoTransaction, dbcode::kTransaction);
        // The session ends whatever the commit brings, so the connection is free for other work.
        // sessionFailed survives this call and is read next.
        endSession(conn);
        if (conn.sessionFailed || !conn.backend->connected()) {
            if (conn.backend->connected()) conn.backend->rollback();
            return DbResult::failure(kTransactionAborted, dbcode::kTransaction);
        }
        DbResult r = conn.backend->commit();
        // A failed commit can leave the transaction open in SQLite, and the next BEGIN would then
        // fail.
        if (!r.ok) conn.backend->rollback();
        return r;
    }
    case DbRequest::Op::Rollback: {
        // Rolling back a session that is not open succeeds, as there is nothing to undo.
        if (!mine) return {};
        endSession(conn);
        if (conn.backend->connected()) return conn.backend->rollback();
        return {};
    }
    }
    return DbResult::failure(kNotOpen, dbcode::kConnection);
}

// Takes the mutex itself, so it must not be called with it held.
void DbWorker::endSession(Connection& conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    conn.activeSession = 0;
}

void DbWorker::runGroup(Connection& conn, std::vector<Queued>& group, std::vector<DbCompletion>& done) {
    done.reserve(group.size());
    if (group.size() == 1) {
        done.push_back(DbCompletion{group[0].id, group[0].request.tag, execute(conn, group[0].request)});
        return;
    }
    std::string error;
    bool grouped = ensureConnected(conn, error) && conn.backend->begin().ok;
    // If the shared transaction cannot start, each request goes through execute alone and gets its
    // own result or error.
    if (!grouped) {
        for (Queued& q : group) done.push_back(DbCompletion{q.id, q.request.tag, execute(conn, q.request)});
        return;
    }
    // Each statement under its own savepoint: one that fails is undone alone
    // and fails alone, as it would have by itself.
    static const std::vector<DbValue> kNone;
    for (Queued& q : group) {
        conn.backend->run("SAVEPOINT vyr_group", kNone);
        DbResult r = conn.backend->run(q.request.sql, q.request.params);
        if (!r.ok) conn.backend->run("ROLLBACK TO vyr_group", kNone);
        // ROLLBACK TO undoes the work but keeps the savepoint, so the release is needed after a
        // failure too. If the second of three inserts fails, the first and third are still
        // committed.
        conn.backend->run("RELEASE vyr_group", kNone);
        done.push_back(DbCompletion{q.id, q.request.tag, std::move(r)});
    }
    DbResult committed = conn.backend->commit();
    if (!committed.ok) {
        conn.backend->rollback();
        // Nothing reached the disk, so results that looked good take the commit's error;
        // statements that had already failed keep their own.
        for (DbCompletion& c : done) {
            if (c.result.ok) c.result = committed;
        }
    }
}

}  // namespace vyr
