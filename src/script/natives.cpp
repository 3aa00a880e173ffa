#include "script/host_internal.h"

namespace vyr {
void registerNatives(lua_State*) {}
}  // namespace vyr
