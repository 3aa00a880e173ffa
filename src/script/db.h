#pragma once
// The DB global's native half (script/ only): registration, and the answers
// the host hands to the prelude each main-loop pass.
struct lua_State;

namespace vyr {

// Registers the private table __db that the prelude takes the database
// natives from. Leaves the stack as it found it.
void registerDb(lua_State* L);
// Pushes the arguments of the prelude's __dbDone for one DbCompletion.
int dbPushAnswer(lua_State* L, const void* completion);

}  // namespace vyr
