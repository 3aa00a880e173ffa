// The native half of the HTTP global: a script's options table into a
// request for the worker, the worker's answers into Lua values, and the
// hand-over of each answer to the prelude, which resumes the thread that
// waits for it (prelude.lua, "HTTP"). The worker itself (http/) knows no Lua.
#include "script/http.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/http_texts.h"
#include "script/host.h"

namespace vyr {

namespace {

// Shared by every error value a script gets from the server: a table with
// `message` and `code` whose tostring is the message.
constexpr const char* kErrorMeta = "vyr.error";

int l_errorToString(lua_State* L) {
    lua_getfield(L, 1, "message");
    if (lua_type(L, -1) != LUA_TSTRING) {
        lua_pop(L, 1);
        lua_pushliteral(L, "?");
    }
    return 1;
}

void pushError(lua_State* L, const char* code, const char* message, size_t messageBytes) {
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, message, messageBytes);
    lua_setfield(L, -2, "message");
    lua_pushstring(L, code);
    lua_setfield(L, -2, "code");
    luaL_setmetatable(L, kErrorMeta);
}

// Raises a complaint about the options with the option's name; only from
// the checking pass, before any C++ value lives.
int badOption(lua_State* L, const char* name, const char* expected) {
    // HTTP.request: option <name> must be <expected>, not <type>
    return luaL_error(L, "HTTP.request: параметр %s должен быть %s, а не %s", name, expected,
                      luaL_typename(L, -1));
}

// The options, in the order checkOptions leaves them on the stack.
enum Slot : int { kUrl = 2, kMethod, kBody, kHeaders, kTimeout, kMaxBytes, kFollow };

// The first pass: reads every option of the table at index 1 (through its
// metamethods, if any: script code, which may raise) onto the stack at the
// indices above and checks its type. Raises on a wrong one.
void checkOptions(lua_State* L) {
    // HTTP.request: a table of options is expected
    if (!lua_istable(L, 1)) luaL_error(L, "HTTP.request: ожидалась таблица параметров, а не %s", luaL_typename(L, 1));
    lua_settop(L, 1);
    struct Field {
        const char* name;
        int type;
        const char* expected;
    };
    // Each option's name, type and the words for "must be a <type>".
    static const Field kFields[] = {
        {"url", LUA_TSTRING, "строкой"},         {"method", LUA_TSTRING, "строкой"},
        {"body", LUA_TSTRING, "строкой"},        {"headers", LUA_TTABLE, "таблицей"},
        {"timeout", LUA_TNUMBER, "числом"},      {"maxBytes", LUA_TNUMBER, "числом"},
        {"followRedirects", LUA_TBOOLEAN, "логическим значением"},
    };
    luaL_checkstack(L, 12, "HTTP.request");
    for (const Field& f : kFields) {
        const int type = lua_getfield(L, 1, f.name);
        const bool required = std::strcmp(f.name, "url") == 0;
        if ((type == LUA_TNIL && required) || (type != LUA_TNIL && type != f.type)) badOption(L, f.name, f.expected);
    }
    if (lua_istable(L, kHeaders)) {
        lua_pushnil(L);
        while (lua_next(L, kHeaders) != 0) {
            const bool keyOk = lua_type(L, -2) == LUA_TSTRING;
            const bool valueOk = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER;
            // HTTP.request: headers must map names (strings) to strings or numbers
            if (!keyOk || !valueOk)
                luaL_error(L, "HTTP.request: headers должны сопоставлять именам (строкам) строки или числа");
            lua_pop(L, 1);
        }
    }
}

// A string the first pass left on the stack; reading it allocates nothing in Lua.
std::string stringAt(lua_State* L, int index, const char* fallback) {
    if (lua_type(L, index) != LUA_TSTRING) return fallback;
    size_t n = 0;
    const char* p = lua_tolstring(L, index, &n);
    return std::string(p, n);
}

// The number as a header value, without asking Lua to make a string (which
// may raise).
std::string numberText(lua_State* L, int index) {
    if (lua_isinteger(L, index)) return std::to_string(lua_tointeger(L, index));
    char text[64];
    std::snprintf(text, sizeof text, "%.14g", lua_tonumber(L, index));
    return text;
}

// __http.submit(opts) -> id, or nil and an error value when it fails at once.
int l_submit(lua_State* L) {
    checkOptions(L);
    // A Lua error is a longjmp past C++ destructors: from here nothing
    // raises until the request and its strings are gone.
    uint64_t id = 0;
    const char* code = nullptr;
    char message[1024];
    size_t messageBytes = 0;
    {
        ScriptHost& host = ScriptHost::of(L);
        HttpRequest request;
        request.url = stringAt(L, kUrl, "");
        request.method = stringAt(L, kMethod, "GET");
        request.body = stringAt(L, kBody, "");
        if (lua_type(L, kTimeout) == LUA_TNUMBER) request.timeoutSeconds = lua_tonumber(L, kTimeout);
        if (lua_type(L, kMaxBytes) == LUA_TNUMBER) {
            const lua_Number n = lua_tonumber(L, kMaxBytes);
            request.maxBytes = n >= static_cast<lua_Number>(kHttpMaxMaxBytes) ? kHttpMaxMaxBytes
                               : n >= 1 ? static_cast<size_t>(n)
                                        : 1;
        }
        if (lua_type(L, kFollow) == LUA_TBOOLEAN) request.followRedirects = lua_toboolean(L, kFollow) != 0;
        if (lua_istable(L, kHeaders)) {
            lua_pushnil(L);
            // lua_next neither allocates nor runs metamethods.
            while (lua_next(L, kHeaders) != 0) {
                size_t n = 0;
                const char* name = lua_tolstring(L, -2, &n);  // a string: checked above
                std::string value;
                if (lua_type(L, -1) == LUA_TSTRING) {
                    size_t m = 0;
                    const char* p = lua_tolstring(L, -1, &m);
                    value.assign(p, m);
                } else {
                    value = numberText(L, -1);
                }
                request.headers.emplace_back(std::string(name, n), std::move(value));
                lua_pop(L, 1);
            }
        }
        const uint32_t owner = host.runningSlot();
        request.owner = owner;
        HttpResponse refused;
        host.usage().httpStarted(owner);
        id = host.http().submit(std::move(request), refused);
        if (id == 0) {
            host.usage().httpEnded(owner, 0.0, true);
            code = httpFailureCode(refused.failure);
            messageBytes = std::min(refused.message.size(), sizeof message);
            std::memcpy(message, refused.message.data(), messageBytes);
        }
    }
    if (id == 0) {
        lua_pushnil(L);
        pushError(L, code, message, messageBytes);
        return 2;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    return 1;
}

// __http.cancel(resource): its requests are aborted, their answers dropped.
int l_cancel(lua_State* L) {
    size_t n = 0;
    const char* name = luaL_checklstring(L, 1, &n);
    ScriptHost& host = ScriptHost::of(L);
    uint32_t slot = 0;
    if (!host.hasHttp() || !host.usage().find(std::string_view(name, n), slot)) return 0;
    const size_t dropped = host.http().cancelOwner(slot);
    for (size_t i = 0; i < dropped; ++i) host.usage().httpEnded(slot, 0.0, true);
    return 0;
}

// Pushes what __httpDone(id, ok, value) takes: the answer table, or false
// and an error value.
int pushAnswer(lua_State* L, const HttpCompletion& c) {
    luaL_checkstack(L, 8, "HTTP answer");
    lua_pushinteger(L, static_cast<lua_Integer>(c.id));
    const HttpResponse& r = c.response;
    if (r.failure != HttpFailure::None) {
        lua_pushboolean(L, 0);
        pushError(L, httpFailureCode(r.failure), r.message.data(), r.message.size());
        return 3;
    }
    lua_pushboolean(L, 1);
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, static_cast<lua_Integer>(r.status));
    lua_setfield(L, -2, "status");
    lua_pushlstring(L, r.body.data(), r.body.size());
    lua_setfield(L, -2, "body");
    lua_pushlstring(L, r.finalUrl.data(), r.finalUrl.size());
    lua_setfield(L, -2, "url");
    lua_createtable(L, 0, static_cast<int>(r.headers.size()));
    for (const auto& [name, value] : r.headers) {
        lua_pushlstring(L, name.data(), name.size());
        lua_pushlstring(L, value.data(), value.size());
        lua_rawset(L, -3);
    }
    lua_setfield(L, -2, "headers");
    return 3;
}

// Runs inside the host's protected call: the entry's lookup and the answer's
// values may fail (memory) like any call, and are reported as such. The
// only local is trivial: a Lua error unwinds this frame with longjmp.
int deliverOne(lua_State* L) {
    const auto* c = static_cast<const HttpCompletion*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    luaL_checkstack(L, 8, "HTTP answer");
    lua_getglobal(L, "__httpDone");
    const int nargs = pushAnswer(L, *c);
    lua_call(L, nargs, 0);
    return 0;
}

}  // namespace

void registerHttp(lua_State* L) {
    if (luaL_newmetatable(L, kErrorMeta)) {
        lua_pushcfunction(L, l_errorToString);
        lua_setfield(L, -2, "__tostring");
    }
    lua_pop(L, 1);
    static const luaL_Reg kFunctions[] = {
        {"submit", l_submit},
        {"cancel", l_cancel},
        {nullptr, nullptr},
    };
    luaL_newlib(L, kFunctions);
    lua_setglobal(L, "__http");
}

HttpClient& ScriptHost::http() {
    if (!http_) {
        const ScriptSettings& s = settings_;
        http_ = std::make_unique<HttpClient>(s.httpCaFile);
        http_->setLimits(HttpLimits{s.httpMaxRequests, s.httpMaxPerResource, s.httpMaxQueuedBytes});
        GamePort* game = &game_;  // outlives the host, and so the worker
        http_->setWakeHook([game] { game->wakeMainLoop(); });
    }
    return *http_;
}

void ScriptHost::deliverHttpAnswers(double now) {
    if (!state_ || !http_ || !http_->hasCompletions()) return;
    std::vector<HttpCompletion> done;
    http_->takeCompletions(done);
    for (const HttpCompletion& c : done) {
        usage_.httpEnded(c.owner, c.response.seconds, c.response.failure != HttpFailure::None);
        const int top = lua_gettop(state_);
        if (!lua_checkstack(state_, 4)) break;
        lua_pushcfunction(state_, deliverOne);
        lua_pushlightuserdata(state_, const_cast<HttpCompletion*>(&c));
        call(ScriptCall{"http", {}}, 1, 0, now);
        lua_settop(state_, top);
    }
}

}  // namespace vyr
