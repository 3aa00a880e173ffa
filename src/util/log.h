#pragma once
// The log and the clock. Every line goes to server.log (full date) and to the
// console (time of day), under one mutex, flushed at once.
#include <string>

namespace vyr {

// Opens `path` anew (truncating it) in text mode; an empty path or a file that
// cannot be created leaves logging on the console only. Any thread.
void logOpen(const std::string& path, bool toStdout);

// One printf-style line, cut to 2047 bytes. Any thread.
void logf(const char* format, ...)
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT) && !defined(__clang__)
    // For MinGW "printf" means the old Microsoft runtime, which lacks %zu;
    // C++ programs there get MinGW's own C99 printf, so check against that.
    __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Seconds on a monotonic clock since the first call in the process.
double nowSeconds();

// Sleeps `ms` milliseconds, resuming after interruptions; <= 0 returns at once.
void sleepMs(int ms);

}  // namespace vyr
