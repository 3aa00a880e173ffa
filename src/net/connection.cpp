#include "net/connection.h"

namespace vyr {
void Connection::reset(const NetAddress& addr, unsigned int tok, double now) {
    address = addr;
    token = tok;
    lastRecvTime = lastSendTime = now;
}
void Connection::send(unsigned char, const ByteWriter&, bool) {}
void Connection::send(unsigned char, const uint8_t*, size_t, bool) {}
void Connection::flush(UdpSocket&, double) {}
void Connection::startPacket() {}
}  // namespace vyr
