#include "server/server.h"
#include "util/log.h"

namespace vyr {
Server::Server() : clock(nowSeconds) {}
Server::~Server() = default;
bool Server::init(const Config& c) {
    config = c;
    return true;
}
void Server::run() {}
void Server::startLoop(double) {}
void Server::drainSocket() {}
void Server::runPass(double) {}
void Server::sendShutdownNotices() {}
void Server::startConfiguredResources() {}
}  // namespace vyr
