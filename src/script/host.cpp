// The script host: builds the one Lua state and is the only road from the
// server core into scripts. Everything inside Lua (handlers, threads,
// resources) belongs to the prelude; the host only calls its entry functions.
#include "script/host.h"

#include <lua.hpp>

#include <string>

#include "net/bytes.h"
#include "script/host_internal.h"
#include "script/luaargs.h"
#include "server/resource.h"
#include "util/log.h"

namespace vyr {

Server* S = nullptr;
lua_State* L = nullptr;
double g_start = 0.0;

namespace {

// Loaded with the string loader, so its chunk name is this text itself.
constexpr const char* kServerExtras = "__isServer = true; RegisterNetEvent(\"chat:addMessage\")";

// luaL_tolstring honours __tostring, which is script code and may fail; run
// it protected so that reporting an error can never raise another one.
int errorToText(lua_State* state) {
    luaL_tolstring(state, 1, nullptr);
    return 1;
}

// Logs the value on top of the stack as "[lua] <label>: <text>" and pops it.
void reportTop(const char* label) {
    std::string text;
    const int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        text.assign(s, len);
    } else if (lua_checkstack(L, 2)) {
        lua_pushcfunction(L, errorToText);
        lua_pushvalue(L, -2);
        if (lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
            size_t len = 0;
            const char* s = lua_tolstring(L, -1, &len);
            text.assign(s, len);
        } else {
            text = luaL_typename(L, -2);
        }
        lua_pop(L, 1);
    } else {
        text = luaL_typename(L, -1);
    }
    logf("[lua] %s: %s", label, text.c_str());
    lua_pop(L, 1);
}

// One call of a prelude entry function. The lookup of the entry and the
// pushing of its arguments happen inside the protected call, so that a script
// that broke the entry, or an argument callback that raises (a replaced
// vector3), is reported like any other failure instead of ending the process.
struct EntryCall {
    const char* entry = nullptr;
    int (*pushFixed)(lua_State*, const void*) = nullptr;
    const void* fixed = nullptr;
    int (*pushArgs)(lua_State*, void*) = nullptr;
    void* user = nullptr;
    int nresults = 0;
};

// Stack on entry: the EntryCall as light userdata, then values the host
// decoded before the call (network event arguments). Locals stay trivial:
// a Lua error unwinds through this frame with longjmp.
int callEntry(lua_State* state) {
    const EntryCall* call = static_cast<const EntryCall*>(lua_touserdata(state, 1));
    lua_remove(state, 1);
    const int carried = lua_gettop(state);
    luaL_checkstack(state, 8, "entry call");
    lua_getglobal(state, call->entry);
    lua_insert(state, 1);
    int nargs = call->pushFixed ? call->pushFixed(state, call->fixed) : 0;
    lua_rotate(state, 2, nargs);  // fixed arguments go before the carried ones
    nargs += carried;
    if (call->pushArgs) nargs += call->pushArgs(state, call->user);
    lua_call(state, nargs, call->nresults);
    return call->nresults;
}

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

// Pushes the trampoline and its call record; false when the stack cannot grow
// (the caller then skips the call as if it had failed).
bool pushEntry(EntryCall& call, const char* label) {
    if (!lua_checkstack(L, 4)) {
        logf("[lua] %s: %s", label, "stack overflow");
        return false;
    }
    lua_pushcfunction(L, callEntry);
    lua_pushlightuserdata(L, &call);
    return true;
}

// Runs the call with no values carried in; the results (if any) are left on
// the stack when it succeeds.
bool runEntry(EntryCall& call, const char* label) {
    if (!pushEntry(call, label)) return false;
    return scriptCall(label, 1, call.nresults);
}

// An entry whose results nobody reads; the stack is left as it was found.
void runNotification(const char* entry, const char* label, int (*pushFixed)(lua_State*, const void*),
                     const void* fixed) {
    if (!L) return;
    const int top = lua_gettop(L);
    EntryCall call;
    call.entry = entry;
    call.pushFixed = pushFixed;
    call.fixed = fixed;
    runEntry(call, label);
    lua_settop(L, top);
}

}  // namespace

bool scriptCall(const char* label, int nargs, int nresults) {
    if (lua_pcall(L, nargs, nresults, 0) == LUA_OK) return true;
    reportTop(label);
    return false;
}

bool scriptInit(Server* server) {
    if (L) scriptShutdown();
    S = server;
    g_start = nowSeconds();
    L = luaL_newstate();
    if (!L) {
        logf("[lua] %s: %s", "prelude", "not enough memory");
        return false;
    }
    luaL_openlibs(L);
    registerNatives(L);
    lua_settop(L, 0);

    if (luaL_loadbufferx(L, kPreludeText, kPreludeText_size, "@prelude.lua", "t") != LUA_OK) {
        reportTop("prelude");
        return false;
    }
    if (!scriptCall("prelude", 0, 0)) return false;

    if (luaL_loadstring(L, kServerExtras) != LUA_OK) {
        reportTop("server extras");
        return false;
    }
    return scriptCall("server extras", 0, 0);
}

void scriptShutdown() {
    if (L) lua_close(L);
    L = nullptr;
    S = nullptr;
}

void scriptStartResource(const Resource& res) {
    runNotification("__startResource", "start resource", pushResourceArgs, &res);
}

void scriptStopResource(const std::string& name) {
    runNotification("__stopResource", "stop resource", pushOneString, &name);
}

void scriptTick() { runNotification("__tick", "tick", nullptr, nullptr); }

bool scriptEvent(const std::string& name, int source, int (*pushArgs)(lua_State*, void*),
                 void* user) {
    if (!L) return true;
    const int top = lua_gettop(L);
    DispatchHead head{&name, source, false};
    EntryCall call;
    call.entry = "__dispatch";
    call.pushFixed = pushDispatchHead;
    call.fixed = &head;
    call.pushArgs = pushArgs;
    call.user = user;
    call.nresults = 1;
    bool result = true;
    // Only an explicit false cancels; nil or any other value lets it proceed.
    if (runEntry(call, name.c_str()))
        result = !(lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1));
    lua_settop(L, top);
    return result;
}

bool scriptNetEvent(const std::string& name, int source, ByteReader& args) {
    if (!L) return true;
    const int top = lua_gettop(L);
    DispatchHead head{&name, source, true};
    EntryCall call;
    call.entry = "__dispatch";
    call.pushFixed = pushDispatchHead;
    call.fixed = &head;
    call.nresults = 1;
    bool result = true;
    if (pushEntry(call, name.c_str())) {
        // A malformed block pushes nothing: the event still goes out, bare.
        const int count = luaReadArgs(L, args);
        if (scriptCall(name.c_str(), 1 + count, 1)) result = lua_toboolean(L, -1) != 0;
    }
    lua_settop(L, top);
    return result;
}

bool scriptCommand(int source, const std::string& name, const std::string& raw) {
    if (!L) return false;
    const int top = lua_gettop(L);
    CommandHead head{source, &name, &raw};
    EntryCall call;
    call.entry = "__command";
    call.pushFixed = pushCommandHead;
    call.fixed = &head;
    call.nresults = 1;
    bool result = false;
    if (runEntry(call, "command")) result = lua_toboolean(L, -1) != 0;
    lua_settop(L, top);
    return result;
}

}  // namespace vyr
