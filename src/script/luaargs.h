#pragma once
// The script value encoding that ends ClientEvent and NetEvent: a count byte
// and tagged values (nil, false, true, integer, float, string, table).
struct lua_State;

namespace vyr {

class ByteWriter;
class ByteReader;

// Appends the block of stack values from `first` to the top (at most 255).
void luaWriteArgs(lua_State* L, int first, ByteWriter& w);
// Pushes the block's values and returns their number; a malformed block
// pushes nothing and returns 0. Never raises a Lua error.
int luaReadArgs(lua_State* L, ByteReader& r);

}  // namespace vyr
