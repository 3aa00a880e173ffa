// The script host's state and its life: the one Lua state, built with the
// libraries, the globals and the prelude, and closed before the server's
// records go; the database worker that lives as long as the state.
//
// The host's other concerns have files of their own: the protected-call
// path (host_call.cpp), the watchdog (host_watchdog.cpp), the memory caps
// (host_memory.cpp) and the entries the server calls, with their dispatch to
// the prelude (host_entries.cpp).
#include "script/host.h"

#include <lua.hpp>

#include <memory>
#include <string>

#include "db/worker.h"
#include "net/http_client.h"
#include "script/crash_where.h"
#include "script/db.h"
#include "script/http.h"
#include "script/host_internal.h"
#include "util/interrupt.h"
#include "util/log.h"

namespace vyr {

namespace {

// Loaded with the string loader, so its chunk name is this text itself.
constexpr const char* kServerExtras = "__isServer = true; RegisterNetEvent(\"chat:addMessage\")";

// While a call runs, the watchdog's timer thread interrupts the main thread
// this often to hook the running state, and the hook looks at the clock.
// Between interrupts scripts run without any hook: a count hook on all the
// time makes the interpreter stop at every instruction, which costs
// script-heavy work more than half its speed. An abort comes within the
// budget plus this, a stop within this.
constexpr int kInterruptMs = 50;

// Lua's own default panic behaviour, written to the log: the process ends.
int onPanic(lua_State* state) {
    const char* text = lua_tostring(state, -1);
    logf("[lua] %s: %s", "panic", text ? text : "?");
    return 0;
}

}  // namespace

ScriptHost::ScriptHost(GamePort& game) : game_(game) {}

ScriptHost::~ScriptHost() { shutdown(); }

void ScriptHost::configure(const ScriptSettings& settings) {
    settings_ = settings;
    setTimeout(settings.timeoutSeconds);
    setMemoryLimit(settings.memoryLimitBytes);
}

ScriptHost& ScriptHost::of(lua_State* state) {
    return **static_cast<ScriptHost**>(lua_getextraspace(state));
}

// A state whose memory is charged to resources.
lua_State* ScriptHost::newState() {
    lua_State* state = lua_newstate(allocate, this);
    if (!state) return nullptr;
    lua_atpanic(state, onPanic);
    *static_cast<ScriptHost**>(lua_getextraspace(state)) = this;
    return state;
}

bool ScriptHost::init(double now) {
    if (state_) shutdown();
    start_ = now;
    now_ = now;
    state_ = newState();
    if (!state_) {
        logf("[lua] %s: %s", "prelude", "not enough memory");
        return false;
    }
    luaL_openlibs(state_);
    // Every global the host gives scripts, in this one place and before the
    // prelude runs: the natives, then each library of globals of its own
    // (one line each), then the private hooks the prelude takes and hides.
    registerNatives(state_, *this);
    registerCrashTrigger(state_);
    registerDb(state_);
    registerHttp(state_);
    lua_register(state_, "__enterResource", enterResource);
    lua_register(state_, "__leaveResource", leaveResource);
    lua_register(state_, "__memoryNote", pushMemoryNote);
    lua_register(state_, "__countScriptError", countScriptError);
    lua_register(state_, "__watchCoroutine", watchCoroutine);
    lua_register(state_, "__unwatchCoroutine", unwatchCoroutine);
    lua_settop(state_, 0);

    if (luaL_loadbufferx(state_, kPreludeText, kPreludeText_size, "@prelude.lua", "t") != LUA_OK) {
        reportLuaError(state_, "prelude");
        return false;
    }
    if (timeout_ > 0.0) interrupter_ = std::make_unique<ThreadInterrupter>(onInterrupt, this, kInterruptMs);
    if (!call(ScriptCall{"prelude", {}}, 0, 0, now)) return false;

    if (luaL_loadstring(state_, kServerExtras) != LUA_OK) {
        reportLuaError(state_, "server extras");
        return false;
    }
    return call(ScriptCall{"server extras", {}}, 0, 0, now);
}

void ScriptHost::shutdown() {
    // Finalizers run inside lua_close and may call natives; the entries see
    // a closed host by then, so nothing starts a new call into the dying state.
    lua_State* closing = state_;
    state_ = nullptr;
    // No interrupt may come for a state that is going away.
    interrupter_.reset();
    watched_.store(nullptr, std::memory_order_relaxed);
    if (closing) lua_close(closing);
    // Then the database (a finalizer may still have handed it a statement):
    // its queue runs to the end, so a write a script handed over is kept, and
    // a transaction nobody can finish any more is rolled back.
    db_.reset();
    http_.reset();
}

DbWorker& ScriptHost::database() {
    if (!db_) {
        const std::string setting = settings_.database;
        // SQLite has one writer at a time: one connection, whose commits
        // queued writes share; a server engine gets the pool.
        const size_t connections = isPostgresUrl(setting) ? settings_.dbConnections : 1;
        db_ = std::make_unique<DbWorker>([setting] { return makeBackend(setting); }, engineOf(setting), connections);
        db_->setLimits(DbQueueLimits{settings_.dbMaxPending, settings_.dbMaxPendingBytes});
        GamePort* game = &game_;  // outlives the host, and so the worker
        db_->setWakeHook([game] { game->wakeMainLoop(); });
    }
    return *db_;
}

size_t ScriptHost::memoryBytes() const {
    if (!state_) return 0;
    return static_cast<size_t>(lua_gc(state_, LUA_GCCOUNT, 0)) * 1024 +
           static_cast<size_t>(lua_gc(state_, LUA_GCCOUNTB, 0));
}

}  // namespace vyr
