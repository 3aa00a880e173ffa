#pragma once
// Text for the crash report, made without the heap and without locks: the
// report is written from a signal handler or an exception filter, where the
// heap may be what broke and the crashed thread may hold any lock.
#include <cstddef>

#include "util/crash_context.h"

namespace vyr {

// One line, cut at its capacity.
class CrashLine {
public:
    CrashLine& text(const char* s);
    CrashLine& text(const char* s, size_t n);
    CrashLine& number(unsigned long long v);
    CrashLine& hex(unsigned long long v);  // 0x…
    const char* data() const { return buf_; }
    size_t size() const { return size_; }

private:
    char buf_[1024] = {};
    size_t size_ = 0;
};

// Takes the local time's offset from UTC, so that crashStamp need not ask
// the time-zone code (which locks). Call once at start.
void crashClockPrepare();
// "YYYY-MM-DD HH:MM:SS" of now, local time as of crashClockPrepare, into
// `out` (at least 20 bytes, NUL-ended).
void crashStamp(char* out);

// Where the report's lines go: the platform writes each one to the log file
// (stamped as the log stamps its lines) and to standard error.
using CrashEmit = void (*)(const CrashLine& line);
// Runs a locator where a fault inside it cannot take the report down;
// false when it failed or faulted.
using CrashGuardedLocate = bool (*)(const CrashScriptCall& call, char* out, size_t size);

// The lines every report carries after its first: the build, and the script
// call that was running on the crashing thread, when there was one.
void crashContextLines(CrashEmit emit, CrashGuardedLocate locate);

}  // namespace vyr
