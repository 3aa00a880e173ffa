#include "net/connection.h"

namespace vyr {
void Connection::reset(const NetAddress& addr, unsigned int tok, double now) {
    address = addr;
    token = tok;
    lastRecvTime = lastSendTime = now;
}
void Connection::send(unsigned char id, const ByteWriter& payload, bool reliable) {
    send(id, payload.data(), payload.size(), reliable);
}

void Connection::send(unsigned char id, const uint8_t* data, size_t n, bool reliable) {
    if (n > kMaxMessage) return;
    if (reliable) {
        RelMsg m;
        m.seq = nextSendSeq++;
        m.id = id;
        m.data.assign(data, data + n);
        m.lastSent = -1000.0;
        reliableQueue.push_back(std::move(m));
    } else {
        UnrelMsg m;
        m.id = id;
        m.data.assign(data, data + n);
        unreliableQueue.push_back(std::move(m));
    }
}
void Connection::flush(UdpSocket&, double) {}
void Connection::startPacket() {}
}  // namespace vyr
