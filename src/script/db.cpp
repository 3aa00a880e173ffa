// The native half of the DB global: Lua values into bound parameters, the
// worker's answers into Lua values, and the hand-over of each answer to the
// prelude, which resumes the thread that waits for it (prelude.lua,
// "Database"). The worker itself (db/) knows no Lua.
#include "script/db.h"

#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

#include "db/backend.h"
#include "db/worker.h"
#include "script/host.h"

namespace vyr {

namespace {

constexpr const char* kBlobMeta = "vyr.db.blob";
// How the prelude asks for the answer: rows, (changed, lastId), or nothing.
enum Tag : uint32_t { kTagRows = 0, kTagChanged = 1, kTagNone = 2 };

// DB.blob(bytes): marks a string as bytes (BLOB, bytea) rather than text.
int l_blob(lua_State* L) {
    luaL_checkstring(L, 1);
    lua_newuserdatauv(L, 0, 1);
    lua_pushvalue(L, 1);
    lua_setiuservalue(L, -2, 1);
    luaL_setmetatable(L, kBlobMeta);
    return 1;
}

int l_blobToString(lua_State* L) {
    luaL_checkudata(L, 1, kBlobMeta);
    lua_getiuservalue(L, 1, 1);
    return 1;
}

// The value at `index` as a database value; the caller has checked it with storable().
DbValue toValue(lua_State* L, int index, int position) {
    switch (lua_type(L, index)) {
    case LUA_TNIL: return DbValue::null();
    case LUA_TBOOLEAN: return DbValue::boolean(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
        if (lua_isinteger(L, index)) return DbValue::integerValue(lua_tointeger(L, index));
        return DbValue::realValue(lua_tonumber(L, index));
    case LUA_TSTRING: {
        size_t n = 0;
        const char* p = lua_tolstring(L, index, &n);
        return DbValue::text(std::string(p, n));
    }
    case LUA_TUSERDATA:
        if (luaL_testudata(L, index, kBlobMeta)) {
            lua_getiuservalue(L, index, 1);
            size_t n = 0;
            const char* p = lua_tolstring(L, -1, &n);
            DbValue v = DbValue::blob(std::string(p, n));
            lua_pop(L, 1);
            return v;
        }
        break;
    default: break;
    }
    // l_submit checks every parameter with storable() first, so this is never reached.
    (void)position;
    return DbValue::null();
}

bool storable(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
    case LUA_TBOOLEAN:
    case LUA_TNUMBER:
    case LUA_TSTRING: return true;
    case LUA_TUSERDATA: return luaL_testudata(L, index, kBlobMeta) != nullptr;
    default: return false;
    }
}

// Returns why the worker did not take a request. The bounds are named with
// the settings that move them, so that whoever reads the error knows both
// what to change in the script and what the operator could raise.
// nil, the message and the code "busy": a refusal is not a script's
// mistake but a full queue, which waiting for answers empties.
template <typename... Args>
int refusal3(lua_State* L, const char* format, Args... args) {
    lua_pushnil(L);
    lua_pushfstring(L, format, args...);
    lua_pushstring(L, "busy");
    return 3;
}

int refuse(lua_State* L, DbRefusal refusal) {
    const DbQueueLimits limits = ScriptHost::of(L).database().limits();
    switch (refusal) {
    case DbRefusal::Statements:
        // the resource already has N requests waiting for the database (db_max_pending): wait for their answers
        return refusal3(L,
                          "у ресурса уже ждут базу данных %d запросов (db_max_pending): дождитесь ответов на них",
                          static_cast<int>(limits.statements));
    case DbRefusal::Bytes:
        // the requests of the resource waiting for the database take N MiB (db_max_pending_mb): wait for their answers
        return refusal3(
            L, "запросы ресурса, ждущие базу данных, заняли %d МиБ (db_max_pending_mb): дождитесь ответов на них",
            static_cast<int>(limits.bytes >> 20));
    case DbRefusal::Queue:
    case DbRefusal::None: break;
    }
    // the database queue is full
    return refusal3(L, "очередь базы данных переполнена (%d запросов)", static_cast<int>(DbWorker::kMaxQueued));
}

// __db.submit(op, tag, session, lane[, sql, params...]) -> request id, or nil,
// message, code when the queue refuses it; raises for a bad argument.
int l_submit(lua_State* L) {
    const lua_Integer op = luaL_checkinteger(L, 1);
    if (op < 0 || op > static_cast<lua_Integer>(DbRequest::Op::Rollback)) return luaL_argerror(L, 1, "op");
    const auto tag = static_cast<uint32_t>(luaL_checkinteger(L, 2));
    const auto session = static_cast<uint64_t>(luaL_checkinteger(L, 3));
    const auto lane = static_cast<uint64_t>(luaL_checkinteger(L, 4));
    const bool run = static_cast<DbRequest::Op>(op) == DbRequest::Op::Run;
    const int top = lua_gettop(L);
    if (run) {
        // the statement must be a string
        if (lua_type(L, 5) != LUA_TSTRING)
            return luaL_error(L, "текст запроса должен быть строкой, а не %s", luaL_typename(L, 5));
        for (int i = 6; i <= top; ++i) {
            // parameter N: a <type> cannot be stored in the database
            if (!storable(L, i))
                return luaL_error(L, "параметр %d: значение типа %s нельзя записать в базу данных", i - 5,
                                  luaL_typename(L, i));
        }
    }
    // A Lua error is a longjmp past C++ destructors: nothing below raises
    // until the request and its strings are gone.
    uint64_t id = 0;
    bool handControl = false;
    DbRefusal refusal = DbRefusal::None;
    {
        ScriptHost& host = ScriptHost::of(L);
        DbRequest request;
        request.op = static_cast<DbRequest::Op>(op);
        request.tag = tag;
        request.session = session;
        request.lane = lane;
        // The resource whose thread asks: each has its own share of the queue.
        request.owner = host.runningSlot();
        if (run) {
            size_t n = 0;
            const char* sql = lua_tolstring(L, 5, &n);
            request.sql.assign(sql, n);
            // Transactions are sessions of the worker: a BEGIN sent by hand
            // would pull every other script's statements into it.
            handControl = dbControlsTransaction(request.sql);
            if (!handControl) {
                request.params.reserve(static_cast<size_t>(top > 5 ? top - 5 : 0));
                for (int i = 6; i <= top; ++i) request.params.push_back(toValue(L, i, i - 5));
            }
        }
        if (!handControl) id = host.database().submit(std::move(request), &refusal);
    }
    if (handControl)
        return luaL_error(L, "BEGIN, COMMIT и ROLLBACK не выполняются напрямую: используйте DB.transaction");
    if (id == 0) return refuse(L, refusal);
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    return 1;
}

// __db.backend() -> "sqlite" or "postgresql", from the setting alone: asking
// opens nothing.
int l_backend(lua_State* L) {
    lua_pushstring(L, ScriptHost::of(L).database().engine());
    return 1;
}

int l_session(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(ScriptHost::of(L).database().newSession()));
    return 1;
}

void pushValue(lua_State* L, const DbValue& v) {
    switch (v.type) {
    case DbValue::Type::Null: lua_pushnil(L); break;
    case DbValue::Type::Boolean: lua_pushboolean(L, v.integer != 0); break;
    case DbValue::Type::Integer: lua_pushinteger(L, static_cast<lua_Integer>(v.integer)); break;
    case DbValue::Type::Real: lua_pushnumber(L, static_cast<lua_Number>(v.real)); break;
    case DbValue::Type::Text:
    case DbValue::Type::Blob: lua_pushlstring(L, v.bytes.data(), v.bytes.size()); break;
    }
}

// Pushes what __dbDone(id, ok, ...) takes after its id: (true, rows),
// (true, changed, lastId), (true) or (false, message, code).
int pushAnswer(lua_State* L, const void* p) {
    const DbCompletion& c = *static_cast<const DbCompletion*>(p);
    luaL_checkstack(L, 8, "database answer");
    lua_pushinteger(L, static_cast<lua_Integer>(c.id));
    const DbResult& r = c.result;
    if (!r.ok) {
        lua_pushboolean(L, 0);
        lua_pushlstring(L, r.error.data(), r.error.size());
        lua_pushlstring(L, r.code.data(), r.code.size());
        return 4;
    }
    lua_pushboolean(L, 1);
    if (c.tag == kTagRows) {
        lua_createtable(L, static_cast<int>(r.rows.size()), 0);
        lua_Integer index = 0;
        for (const std::vector<DbValue>& row : r.rows) {
            lua_createtable(L, 0, static_cast<int>(row.size()));
            for (size_t col = 0; col < row.size() && col < r.columns.size(); ++col) {
                if (row[col].type == DbValue::Type::Null) continue;  // absent key, as nil reads
                const std::string& name = r.columns[col];
                lua_pushlstring(L, name.data(), name.size());
                pushValue(L, row[col]);
                lua_rawset(L, -3);
            }
            lua_rawseti(L, -2, ++index);
        }
        return 3;
    }
    if (c.tag == kTagChanged) {
        lua_pushinteger(L, static_cast<lua_Integer>(r.changed));
        if (r.hasLastId)
            lua_pushinteger(L, static_cast<lua_Integer>(r.lastId));
        else
            lua_pushnil(L);
        return 4;
    }
    return 2;
}

}  // namespace

void registerDb(lua_State* L) {
    if (luaL_newmetatable(L, kBlobMeta)) {
        lua_pushcfunction(L, l_blobToString);
        lua_setfield(L, -2, "__tostring");
    }
    lua_pop(L, 1);
    static const luaL_Reg kFunctions[] = {
        {"submit", l_submit},
        {"session", l_session},
        {"backend", l_backend},
        {"blob", l_blob},
        {nullptr, nullptr},
    };
    luaL_newlib(L, kFunctions);
    lua_setglobal(L, "__db");
}

int dbPushAnswer(lua_State* L, const void* completion) { return pushAnswer(L, completion); }

}  // namespace vyr
