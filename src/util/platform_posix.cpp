#include "util/platform.h"

#include <csignal>
#include <iostream>

namespace vyr {
void consoleInit() {}
void installStopHandler(void (*handler)(int)) {
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}
bool readConsoleLine(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }
}  // namespace vyr
