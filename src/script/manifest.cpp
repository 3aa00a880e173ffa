// The manifest evaluator: a resource's fxmanifest.lua runs in a throw-away
// state of its own, where every global it names is a collector, so the
// manifest can list files but reach no library function, file or process,
// and nothing it does touches the scripts' state.
#include <lua.hpp>

#include <string>
#include <vector>

#include "script/host.h"

namespace vyr {

namespace {

// Runs with the manifest text in the global MANIFEST and returns the lists.
const char* const kManifestEvaluator = R"LUA(
local result = {}
local gsub, type = string.gsub, type

local function add(key, value)
  local list = result[key]
  if list == nil then
    list = {}
    result[key] = list
  end
  if type(value) == "table" then
    local i = 1
    while value[i] ~= nil do
      list[#list + 1] = value[i]
      i = i + 1
    end
  else
    list[#list + 1] = value
  end
end

local env = setmetatable({}, {
  __index = function(_, name)
    local key = (gsub(name, "s$", "", 1))
    return function(value)
      add(key, value)
      -- The chained form  key 'a' 'b'  takes exactly one more value.
      return function(more)
        add(key, more)
      end
    end
  end,
})

local chunk, err = load(MANIFEST, "@fxmanifest.lua", "t", env)
if not chunk then
  error(err, 0)
end
chunk()
return result
)LUA";

// Strings and numbers only; a number takes its Lua text form. The conversion
// happens on a copy so the table keeps its number.
void readList(lua_State* L, int resultIndex, const char* key, std::vector<std::string>& out) {
    lua_getfield(L, resultIndex, key);
    if (lua_istable(L, -1)) {
        // The manifest cannot set metatables, so the raw length is the length.
        lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L, -1, i);
            int t = lua_type(L, -1);
            if (t == LUA_TSTRING || t == LUA_TNUMBER) {
                lua_pushvalue(L, -1);
                size_t len = 0;
                const char* s = lua_tolstring(L, -1, &len);
                out.emplace_back(s, len);
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

}  // namespace

bool ScriptHost::evaluateManifest(const std::string& resource, const std::string& text,
                                  ManifestLists& lists, std::string& error) {
    // The sandbox belongs to this host too: the watchdog times it and its
    // memory is charged to the resource, like the scripts' own state.
    lua_State* L = newState();
    if (L == nullptr) {
        error = "not enough memory";
        return false;
    }
    luaL_openlibs(L);
    lua_pushlstring(L, text.data(), text.size());
    lua_setglobal(L, "MANIFEST");
    int base = lua_gettop(L);
    int rc = luaL_loadstring(L, kManifestEvaluator);
    if (rc == LUA_OK) rc = protectedCall(L, ScriptCall{"manifest", resource}, 0, LUA_MULTRET, now_);
    if (rc != LUA_OK) {
        size_t len = 0;
        const char* s = luaL_tolstring(L, -1, &len);
        error.assign(s ? s : "?", s ? len : 1);
        lua_close(L);
        return false;
    }
    if (lua_gettop(L) > base && lua_istable(L, base + 1)) {
        int result = base + 1;
        readList(L, result, "shared_script", lists.shared);
        readList(L, result, "server_script", lists.server);
        readList(L, result, "client_script", lists.client);
        readList(L, result, "description", lists.description);
    }
    lua_close(L);
    return true;
}

bool ScriptHost::checkSyntax(const std::string& chunkName, const std::string& code, std::string& error) {
    // A bare state: compiling needs no library, and nothing here ever runs.
    lua_State* L = luaL_newstate();
    if (L == nullptr) return true;
    const bool ok = luaL_loadbufferx(L, code.data(), code.size(), chunkName.c_str(), "t") == LUA_OK;
    if (!ok) {
        const char* message = lua_tostring(L, -1);
        error = message ? message : "?";
    }
    lua_close(L);
    return ok;
}

}  // namespace vyr
