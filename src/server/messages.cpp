#include "server/server.h"

namespace vyr {
void Server::handleMessage(Player&, uint8_t, ByteReader&) {}
}  // namespace vyr
