#include "script/crash_where.h"

#include <cstring>

#include <lua.hpp>

#include "util/crash_context.h"

namespace vyr {

namespace {

void append(char* out, size_t size, size_t& used, const char* text) {
    while (*text != '\0' && used + 1 < size) out[used++] = *text++;
    out[used] = '\0';
}

// Called from the crash handler (which guards against a fault in here):
// reads the interpreter's call records only, allocates nothing. The first
// frame with a line is the script's (a native that crashed has none); the
// prelude's own frames are skipped, as the script's line is the news.
bool locate(void* statePtr, char* out, size_t size) {
    auto* state = static_cast<lua_State*>(statePtr);
    if (size == 0) return false;
    lua_Debug ar;
    for (int level = 0; level < 64 && lua_getstack(state, level, &ar) != 0; ++level) {
        if (lua_getinfo(state, "Sl", &ar) == 0) return false;
        if (ar.currentline <= 0 || std::strcmp(ar.source, "@prelude.lua") == 0) continue;
        char digits[16];
        size_t n = 0;
        for (unsigned v = static_cast<unsigned>(ar.currentline); v != 0 && n < sizeof digits; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        size_t used = 0;
        out[0] = '\0';
        append(out, size, used, ar.short_src);
        append(out, size, used, ":");
        while (n > 0 && used + 1 < size) out[used++] = digits[--n];
        out[used] = '\0';
        return true;
    }
    return false;
}

}  // namespace

void noteScriptCall(const std::string* resource, lua_State* state) {
    crashNoteScriptCall(resource != nullptr ? resource->c_str() : "", state, locate);
}

}  // namespace vyr
