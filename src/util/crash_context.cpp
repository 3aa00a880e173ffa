#include "util/crash_context.h"

namespace vyr {

namespace {
// Per thread: a crash on the console or HTTP thread is not the main thread's
// script call. Plain thread-local storage of the program itself, which a
// signal handler may read.
thread_local CrashScriptCall t_call;
}  // namespace

void crashNoteScriptCall(const char* resource, void* state, CrashLocator locate) {
    t_call.resource = resource;
    t_call.state = state;
    t_call.locate = locate;
}

CrashScriptCall crashScriptCall() { return t_call; }

}  // namespace vyr
