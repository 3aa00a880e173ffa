// The build without the test crash trigger (see crash_trigger_on.cpp).
#include "script/crash_where.h"

namespace vyr {

void registerCrashTrigger(lua_State*) {}

}  // namespace vyr
