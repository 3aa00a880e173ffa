// Compiled only with the CMake option VYR_CRASH_TRIGGER (test builds): the
// end-to-end test of the crash report needs a real fault inside a script call.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <lua.hpp>

#include "script/crash_where.h"

namespace vyr {

namespace {

int l_VyrCrashForTest(lua_State* state) {
    const char* kind = luaL_checkstring(state, 1);
    if (std::strcmp(kind, "segv") == 0) {
        // A volatile store through a pointer the compiler cannot see: it
        // may neither drop the store nor turn it into a trap instruction.
        volatile int* volatile target = nullptr;
        *target = 1;
    } else if (std::strcmp(kind, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(kind, "fpe") == 0) {
        std::raise(SIGFPE);
    }
    return luaL_error(state, "unknown crash kind %s", kind);
}

}  // namespace

void registerCrashTrigger(lua_State* state) { lua_register(state, "__VyrCrashForTest", l_VyrCrashForTest); }

}  // namespace vyr
