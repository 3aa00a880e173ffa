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
    size_t bytes = kUpkeep + request.sql.size() + request.params.size() * (sizeof(DbValue) + 16);
    for (const DbValue& v : request.params) bytes += v.bytes.size();
    return bytes;
}

// Ending a transaction is never refused: it frees what the transaction holds.
bool refusable(const DbRequest& request) {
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
    while (i < n && std::isalpha(static_cast<unsigned char>(sql[i])))
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return word;
}

}  // namespace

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

DbWorker::DbWorker(BackendFactory factory, std::string engine)
    : factory_(std::move(factory)), engine_(std::move(engine)) {}

DbWorker::~DbWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

uint64_t DbWorker::submit(DbRequest request, DbRefusal* why) {
    uint64_t id;
    DbRefusal refusal = DbRefusal::None;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t bytes = requestBytes(request);
        Share& share = shares_[request.owner];
        if (refusable(request)) {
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
        if (!thread_.joinable()) thread_ = std::thread([this] { threadMain(); });
    }
    if (why) *why = refusal;
    wake_.notify_one();
    return id;
}

void DbWorker::setLimits(const DbQueueLimits& limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
}

DbQueueLimits DbWorker::limits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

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

uint64_t DbWorker::newSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextSession_++;
}

void DbWorker::takeCompletions(std::vector<DbCompletion>& out) {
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

size_t DbWorker::inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + running_;
}

long DbWorker::nextRunnable() const {
    if (activeSession_ == 0) return queue_.empty() ? -1 : 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
        if (queue_[i].request.session == activeSession_) return static_cast<long>(i);
    }
    return -1;
}

void DbWorker::threadMain() {
    std::vector<Queued> group;
    std::vector<DbCompletion> done;
    for (;;) {
        group.clear();
        done.clear();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || nextRunnable() >= 0; });
            const long at = nextRunnable();
            if (at < 0) {
                if (queue_.empty() && activeSession_ == 0) return;
                // Stopping with a transaction open whose owner is gone: undo
                // it so that the statements queued behind it can run.
                lock.unlock();
                if (backend_ && backend_->connected()) backend_->rollback();
                activeSession_ = 0;
                continue;
            }
            auto first = queue_.begin() + at;
            const bool groupable = backend_ && backend_->groupsCommits() && activeSession_ == 0 &&
                                   first->request.session == 0 && first->request.op == DbRequest::Op::Run &&
                                   dbGroupable(first->request.sql);
            group.push_back(std::move(*first));
            queue_.erase(first);
            while (groupable && group.size() < kMaxGroup && !queue_.empty()) {
                const DbRequest& next = queue_.front().request;
                if (next.session != 0 || next.op != DbRequest::Op::Run || !dbGroupable(next.sql)) break;
                group.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            running_ = group.size();
        }
        runGroup(group, done);
        finish(group, done);
    }
}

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
        running_ = 0;
        hasCompletions_.store(true, std::memory_order_release);
        hook = wakeHook_;
    }
    if (hook) hook();
}

bool DbWorker::ensureConnected(std::string& error) {
    if (!backend_) backend_ = factory_();
    if (backend_->connected()) return true;
    if (activeSession_ != 0) sessionFailed_ = true;  // the transaction went with the connection
    // While stopping, a server already known to be down is not waited for
    // again for every statement still queued.
    if (downReported_ && stopping_.load()) {
        error = kNotOpen;
        return false;
    }
    if (!backend_->connect(error)) {
        if (!downReported_) logf("База данных недоступна: %s", error.c_str());
        downReported_ = true;
        return false;
    }
    if (connectedOnce_)
        logf("Соединение с базой данных восстановлено: %s", backend_->describe().c_str());
    else
        logf("База данных: %s", backend_->describe().c_str());
    connectedOnce_ = true;
    downReported_ = false;
    return true;
}

DbResult DbWorker::execute(const DbRequest& request) {
    const bool mine = request.session != 0 && request.session == activeSession_;
    switch (request.op) {
    case DbRequest::Op::Run: {
        if (request.session != 0 && !mine) return DbResult::failure(kNoTransaction, dbcode::kTransaction);
        if (mine && sessionFailed_) return DbResult::failure(kTransactionAborted, dbcode::kTransaction);
        std::string error;
        if (!ensureConnected(error)) {
            if (mine) sessionFailed_ = true;
            return DbResult::failure(engineErrorMessage(dbcode::kConnection, error), dbcode::kConnection);
        }
        if (mine && sessionFailed_) return DbResult::failure(kTransactionAborted, dbcode::kTransaction);
        DbResult r = backend_->run(request.sql, request.params);
        // One failed statement dooms its transaction on every backend, as it
        // does on PostgreSQL, so scripts see the same rule everywhere.
        if (!r.ok && mine) sessionFailed_ = true;
        return r;
    }
    case DbRequest::Op::Begin: {
        std::string error;
        if (!ensureConnected(error)) return DbResult::failure(engineErrorMessage(dbcode::kConnection, error), dbcode::kConnection);
        DbResult r = backend_->begin();
        if (r.ok) {
            activeSession_ = request.session;
            sessionFailed_ = false;
        }
        return r;
    }
    case DbRequest::Op::Commit: {
        if (!mine) return DbResult::failure(kNoTransaction, dbcode::kTransaction);
        activeSession_ = 0;
        if (sessionFailed_ || !backend_->connected()) {
            if (backend_->connected()) backend_->rollback();
            return DbResult::failure(kTransactionAborted, dbcode::kTransaction);
        }
        DbResult r = backend_->commit();
        if (!r.ok) backend_->rollback();
        return r;
    }
    case DbRequest::Op::Rollback: {
        if (!mine) return {};
        activeSession_ = 0;
        if (backend_->connected()) return backend_->rollback();
        return {};
    }
    }
    return DbResult::failure(kNotOpen, dbcode::kConnection);
}

void DbWorker::runGroup(std::vector<Queued>& group, std::vector<DbCompletion>& done) {
    done.reserve(group.size());
    if (group.size() == 1) {
        done.push_back(DbCompletion{group[0].id, group[0].request.tag, execute(group[0].request)});
        return;
    }
    std::string error;
    bool grouped = ensureConnected(error) && backend_->begin().ok;
    if (!grouped) {
        for (Queued& q : group) done.push_back(DbCompletion{q.id, q.request.tag, execute(q.request)});
        return;
    }
    // Each statement under its own savepoint: one that fails is undone alone
    // and fails alone, as it would have by itself.
    static const std::vector<DbValue> kNone;
    for (Queued& q : group) {
        backend_->run("SAVEPOINT vyr_group", kNone);
        DbResult r = backend_->run(q.request.sql, q.request.params);
        if (!r.ok) backend_->run("ROLLBACK TO vyr_group", kNone);
        backend_->run("RELEASE vyr_group", kNone);
        done.push_back(DbCompletion{q.id, q.request.tag, std::move(r)});
    }
    DbResult committed = backend_->commit();
    if (!committed.ok) {
        backend_->rollback();
        for (DbCompletion& c : done) {
            if (c.result.ok) c.result = committed;
        }
    }
}

}  // namespace vyr
