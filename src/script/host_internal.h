#pragma once
// State shared by the script host and the natives (script/ only).
#include <string>

struct lua_State;

namespace vyr {

class Server;

extern Server* S;       // the one server, set by scriptInit
extern lua_State* L;    // the one Lua state
extern double g_start;  // nowSeconds() when the host started

// Protected call of the function below `nargs` arguments on the stack; on
// failure logs "[lua] <label>: <error>", pops it and returns false.
bool scriptCall(const char* label, int nargs, int nresults);

// The natives table, registered as globals by scriptInit.
void registerNatives(lua_State* L);

}  // namespace vyr
