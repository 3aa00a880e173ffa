#pragma once
// What a crash report can say about the work a thread was doing: the script
// call running on it (the script host keeps this current), read by the
// crash handler of the same thread. The log layer knows nothing of Lua: the
// state is opaque here, and the script layer hands in how to find a line
// in it.
#include <cstddef>

namespace vyr {

// Writes "file:line" of the code running in `state` into `out` (NUL-ended,
// at most `size` bytes, no heap); false when there is none. Called from the
// crash handler only, which guards it against faulting.
using CrashLocator = bool (*)(void* state, char* out, size_t size);

struct CrashScriptCall {
    const char* resource = nullptr;  // the resource whose call runs; may be ""
    void* state = nullptr;           // the interpreter state running it
    CrashLocator locate = nullptr;
};

// The script call now running on this thread; a null state means none.
// `resource` must stay valid until the next note. Cheap: called on every
// entry into and return from a script.
void crashNoteScriptCall(const char* resource, void* state, CrashLocator locate);
// The call noted last on this thread. Safe in a signal handler.
CrashScriptCall crashScriptCall();

}  // namespace vyr
