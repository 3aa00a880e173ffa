#pragma once
// State shared by the script host and the natives (script/ only).
#include <cstddef>
#include <string>

struct lua_State;

namespace vyr {

class Server;

extern Server* S;       // the one server, set by scriptInit
extern lua_State* L;    // the one Lua state
extern double g_start;  // nowSeconds() when the host started

// Protected call of the function below `nargs` arguments on the stack; on
// failure logs "[lua] <label>: <error>", pops it and returns false. The only
// place in the program that calls lua_pcall.
bool scriptCall(const char* label, int nargs, int nresults);

// The natives table, registered as globals by scriptInit. Leaves the stack
// as it found it.
void registerNatives(lua_State* L);

// The prelude's source text, embedded by the build from prelude.lua.
extern const char kPreludeText[];
extern const std::size_t kPreludeText_size;

}  // namespace vyr
