#pragma once
// What the script host shares with the natives (script/ only).
#include <cstddef>

struct lua_State;

namespace vyr {

class ScriptHost;

// Registers the natives as globals of `state` and makes `host` the one they
// reach the server through (ScriptHost::of). Leaves the stack as it found it.
void registerNatives(lua_State* state, ScriptHost& host);

// The prelude's source text, embedded by the build from prelude.lua.
extern const char kPreludeText[];
extern const std::size_t kPreludeText_size;

}  // namespace vyr
