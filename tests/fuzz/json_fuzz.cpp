// json.decode from the prelude on any text, inside a protected call, in the
// real script host. Decoding must never raise (it returns nil and a message
// instead), and whatever it returns must encode again. The decoder is Lua,
// which the compiler's coverage cannot see, so a line hook feeds the Lua
// lines run (as pairs of consecutive lines) to libFuzzer as extra counters.
#include <lua.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "script/host.h"
#include "server/server.h"

using vyr::fuzz::fuzzCheck;

namespace {

constexpr size_t kCounters = 1 << 14;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t g_luaEdges[kCounters];
int g_previousLine = 0;

void lineHook(lua_State* L, lua_Debug* ar) {
    if (!lua_getinfo(L, "l", ar)) return;
    const size_t edge = (static_cast<size_t>(ar->currentline) * 7919u + static_cast<size_t>(g_previousLine)) % kCounters;
    g_previousLine = ar->currentline;
    if (g_luaEdges[edge] < 255) ++g_luaEdges[edge];
}

// Returns a function that decodes its argument under pcall and reports
// whether the call raised, the value, and the message.
const char* const kProbe = R"LUA(
return function(text)
  local ok, value, message = pcall(json.decode, text)
  if not ok then return 'raised', tostring(value) end
  if value == nil then
    -- nil alone is the decoded null; a refusal carries its message.
    if message == nil then return 'ok', 'null' end
    if type(message) ~= 'string' then return 'badmessage', tostring(message) end
    return 'refused', message
  end
  local encoded, out = pcall(json.encode, value)
  if not encoded then
    -- Only nesting beyond what the encoder allows may fail.
    if not tostring(out):find('json: ', 1, true) then return 'encodefail', tostring(out) end
    return 'deep', out
  end
  if type(out) ~= 'string' then return 'encodetype', type(out) end
  return 'ok', out
end
)LUA";

vyr::Server* g_server = nullptr;
vyr::ScriptHost* g_host = nullptr;  // owned by g_server
int g_probe = LUA_NOREF;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vyr::fuzz::workFolder();
    g_server = new vyr::Server();
    g_server->consoleEnabled = false;
    auto owned = std::make_unique<vyr::ScriptHost>(g_server->game);
    vyr::ScriptHost& host = *owned;
    g_host = owned.get();
    g_server->script = std::move(owned);
    if (!host.init(0.0)) std::abort();
    if (luaL_loadstring(host.state(), kProbe) != LUA_OK ||
        !host.call(vyr::ScriptCall{"fuzz probe", {}}, 0, 1, 0.0))
        std::abort();
    g_probe = luaL_ref(host.state(), LUA_REGISTRYINDEX);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lua_State* L = g_host->state();
    const int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, g_probe);
    lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
    g_previousLine = 0;
    lua_sethook(L, lineHook, LUA_MASKLINE, 0);
    const bool called = g_host->call(vyr::ScriptCall{"fuzz json", {}}, 1, 2, 0.0);
    lua_sethook(L, nullptr, 0, 0);
    fuzzCheck(called, "the probe itself failed");
    const std::string verdict = lua_tostring(L, -2) ? lua_tostring(L, -2) : "";
    if (verdict != "ok" && verdict != "refused" && verdict != "deep") {
        std::fprintf(stderr, "verdict %s: %s\n", verdict.c_str(), lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
        fuzzCheck(false, "json.decode raised or returned something unusable");
    }
    lua_settop(L, top);
    // Garbage from one input must not pile up into the next.
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
