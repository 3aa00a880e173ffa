#include "server/server.h"

namespace vyr {
void Server::readConsole() {}
void Server::startConsoleThread() {}
void Server::consoleCommand(const std::string&) {}
}  // namespace vyr
