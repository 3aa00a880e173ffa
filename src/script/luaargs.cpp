#include "script/luaargs.h"

namespace vyr {
void luaWriteArgs(lua_State*, int, ByteWriter&) {}
int luaReadArgs(lua_State*, ByteReader&) { return 0; }
}  // namespace vyr
