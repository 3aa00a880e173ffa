#include "net/socket.h"

namespace vyr {
std::string NetAddress::ipString() const { return {}; }
std::string NetAddress::toString() const { return {}; }
bool netInit() { return true; }
bool resolveAddress(const std::string&, unsigned short, NetAddress&) { return false; }
bool UdpSocket::open(unsigned short) { return false; }
void UdpSocket::close() {}
unsigned short UdpSocket::localPort() const { return 0; }
int UdpSocket::sendTo(const NetAddress&, const void*, size_t) { return -1; }
int UdpSocket::recvFrom(NetAddress&, void*, size_t) { return 0; }
}  // namespace vyr
