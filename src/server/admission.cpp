#include "server/server.h"

namespace vyr {
void Server::handlePacket(const NetAddress&, const uint8_t*, size_t) {}
void Server::handleConnect(const NetAddress&, ByteReader&) {}
void Server::dropPlayer(uint16_t, const std::string&, bool) {}
void Server::kick(uint16_t id, const std::string& reason) { dropPlayer(id, reason, true); }
void sendDeny(UdpSocket&, const NetAddress&, uint32_t, const std::string&) {}
}  // namespace vyr
