#pragma once
// Process-level services that differ between platforms.
#include <ctime>
#include <string>

namespace vyr {

// Console set-up at start: UTF-8 output where the console has a code page.
void consoleInit();
// Installs `handler` for SIGINT and SIGTERM (and the console-close event on
// Windows). The handler only clears a flag.
void installStopHandler(void (*handler)(int));
// Reads one line of standard input without the line feed; false at end of input.
bool readConsoleLine(std::string& line);
// Tells a pending console-close handler (Windows) that the program has
// finished its stop and may be ended. Nothing elsewhere.
void notifyStopped();
#ifdef _WIN32
// What Windows calls on a console event (Ctrl+C, Ctrl+Break, the console
// window closed, log-off, shutdown), reachable so tests can raise the events
// that no program can send itself.
bool consoleEvent(unsigned long event);
#endif
// The letter server queries report for the operating system: 'l' on Linux
// and other POSIX systems, 'w' on Windows.
char platformLetter();
// The environment variable `name` (ASCII) as UTF-8 text; false when unset.
bool environmentValue(const std::string& name, std::string& value);
// The limit on open descriptors (files and sockets on POSIX; on Windows the
// C runtime's open files, sockets having no such limit), raised as far as
// the system lets the process: the soft limit to the hard one. `before` and
// `after` are the limit in force; 0 where there is none to tell.
struct OpenFileLimit {
    unsigned long long before = 0;
    unsigned long long after = 0;
    unsigned long long hard = 0;
};
OpenFileLimit raiseOpenFileLimit();
// The limit in force now; 0 where there is none.
unsigned long long openFileLimit();
// Local calendar time of `t`; false when the platform cannot convert it.
// Thread-safe.
bool localTime(std::time_t t, std::tm& out);

}  // namespace vyr
