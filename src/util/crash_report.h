#pragma once
// The crash report. When the program dies of a fault (POSIX: SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT; Windows: an unhandled exception), the log
// file and standard error get what happened, the build, the script call
// that was running on the crashing thread (crash_context.h) and that
// thread's call stack with names and source lines; Windows also writes a
// minidump beside the server. Then the program ends as the fault would have
// ended it, so core dumps and service managers see the real cause.

namespace vyr {

// Once, on the main thread, after logOpen: the report goes to that log.
void installCrashReport();

}  // namespace vyr
