#include "server/server.h"

namespace vyr {
void Server::sendInitialState(Player&) {}
void Server::broadcastSnapshots(double) {}
}  // namespace vyr
