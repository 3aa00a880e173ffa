#pragma once
// A loopback endpoint for the unit tests that talk to a UdpSocket: what it
// receives, waited for a bounded time. A test that must show that nothing
// came uses a marker instead (see sentBefore in server_support.h).
#include <chrono>
#include <cstdint>
#include <vector>

#include "net/socket.h"
#include "util_test_support.h"

namespace vyr::unit {

inline NetAddress loopback(uint8_t last, uint16_t port) { return NetAddress{0x7F000000u | last, port}; }

struct Datagram {
    NetAddress from;
    std::vector<uint8_t> bytes;
    uint8_t kind() const { return bytes.size() >= 3 ? bytes[2] : 0; }
};

// The next datagram of one byte or more on `sock`, read into a buffer of
// 2048 bytes (the server's own), waited for at most `timeout`. Reads of
// nothing (an empty or an oversize datagram) are passed over.
inline bool receiveDatagram(UdpSocket& sock, Datagram& d, Millis timeout = Millis(2000)) {
    uint8_t buf[2048];
    return waitUntil(
        [&] {
            const int n = sock.recvFrom(d.from, buf, sizeof buf);
            if (n <= 0) return false;
            d.bytes.assign(buf, buf + n);
            return true;
        },
        timeout);
}

// A client endpoint: one UDP socket that receives for 127.0.0.x:port, any x.
class Peer {
public:
    bool open() { return sock.open(0); }
    NetAddress at(uint8_t last = 1) const { return loopback(last, sock.localPort()); }

    // The next datagram, waited for at most `timeout`.
    bool next(Datagram& d, Millis timeout = Millis(2000)) { return receiveDatagram(sock, d, timeout); }

    UdpSocket sock;
};

}  // namespace vyr::unit
