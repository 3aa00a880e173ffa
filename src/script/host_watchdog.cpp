// The watchdog's glue: the interrupt that hooks the running state, the hook
// that ends a call over its budget or one the server's stop cuts short, and
// the prelude's announcements of the handler, thread or coroutine that runs.
#include "script/host.h"

#include <lua.hpp>

#include <cstring>
#include <string_view>

namespace vyr {

namespace {

// How many frames up from a library call the watchdog looks for the script
// line that made it.
constexpr int kCallerSearchDepth = 8;

}  // namespace

// A call of a resource (a handler or thread run, a start or stop) has the
// budget for all it does, the handlers it sets off included, so that a loop
// that raises events cannot hold the server for longer; those handlers
// have their own budgets too. The host's dispatch to all handlers or threads
// (an event of the server, a tick) is bookkeeping: only its own time counts.
bool ScriptHost::overBudget(double now) const {
    if (timeout_ <= 0.0) return false;
    for (const Frame& frame : frames_) {
        if (now - (frame.counted ? frame.start : frame.budgetStart) > timeout_) return true;
    }
    return false;
}

// Runs on the main thread, interrupting it (a signal handler on POSIX; on
// Windows the main thread stands still meanwhile): sets a hook on the state
// that runs now, at its next instruction. Setting a hook is the one thing
// the interpreter allows from such a place.
void ScriptHost::onInterrupt(void* hostPtr) {
    auto* host = static_cast<ScriptHost*>(hostPtr);
    lua_State* state = host->watched_.load(std::memory_order_relaxed);
    if (state != nullptr) lua_sethook(state, watchdogHook, LUA_MASKCOUNT, 1);
}

// Set by onInterrupt, on the main thread in the state's own code. Raising
// here ends the running handler or thread like any other Lua error, with the
// line it was on. When the call is within its budget the hook takes itself
// off again, so code runs without it until the next interrupt; once it has
// raised it stays, so a `pcall` around the loop gets the error again at
// once.
void ScriptHost::watchdogHook(lua_State* state, lua_Debug* ar) {
    ScriptHost& host = of(state);
    bool stopping = false;
    bool late = false;
    if (!host.frames_.empty()) {
        stopping = !host.frames_.back().stopSeen && host.game_.stopping();
        late = host.overBudget(host.game_.clock());
    }
    if (!stopping && !late) {
        lua_sethook(state, nullptr, 0, 0);
        return;
    }
    if (lua_getinfo(state, "Sl", ar) == 0) return;
    // A long library call (a pattern match, string.rep, table.sort) runs the
    // hook from inside its loop: the line to name is that of the script
    // code that called it, a few C frames up at most (pcall, say).
    const lua_Debug* where = ar;
    lua_Debug caller;
    for (int level = 1; level <= kCallerSearchDepth && std::strcmp(where->what, "C") == 0; ++level) {
        if (lua_getstack(state, level, &caller) == 0 || lua_getinfo(state, "Sl", &caller) == 0) break;
        where = &caller;
    }
    // The prelude's own bookkeeping is short and must finish (it reports the
    // failure and goes on with the other handlers); the script is caught the
    // next time the hook finds it in its own code.
    if (std::strcmp(where->source, "@prelude.lua") == 0) return;
    if (stopping)
        lua_pushfstring(state, "%s:%d: %s", where->short_src, where->currentline,
                        "сервер останавливается, вызов прерван");
    else
        lua_pushfstring(state, "%s:%d: %s (%f с)", where->short_src, where->currentline,
                        "превышено время выполнения", static_cast<lua_Number>(host.timeout_));
    lua_error(state);
}

// The prelude announces each handler or thread run: enterResource(name,
// coroutine) before, leaveResource(failed) after. Kept off the globals by
// the prelude.
int ScriptHost::enterResource(lua_State* state) {
    ScriptHost& host = of(state);
    size_t len = 0;
    const char* name = lua_type(state, 1) == LUA_TSTRING ? lua_tolstring(state, 1, &len) : "";
    lua_State* co = lua_tothread(state, 2);
    host.enter(host.usage_.slotOf(std::string_view(name, len)), true, co ? co : state);
    // Only here does a resource's memory cap refuse anything.
    host.frames_.back().own = true;
    return 0;
}

int ScriptHost::leaveResource(lua_State* state) {
    ScriptHost& host = of(state);
    // A frame the watchdog's error skipped is not ours to close.
    if (host.frames_.size() > static_cast<size_t>(host.depth_)) host.leave(lua_toboolean(state, 1) != 0);
    return 0;
}

// The prelude reports the errors it catches itself (a failed handler or
// thread, a watchdog abort inside one, a file of a start that did not load)
// through this, so the published error count agrees with the log and perf.
int ScriptHost::countScriptError(lua_State* state) {
    of(state).game_.countScriptError();
    return 0;
}

// A coroutine of a script's own runs in a state the host did not resume:
// the prelude's coroutine.resume and coroutine.wrap name it while it runs,
// so that the watchdog hooks the code that really runs.
// __watchCoroutine(co) -> what was watched before (light userdata)
int ScriptHost::watchCoroutine(lua_State* state) {
    ScriptHost& host = of(state);
    lua_pushlightuserdata(state, host.watched_.load(std::memory_order_relaxed));
    if (lua_State* co = lua_tothread(state, 1)) host.watched_.store(co, std::memory_order_relaxed);
    return 1;
}

// __unwatchCoroutine(before, ...) -> ...: the resumer runs again.
int ScriptHost::unwatchCoroutine(lua_State* state) {
    ScriptHost& host = of(state);
    host.watched_.store(static_cast<lua_State*>(lua_touserdata(state, 1)), std::memory_order_relaxed);
    return lua_gettop(state) - 1;
}

}  // namespace vyr
