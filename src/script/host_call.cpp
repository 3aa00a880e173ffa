// The one protected-call path: every call into Lua goes through
// protectedCall, which keeps the frames the watchdog and the per-resource
// accounting read, and every failure is reported by reportLuaError.
#include "script/host.h"

#include <lua.hpp>

#include <cmath>
#include <string>

#include "script/crash_where.h"
#include "util/interrupt.h"
#include "util/log.h"

namespace vyr {

namespace {

// luaL_tolstring honours __tostring, which is script code and may fail; run
// it protected so that reporting an error can never raise another one.
int errorToText(lua_State* state) {
    luaL_tolstring(state, 1, nullptr);
    return 1;
}

}  // namespace

void reportLuaError(lua_State* state, const char* label) {
    std::string text;
    const int type = lua_type(state, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t len = 0;
        const char* s = lua_tolstring(state, -1, &len);
        text.assign(s, len);
    } else if (lua_checkstack(state, 2)) {
        lua_pushcfunction(state, errorToText);
        lua_pushvalue(state, -2);
        // A __tostring is script code like any other, so it goes through the
        // same path (and will fall under the same budget).
        ScriptHost& host = ScriptHost::of(state);
        if (host.protectedCall(state, ScriptCall{label, {}}, 1, 1, host.now()) == LUA_OK &&
            lua_type(state, -1) == LUA_TSTRING) {
            size_t len = 0;
            const char* s = lua_tolstring(state, -1, &len);
            text.assign(s, len);
        } else {
            text = luaL_typename(state, -2);
        }
        lua_pop(state, 1);
    } else {
        text = luaL_typename(state, -1);
    }
    logf("[lua] %s: %s", label, text.c_str());
    lua_pop(state, 1);
}

void ScriptHost::enter(uint32_t slot, bool counted, lua_State* lua) {
    const double t = game_.clock();
    Frame frame;
    frame.slot = slot;
    frame.lua = lua;
    frame.outerWatched = watched_.load(std::memory_order_relaxed);
    frame.start = t;
    frame.budgetStart = t;
    frame.stopSeen = game_.stopping();
    frame.counted = counted;
    // Set off by a call that is already over its budget (a loop raising
    // events): it ends at its first line, and the loop is reached sooner.
    if (overBudget(t)) lua_sethook(lua, watchdogHook, LUA_MASKCOUNT, 1);
    frames_.push_back(frame);
    running_ = slot;
    watched_.store(lua, std::memory_order_relaxed);
    noteScriptCall(&usage_.name(slot), lua);
    if (interrupter_) interrupter_->setBusy(true);
}

void ScriptHost::leave(bool failed) {
    const double t = game_.clock();
    const Frame frame = frames_.back();
    frames_.pop_back();
    // The state that ran before this call began runs again (an outer
    // handler, or a coroutine of a script's own that raised an event).
    watched_.store(frame.outerWatched, std::memory_order_relaxed);
    const double wall = t - frame.start;
    const double self = wall - frame.nested;
    if (frame.counted)
        usage_.recordCall(frame.slot, wall, self, failed, t);
    else
        usage_.addTime(frame.slot, self);
    if (frames_.empty()) {
        running_ = 0;
        noteScriptCall(nullptr, nullptr);
        if (interrupter_) interrupter_->setBusy(false);
        return;
    }
    Frame& outer = frames_.back();
    outer.nested += wall;
    outer.budgetStart += wall;
    running_ = outer.slot;
    noteScriptCall(&usage_.name(outer.slot), outer.lua);
    // Back in a call that went over its budget meanwhile: caught at its next
    // line rather than at the next interrupt.
    if (frame.outerWatched != nullptr && overBudget(t))
        lua_sethook(frame.outerWatched, watchdogHook, LUA_MASKCOUNT, 1);
}

int ScriptHost::protectedCall(lua_State* state, const ScriptCall& call, int nargs, int nresults,
                              double now) {
    const double outer = now_;
    const bool nested = depth_ > 0;
    if (!nested && !reportingTick_) nextTickDue_ = -HUGE_VAL;
    now_ = now;
    ++depth_;
    const size_t frames = frames_.size();
    // Calls made for one resource count as its calls; a dispatch to all of
    // them is the prelude's bookkeeping, its handlers announce themselves.
    enter(usage_.slotOf(call.resource), !call.resource.empty(), state);
    const int status = lua_pcall(state, nargs, nresults, 0);
    // Frames an error unwound past without their leave are dropped.
    frames_.resize(frames + 1);
    leave(status != LUA_OK);
    --depth_;
    // An inner call (a native starting a resource) hands the outer call its
    // time back; between entries the latest time stays readable.
    if (nested) now_ = outer;
    return status;
}

bool ScriptHost::call(const ScriptCall& call, int nargs, int nresults, double now) {
    if (protectedCall(state_, call, nargs, nresults, now) == LUA_OK) return true;
    reportLuaError(state_, call.label);
    game_.countScriptError();
    return false;
}

}  // namespace vyr
