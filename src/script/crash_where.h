#pragma once
// The script host's part of the crash report: which resource's call runs on
// the main thread, and how to find the line it is on.
#include <string>

struct lua_State;

namespace vyr {

// The call of `resource` now runs in `state`; a null state: no call runs.
// The name must stay where it is until the next note (the host's usage
// table never moves its names). Every entry and return of the host.
void noteScriptCall(const std::string* resource, lua_State* state);

// Registers __VyrCrashForTest(kind) in builds for tests (CMake option
// VYR_CRASH_TRIGGER), which ends the process as a fault would: "segv",
// "abort", "fpe". Nothing in other builds.
void registerCrashTrigger(lua_State* state);

}  // namespace vyr
