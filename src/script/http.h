#pragma once
// The HTTP global's native half (script/ only): registration. The host's
// http() and deliverHttpAnswers() live beside it, in http.cpp.
struct lua_State;

namespace vyr {

// Registers the private table __http that the prelude takes the HTTP
// natives from, and the metatable of the error values. Leaves the stack as
// it found it.
void registerHttp(lua_State* L);

}  // namespace vyr
