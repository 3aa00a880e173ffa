#pragma once
// The log and the clock. Every line goes to server.log (full date) and to the
// console (time of day), under one mutex, flushed at once.
#include <cstdint>
#include <cstdio>
#include <string>

namespace vyr {

// Opens `path` anew (truncating it) in text mode; an empty path or a file that
// cannot be created leaves logging on the console only. Any thread.
void logOpen(const std::string& path, bool toStdout);

// The open log file, for the crash report alone: it writes without the
// mutex, which the crashed thread may hold. Null when there is none. Any
// thread, signal handlers included.
std::FILE* logFileForCrash();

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

// While it lives, every line logged on the constructing thread is also
// appended to `into` (the message without its time, then '\n'). Captures
// nest: each one alive on the thread receives the line. Lets a command's
// whole answer, including lines logged by what it called, go back to a
// remote caller. Destroy on the thread that created it, innermost first.
class LogCapture {
public:
    explicit LogCapture(std::string& into);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    friend void appendToCaptures(const char* message);
    std::string& into_;
    LogCapture* outer_;
};

// While one lives, lines that this thread logs are blamed on the IPv4
// address `ipv4` (host order) at time `now` (seconds, nowSeconds' clock) and
// count against that source's budget (logSetSourceLimit); lines over the
// budget are dropped and summed up in one "… пропущено строк: N" line. Scopes
// nest; the innermost counts. Main thread in practice; any thread allowed.
class LogSourceScope {
public:
    LogSourceScope(uint32_t ipv4, double now);
    ~LogSourceScope();
    LogSourceScope(const LogSourceScope&) = delete;
    LogSourceScope& operator=(const LogSourceScope&) = delete;

private:
    bool hadSource_;
    uint32_t source_;
    double now_;
};

// Lines per second and burst allowed to one source; a rate of 0 or less
// turns the limit off. Any thread.
void logSetSourceLimit(double linesPerSecond, double burst);

// One message (it may span lines, as a traceback does) of a named origin
// that can repeat without end, such as the errors of one script resource, at
// `now` (the clock of logFlushSources). Each origin has the budget of a
// source (logSetSourceLimit): the first messages are written whole, those
// over the budget are dropped and summed up in one
// "… <origin>: пропущено сообщений (слишком часто): N" line. A message of a
// LogSourceScope counts against that source's budget too. Any thread.
void logLimited(const std::string& origin, double now, const std::string& message);
// Writes the summaries of lines dropped so far (of sources and of origins)
// and forgets those whose budget has filled up again. Call about once a
// second. Any thread.
void logFlushSources(double now);
// Whether logFlushSources has anything to do: a summary to write or a source
// or origin to forget. Any thread.
bool logSourcesPending();

// Moves an existing log file at `path` to "<path>.1", the older numbered
// ones one place up, so the previous run's log survives the new logOpen.
// True when moved.
bool keepPreviousLog(const std::string& path);

// Rotation of the open log file: before a line would take it past
// `maxBytes` (0: never), it becomes "<path>.1", the older ones move up and
// no more than `keep` (1..1000) numbered files stay; files numbered beyond
// `keep` are removed now. Any thread.
void logSetRotation(uint64_t maxBytes, int keep);

// Seconds on a monotonic clock since the first call in the process.
double nowSeconds();

// Sleeps `ms` milliseconds, resuming after interruptions; <= 0 returns at once.
void sleepMs(int ms);

}  // namespace vyr
