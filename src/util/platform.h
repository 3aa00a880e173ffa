#pragma once
// Process-level services that differ between platforms.
#include <string>

namespace vyr {

// Console set-up at start: UTF-8 output where the console has a code page.
void consoleInit();
// Installs `handler` for SIGINT and SIGTERM (and the console-close event on
// Windows). The handler only clears a flag.
void installStopHandler(void (*handler)(int));
// Reads one line of standard input without the line feed; false at end of input.
bool readConsoleLine(std::string& line);

}  // namespace vyr
