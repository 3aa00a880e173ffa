#pragma once
// The database worker: threads that each own one connection and run the
// statements handed to them, so that the main loop never waits for a disk or
// a network. Completions wait in a queue that the main thread takes from; a
// wake hook tells the main loop that one is ready.
//
// Requests of one lane (a script thread) run one at a time, in the order
// they came; requests of different lanes may run at once on different
// connections. Transactions are sessions: one stays on the connection that
// began it, and while it is open that connection runs only its statements,
// so nobody else's statement can land inside it or be undone with it. With
// one connection (SQLite) everything runs in order, as before.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/backend.h"
#include "db/value.h"

namespace vyr {

struct DbRequest {
    enum class Op : uint8_t { Run, Begin, Commit, Rollback };
    Op op = Op::Run;
    // 0: a statement of its own (committed when done); else the transaction
    // session from newSession() that it belongs to.
    uint64_t session = 0;
    std::string sql;
    std::vector<DbValue> params;
    // Requests of one lane run in order, one at a time; 0: no order kept.
    uint64_t lane = 0;
    // The submitter's own mark, handed back untouched in the completion.
    uint32_t tag = 0;
    // Whose requests these are (a script resource): each owner has its own
    // share of the queue (DbQueueLimits).
    uint32_t owner = 0;
};

// What one owner may have waiting or running at once, so that a script loop
// that queues without ever awaiting gets errors instead of eating the memory.
// A request alone is always taken, however large: the bound stops piles, not
// one big value.
struct DbQueueLimits {
    size_t statements = 10000;
    size_t bytes = size_t{64} << 20;  // the statements' texts and values, and their upkeep
};

// Why submit refused a request.
enum class DbRefusal : uint8_t {
    None,
    Queue,       // the whole queue (every owner together) is full
    Statements,  // the owner has DbQueueLimits::statements waiting
    Bytes,       // the request would take the owner past DbQueueLimits::bytes
};

struct DbCompletion {
    uint64_t id = 0;  // as returned by submit
    uint32_t tag = 0;
    DbResult result;
    // The request's owner and what it was counted at: its share is freed
    // when the answer is taken, since until then whoever waits for it holds
    // its memory too.
    uint32_t owner = 0;
    size_t counted = 0;
};

class DbWorker {
public:
    using BackendFactory = std::function<std::unique_ptr<DbBackend>()>;

    // The backend is made, and connected, on the worker thread when the first
    // request arrives: a server that never uses its database opens nothing.
    // `connections` backends (at least one) share the queue.
    explicit DbWorker(BackendFactory factory, std::string engine = "sqlite", size_t connections = 1);
    // Runs what is still queued (a write that was handed over is not lost),
    // rolls back a transaction nobody can finish any more, then joins.
    ~DbWorker();
    DbWorker(const DbWorker&) = delete;
    DbWorker& operator=(const DbWorker&) = delete;

    // Queues a request; returns its id (never 0), or 0 when it is refused
    // (the caller reports it; `why`, when given, says why). Only statements
    // and the start of a transaction are refused: the end of one always
    // gets in, or it would stay open and hold everybody up. Any thread; used
    // by the main thread.
    uint64_t submit(DbRequest request, DbRefusal* why = nullptr);
    // The bounds of each owner's share; the defaults until set. Any thread.
    void setLimits(const DbQueueLimits& limits);
    DbQueueLimits limits() const;
    // "sqlite" or "postgresql": which engine the setting names (known
    // without connecting). Any thread.
    const char* engine() const { return engine_.c_str(); }
    // A fresh transaction session id. Any thread.
    uint64_t newSession();
    // Moves every completion ready so far into `out` (appended). Main thread.
    void takeCompletions(std::vector<DbCompletion>& out);
    // True when a completion waits; cheap enough for every main-loop pass.
    bool hasCompletions() const;
    // Called on the worker thread after each batch of completions is queued,
    // to cut the main loop's wait short. Set before the first submit.
    void setWakeHook(std::function<void()> hook);
    // Requests queued or running, for tests and shutdown.
    size_t inFlight() const;
    // Requests of `owner` queued, running or answered but not yet taken,
    // and the bytes they are counted at.
    size_t pendingOf(uint32_t owner) const;
    size_t pendingBytesOf(uint32_t owner) const;

    // Requests waiting at once, every owner together: the last guard when
    // many owners each stay within their share.
    static constexpr size_t kMaxQueued = 100000;

private:
    struct Queued {
        uint64_t id;
        DbRequest request;
        size_t bytes;  // what it is counted at against its owner's share
    };
    struct Share {
        size_t statements = 0;
        size_t bytes = 0;
    };
    // One connection and what its thread knows of it.
    struct Connection {
        std::unique_ptr<DbBackend> backend;  // its thread only
        uint64_t activeSession = 0;          // the open transaction, 0 for none (mutex_)
        bool sessionFailed = false;          // a statement of it failed (its thread only)
        bool connectedOnce = false;          // its thread only
        std::thread thread;
    };
    void threadMain(Connection& conn);
    // Index into queue_ of the next request `conn` may run, or -1. Holds mutex_.
    long nextRunnable(const Connection& conn) const;
    DbResult execute(Connection& conn, const DbRequest& request);
    void runGroup(Connection& conn, std::vector<Queued>& group, std::vector<DbCompletion>& done);
    bool ensureConnected(Connection& conn, std::string& error);
    void finish(const std::vector<Queued>& group, std::vector<DbCompletion>& done);
    void release(const DbCompletion& c);  // holds mutex_
    bool sessionOwned(uint64_t session) const;  // holds mutex_
    void endSession(Connection& conn);

    BackendFactory factory_;
    const std::string engine_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::atomic<bool> downReported_{false};
    std::atomic<bool> connectedOnce_{false};
    std::mutex logMutex_;  // one "down" or "restored" line for all connections

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    DbQueueLimits limits_;
    std::unordered_map<uint32_t, Share> shares_;  // owners with requests not yet taken back
    std::vector<DbCompletion> completions_;
    std::atomic<bool> hasCompletions_{false};
    std::function<void()> wakeHook_;
    uint64_t nextId_ = 1;
    uint64_t nextSession_ = 1;
    std::unordered_map<uint64_t, size_t> busyLanes_;  // lanes with a request running
    size_t running_ = 0;
    bool started_ = false;
    std::atomic<bool> stopping_{false};
};

// True when `sql` may share a commit with its neighbours: plain reads and
// writes. Schema changes, VACUUM and the like run alone.
bool dbGroupable(const std::string& sql);
// True when `sql` would start or end a transaction by hand, which scripts
// must do through sessions instead.
bool dbControlsTransaction(const std::string& sql);

}  // namespace vyr
