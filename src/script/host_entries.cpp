// The entries the server calls (resource start and stop, the tick, events,
// network events, commands, database answers) and their dispatch: each is
// one protected call of a prelude entry function, with its arguments pushed
// inside that call.
#include "script/host.h"

#include <lua.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "db/worker.h"
#include "net/bytes.h"
#include "script/db.h"
#include "script/luaargs.h"
#include "util/log.h"

namespace vyr {

namespace {

void pushString(lua_State* state, const std::string& s) { lua_pushlstring(state, s.data(), s.size()); }

int pushResourceArgs(lua_State* state, const void* p) {
    const Resource& res = *static_cast<const Resource*>(p);
    pushString(state, res.name);
    lua_createtable(state, static_cast<int>(res.serverFiles.size()), 0);
    lua_Integer index = 0;
    for (const ResourceFile& file : res.serverFiles) {
        lua_createtable(state, 0, 2);
        pushString(state, file.path);
        lua_setfield(state, -2, "path");
        pushString(state, file.code);  // length-preserving: code may hold zero bytes
        lua_setfield(state, -2, "code");
        lua_rawseti(state, -2, ++index);
    }
    return 2;
}

int pushTrue(lua_State* state, const void*) {
    lua_pushboolean(state, 1);
    return 1;
}

int pushOneString(lua_State* state, const void* p) {
    pushString(state, *static_cast<const std::string*>(p));
    return 1;
}

struct DispatchHead {
    const std::string* name;
    int source;
    bool fromNet;
};

int pushDispatchHead(lua_State* state, const void* p) {
    const DispatchHead& head = *static_cast<const DispatchHead*>(p);
    pushString(state, *head.name);
    lua_pushinteger(state, head.source);
    lua_pushboolean(state, head.fromNet ? 1 : 0);
    return 3;
}

struct CommandHead {
    int source;
    const std::string* name;
    const std::string* raw;
};

int pushCommandHead(lua_State* state, const void* p) {
    const CommandHead& head = *static_cast<const CommandHead*>(p);
    lua_pushinteger(state, head.source);
    pushString(state, *head.name);
    pushString(state, *head.raw);
    return 3;
}

// One event argument. May raise (vector3 is script code); the caller runs
// inside the event's protected call, so that is the event's failure.
void pushArg(lua_State* state, const ScriptArg& arg) {
    switch (arg.kind) {
    case ScriptArg::Kind::Nil:
        lua_pushnil(state);
        return;
    case ScriptArg::Kind::Boolean:
        lua_pushboolean(state, arg.intValue != 0 ? 1 : 0);
        return;
    case ScriptArg::Kind::Integer:
        lua_pushinteger(state, static_cast<lua_Integer>(arg.intValue));
        return;
    case ScriptArg::Kind::Number:
        lua_pushnumber(state, arg.numValue);
        return;
    case ScriptArg::Kind::Text:
        pushString(state, arg.textValue);
        return;
    case ScriptArg::Kind::Vector3:
        lua_getglobal(state, "vector3");
        lua_pushnumber(state, arg.vecValue.x);
        lua_pushnumber(state, arg.vecValue.y);
        lua_pushnumber(state, arg.vecValue.z);
        lua_call(state, 3, 1);
        return;
    }
    lua_pushnil(state);
}

}  // namespace

// One call of a prelude entry function. The lookup of the entry and the
// pushing of its arguments happen inside the protected call, so that a script
// that broke the entry, or an argument that raises (a replaced vector3), is
// reported like any other failure instead of ending the process.
struct ScriptHost::EntryCall {
    const char* entry = nullptr;
    int (*pushFixed)(lua_State*, const void*) = nullptr;
    const void* fixed = nullptr;
    const ScriptArg* args = nullptr;
    size_t argCount = 0;
    int nresults = 0;
};

// Stack on entry: the EntryCall as light userdata, then values the host
// decoded before the call (network event arguments). Locals stay trivial:
// a Lua error unwinds through this frame with longjmp.
int ScriptHost::callEntry(lua_State* state) {
    const EntryCall* entry = static_cast<const EntryCall*>(lua_touserdata(state, 1));
    lua_remove(state, 1);
    const int carried = lua_gettop(state);
    luaL_checkstack(state, 8, "entry call");
    lua_getglobal(state, entry->entry);
    lua_insert(state, 1);
    int nargs = entry->pushFixed ? entry->pushFixed(state, entry->fixed) : 0;
    lua_rotate(state, 2, nargs);  // fixed arguments go before the carried ones
    nargs += carried;
    if (entry->argCount > 0) {
        luaL_checkstack(state, static_cast<int>(entry->argCount) + 4, "event arguments");
        for (size_t i = 0; i < entry->argCount; ++i) pushArg(state, entry->args[i]);
        nargs += static_cast<int>(entry->argCount);
    }
    lua_call(state, nargs, entry->nresults);
    return entry->nresults;
}

// Pushes the trampoline and its record and runs it; the results (if any) are
// left on the stack when it succeeds.
bool ScriptHost::runEntry(EntryCall& entry, const ScriptCall& call, double now) {
    if (!lua_checkstack(state_, 4)) {
        logf("[lua] %s: %s", call.label, "stack overflow");
        game_.countScriptError();
        return false;
    }
    lua_pushcfunction(state_, callEntry);
    lua_pushlightuserdata(state_, &entry);
    return this->call(call, 1, entry.nresults, now);
}

// An entry whose results nobody reads; the stack is left as it was found.
void ScriptHost::notify(const char* entryName, const ScriptCall& call,
                        int (*pushFixed)(lua_State*, const void*), const void* fixed,
                        double now) {
    if (!state_) return;
    const int top = lua_gettop(state_);
    EntryCall entry;
    entry.entry = entryName;
    entry.pushFixed = pushFixed;
    entry.fixed = fixed;
    runEntry(entry, call, now);
    lua_settop(state_, top);
}

int ScriptHost::startResource(const Resource& res, double now) {
    if (!state_) return 0;
    const int top = lua_gettop(state_);
    EntryCall entry;
    entry.entry = "__startResource";
    entry.pushFixed = pushResourceArgs;
    entry.fixed = &res;
    entry.nresults = 1;
    // A start that failed as a whole has reported its own error.
    int failed = 1;
    if (runEntry(entry, ScriptCall{"start resource", res.name}, now))
        failed = static_cast<int>(lua_tointeger(state_, -1));
    lua_settop(state_, top);
    return failed;
}

void ScriptHost::stopResource(const std::string& name, double now) {
    notify("__stopResource", ScriptCall{"stop resource", name}, pushOneString, &name, now);
}

void ScriptHost::tick(double now, bool reportNext) {
    if (!state_) return;
    const int top = lua_gettop(state_);
    EntryCall entry;
    entry.entry = "__tick";
    entry.pushFixed = reportNext ? pushTrue : nullptr;
    entry.nresults = 1;
    reportingTick_ = reportNext;
    double due = -HUGE_VAL;
    if (runEntry(entry, ScriptCall{"tick", {}}, now) && reportNext) {
        // nil: no thread waits; a number: the earliest wake in script ms.
        if (lua_isnil(state_, -1))
            due = HUGE_VAL;
        else if (lua_type(state_, -1) == LUA_TNUMBER)
            due = start_ + lua_tonumber(state_, -1) / 1000.0;
    }
    reportingTick_ = false;
    nextTickDue_ = due;
    lua_settop(state_, top);
    checkMemory(now);
}

bool ScriptHost::event(const std::string& name, int source, ScriptArgs args, double now) {
    if (!state_) return true;
    const int top = lua_gettop(state_);
    DispatchHead head{&name, source, false};
    EntryCall entry;
    entry.entry = "__dispatch";
    entry.pushFixed = pushDispatchHead;
    entry.fixed = &head;
    entry.args = args.begin();
    entry.argCount = args.size();
    entry.nresults = 1;
    bool result = true;
    // Only an explicit false cancels; nil, any other value or a failed call
    // (a broken argument included) lets it proceed.
    if (runEntry(entry, ScriptCall{name.c_str(), {}}, now))
        result = !(lua_type(state_, -1) == LUA_TBOOLEAN && !lua_toboolean(state_, -1));
    lua_settop(state_, top);
    return result;
}

bool ScriptHost::netEvent(const std::string& name, int source, ByteReader& args, double now) {
    if (!state_) return true;
    const int top = lua_gettop(state_);
    DispatchHead head{&name, source, true};
    EntryCall entry;
    entry.entry = "__dispatch";
    entry.pushFixed = pushDispatchHead;
    entry.fixed = &head;
    entry.nresults = 1;
    bool result = true;
    if (lua_checkstack(state_, 4)) {
        lua_pushcfunction(state_, callEntry);
        lua_pushlightuserdata(state_, &entry);
        // A malformed block pushes nothing: the event still goes out, bare.
        const int count = luaReadArgs(state_, args);
        if (call(ScriptCall{name.c_str(), {}}, 1 + count, 1, now))
            result = lua_toboolean(state_, -1) != 0;
    } else {
        logf("[lua] %s: %s", name.c_str(), "stack overflow");
        game_.countScriptError();
    }
    lua_settop(state_, top);
    return result;
}

bool ScriptHost::command(int source, const std::string& name, const std::string& raw,
                         double now) {
    if (!state_) return false;
    const int top = lua_gettop(state_);
    CommandHead head{source, &name, &raw};
    EntryCall entry;
    entry.entry = "__command";
    entry.pushFixed = pushCommandHead;
    entry.fixed = &head;
    entry.nresults = 1;
    bool result = false;
    if (runEntry(entry, ScriptCall{"command", {}}, now)) result = lua_toboolean(state_, -1) != 0;
    lua_settop(state_, top);
    return result;
}

void ScriptHost::deliverAnswers(double now) {
    deliverDbAnswers(now);
    deliverHttpAnswers(now);
}

void ScriptHost::deliverDbAnswers(double now) {
    if (!state_ || !db_ || !db_->hasCompletions()) return;
    std::vector<DbCompletion> done;
    db_->takeCompletions(done);
    for (const DbCompletion& c : done) {
        const int top = lua_gettop(state_);
        EntryCall entry;
        entry.entry = "__dbDone";
        entry.pushFixed = dbPushAnswer;
        entry.fixed = &c;
        runEntry(entry, ScriptCall{"db", {}}, now);
        lua_settop(state_, top);
    }
}

}  // namespace vyr
