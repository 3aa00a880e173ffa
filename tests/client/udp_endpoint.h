#pragma once
// One UDP socket of the test client, bound to a chosen local IPv4 address.
// The system socket API stays inside the platform file that implements this.
#include <cstdint>
#include <string>

#include "wire.h"

namespace vyr::testclient {

struct Endpoint {
    std::string ip;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

class UdpEndpoint {
public:
    UdpEndpoint() = default;
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    // Binds to ip:port (port 0 picks an ephemeral one). False on failure.
    bool open(const std::string& ip, uint16_t port);
    void close();
    bool isOpen() const { return handle_ >= 0; }
    Endpoint local() const { return local_; }

    bool sendTo(const Endpoint& to, const Bytes& datagram);
    // Waits at most timeoutMs (0 = only what is there) for one datagram.
    bool receive(Bytes& out, Endpoint& from, int timeoutMs);

private:
    long long handle_ = -1;
    Endpoint local_;
};

// A UDP port free on every local address a moment ago: bound, read, released.
uint16_t pickFreeUdpPort();

}  // namespace vyr::testclient
