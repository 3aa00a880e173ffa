#pragma once
// The script host: the one Lua state and the only road from the server core
// into scripts. Every call is protected; failures are one log line
// "[lua] <label>: <error>" and never reach the caller. Main thread only.
//
// Who calls whom: the server calls the entries of the script port
// (server/script_port.h) with the time of the pass or packet that caused
// them; the host calls the prelude's entry functions; the natives
// (natives.cpp, resource_files.cpp) reach the server back only through the
// game port (server/game_port.h), ScriptHost::of(state).game(). main.cpp
// makes the host with the server's game port and hands it to the server.
// Nothing in script/ is global.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/bytes.h"
#include "server/game_port.h"
#include "server/script_port.h"

struct lua_State;
struct lua_Debug;

namespace vyr {

class ByteReader;
class DbWorker;
class HttpClient;
class ThreadInterrupter;

// What one protected call runs for: the label its failure is logged under
// (an entry word or an event name) and the resource it runs for (empty when
// the prelude dispatches to every resource). This is the record that a call
// budget and per-resource accounting hang on.
struct ScriptCall {
    const char* label = "";
    std::string_view resource;
};

class ScriptHost final : public ScriptPort {
public:
    // The game outlives the host.
    explicit ScriptHost(GamePort& game);
    ~ScriptHost() override;
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // The timeout, the memory cap and the database the server configured.
    void configure(const ScriptSettings& settings) override;
    // Builds a fresh state (closing any previous one): standard libraries,
    // natives, the prelude, the server extras. `now` is script time 0
    // for GetGameTimer. False (and logged) when the prelude or extras fail.
    bool init(double now) override;
    // Closes the state; the entries below then do nothing and return their
    // neutral results.
    void shutdown() override;
    bool ready() const { return state_ != nullptr; }

    // --- the watchdog ------------------------------------------------------------
    // Seconds one call of a resource may run, the handlers it sets off
    // included, before it is aborted with a Lua error; 0 turns
    // the watchdog off. Set before init: init starts the watchdog's timer
    // thread only when there is a budget.
    void setTimeout(double seconds) { timeout_ = seconds; }
    double timeout() const { return timeout_; }
    // Bytes of Lua memory each resource may hold; 0 = no cap. A growth its
    // own code asks for past the cap fails (a memory error in that call);
    // the prelude and the host's own entries are never refused. A resource
    // still (nearly) full after a full collection is stopped by checkMemory.
    void setMemoryLimit(int64_t bytes) { memoryLimit_ = bytes > 0 ? bytes : 0; }
    int64_t memoryLimit() const override { return memoryLimit_; }
    // Run between calls (the tick does): stops the resources that stayed
    // over their cap, each with a log line. Costs nothing while no
    // allocation was refused and no resource went over.
    void checkMemory(double now);
    // "нехватка памяти: ресурс X занимает N МиБ из M МиБ и просит ещё K"
    // for the latest refusal of that resource, or empty when it had none.
    std::string memoryNote(std::string_view resource) const;
    // Time and Lua memory per resource (the metrics and `perf` read it).
    const ScriptUsage& usage() const override { return usage_; }
    ScriptUsage& usage() override { return usage_; }

    // --- entries: `now` is the caller's clock reading ------------------
    // Returns how many of its files failed to load or to run.
    int startResource(const Resource& res, double now) override;
    void stopResource(const std::string& name, double now) override;
    // With `reportNext`, the threads' next wake is asked for too (see
    // nextTickDue); without, it is left unknown.
    void tick(double now, bool reportNext = false) override;
    // When the scripts next need a tick, on the caller's clock: +infinity
    // when no thread waits; -infinity when not known, which is the case
    // after any entry other than a tick that reported it (an event, a
    // command or a database answer may have started threads).
    double nextTickDue() const override { return nextTickDue_; }
    // False only when a handler cancelled the event.
    bool event(const std::string& name, int source, ScriptArgs args, double now) override;
    // The boolean the dispatcher returned; a malformed argument block
    // dispatches the event without arguments.
    bool netEvent(const std::string& name, int source, ByteReader& args, double now) override;
    // True when a script command of that name exists.
    bool command(int source, const std::string& name, const std::string& raw, double now) override;
    // Hands the answers of the database and HTTP workers that arrived since
    // the last call to the threads and callbacks waiting for them.
    void deliverAnswers(double now) override;
    void deliverDbAnswers(double now);
    // The same for the HTTP answers (http.cpp).
    void deliverHttpAnswers(double now);

    // Evaluates a resource manifest in a throw-away sandbox (manifest.cpp).
    // False with the Lua error text in `error` when it fails.
    bool evaluateManifest(const std::string& resource, const std::string& text,
                          ManifestLists& lists, std::string& error) override;
    // Compiles `code` as a Lua text chunk named `chunkName` without running
    // it; false with the compiler's message ("<name>:<line>: ...") in `error`.
    // For scripts the server only ships (client files).
    bool checkSyntax(const std::string& chunkName, const std::string& code, std::string& error) override;

    // --- for the natives --------------------------------------------------------
    // The host that owns `state` (or the state a thread of it runs in).
    static ScriptHost& of(lua_State* state);
    GamePort& game() { return game_; }
    // The database worker, made on first use from the configured database,
    // so a server whose scripts never use DB opens no database.
    DbWorker& database();
    // The HTTP worker, made on first use from the http_* settings (http.cpp).
    HttpClient& http();
    bool hasHttp() const { return http_ != nullptr; }
    // The caller's time of the entry in progress (of the latest one between
    // entries); script time is this minus the time init was given.
    double now() const { return now_; }
    double startSeconds() const { return start_; }
    // The usage slot of the resource whose code runs now (0 between calls),
    // which the database counts each resource's queued requests under.
    uint32_t runningSlot() const { return running_; }

    // --- the one protected-call path ---------------------------------------------
    // Calls the function below `nargs` arguments on `state` (the host's state,
    // a thread of it, or a sandbox the host built) with `now` as the
    // script time for its duration. Returns the Lua status; on failure the
    // error value is left on top. The only lua_pcall in the program: a call
    // budget and per-call accounting belong here, and resuming a suspended
    // thread later (lua_resume) belongs beside it with the same reporting.
    int protectedCall(lua_State* state, const ScriptCall& call, int nargs, int nresults,
                      double now);
    // protectedCall on the host's state; a failure is logged as
    // "[lua] <label>: <error>" and popped. Tools and tests run chunks with it.
    bool call(const ScriptCall& call, int nargs, int nresults, double now);
    // Bytes the state holds (0 when closed), for monitoring.
    size_t memoryBytes() const override;
    // The state itself, for tests and tools that push their own chunks.
    lua_State* state() { return state_; }

private:
    // One call in progress: a protected call or a handler or thread run the
    // prelude announced. `nested` is the time of the calls nested in it, so
    // that its accounting is its own time; the budget start of a dispatch
    // (not `counted`) moves on by it too.
    struct Frame {
        uint32_t slot = 0;
        lua_State* lua = nullptr;          // the state (thread) its code runs in
        lua_State* outerWatched = nullptr;  // what was watched before it began
        double start = 0.0;
        double budgetStart = 0.0;
        double nested = 0.0;
        bool stopSeen = false;  // the stop was already requested when it began
        bool counted = false;   // a call of its resource (else bookkeeping)
        bool own = false;       // a handler or thread run: the resource's own code
    };
    void enter(uint32_t slot, bool counted, lua_State* lua);
    void leave(bool failed);
    bool overBudget(double now) const;
    lua_State* newState();
    static void watchdogHook(lua_State* state, lua_Debug* ar);
    static void onInterrupt(void* host);
    static int watchCoroutine(lua_State* state);
    static int unwatchCoroutine(lua_State* state);
    static void* allocate(void* host, void* block, size_t oldSize, size_t newSize);
    static int enterResource(lua_State* state);
    static int leaveResource(lua_State* state);
    static int pushMemoryNote(lua_State* state);
    bool refusesGrowth(uint32_t slot, int64_t growth);
    static int countScriptError(lua_State* state);

    struct EntryCall;
    bool runEntry(EntryCall& entry, const ScriptCall& call, double now);
    void notify(const char* entry, const ScriptCall& call, int (*pushFixed)(lua_State*, const void*),
                const void* fixed, double now);
    static int callEntry(lua_State* state);

    GamePort& game_;
    // The database and its queue limits (configure); the timeout and the
    // memory cap are kept below.
    ScriptSettings settings_;
    lua_State* state_ = nullptr;
    double start_ = 0.0;
    double now_ = 0.0;
    int depth_ = 0;  // protected calls in progress (natives call back in)
    double nextTickDue_ = -HUGE_VAL;
    bool reportingTick_ = false;  // the tick in progress reports nextTickDue_
    // Lives as long as the state: shutdown finishes its queue and closes it.
    std::unique_ptr<DbWorker> db_;
    // Lives as long as the state: shutdown cancels what is in flight.
    std::unique_ptr<HttpClient> http_;
    double timeout_ = 5.0;
    std::vector<Frame> frames_;
    uint32_t running_ = 0;  // the slot new Lua memory is charged to
    int64_t memoryLimit_ = 0;
    // Set by the allocator when a resource is refused or goes past its cap
    // by a growth that may not fail; checkMemory looks only then.
    bool memoryCheckDue_ = false;
    // The state whose code runs now, for the watchdog's interrupt to hook;
    // null outside calls. Set on the main thread only.
    std::atomic<lua_State*> watched_{nullptr};
    std::unique_ptr<ThreadInterrupter> interrupter_;
    ScriptUsage usage_;
};

// Logs the value on top of `state` (a state of a host) as
// "[lua] <label>: <text>" and pops it; never raises, whatever the value's
// metamethods do.
void reportLuaError(lua_State* state, const char* label);

}  // namespace vyr
