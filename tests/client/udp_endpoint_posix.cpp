/*
 * Carries the test client's datagrams over one IPv4 UDP socket through the POSIX socket calls.
 * Opening creates and binds the descriptor and records the address the system really gave it;
 * sending and receiving then use that descriptor and return false while there is none. Two helpers
 * convert between the textual Endpoint and sockaddr_in, so ports are in host order everywhere
 * outside them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "udp_endpoint.h"

namespace vyr::testclient {

namespace {

bool toSockaddr(const Endpoint& e, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(e.port);
    // inet_pton accepts dotted numbers only, so a host name fails here instead of starting a
    // lookup.
    return inet_pton(AF_INET, e.ip.c_str(), &out.sin_addr) == 1;
}

Endpoint fromSockaddr(const sockaddr_in& in) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
}

}  // namespace

UdpEndpoint::~UdpEndpoint() { close(); }

bool UdpEndpoint::open(const std::string& ip, uint16_t port) {
    close();
    sockaddr_in addr{};
    if (!toSockaddr({ip, port}, addr)) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Room for bursts: a test may leave a client unpumped while the server
    // sends it snapshots for a while.
    int bufferBytes = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    // With port 0 the system chooses the port at bind, so the real one must be read back.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    handle_ = fd;
    local_ = fromSockaddr(bound);
    return true;
}

void UdpEndpoint::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool UdpEndpoint::sendTo(const Endpoint& to, const Bytes& datagram) {
    sockaddr_in addr{};
    if (handle_ < 0 || !toSockaddr(to, addr)) return false;
    ssize_t sent = ::sendto(static_cast<int>(handle_), datagram.data(), datagram.size(), 0,
                            reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return sent == static_cast<ssize_t>(datagram.size());
}

bool UdpEndpoint::receive(Bytes& out, Endpoint& from, int timeoutMs) {
    if (handle_ < 0) return false;
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (ready <= 0 || !(p.revents & POLLIN)) return false;
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so a datagram is never cut.
    out.resize(65536);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // poll may report a datagram that is then dropped; without MSG_DONTWAIT this call could block
    // past the timeout.
    ssize_t n = ::recvfrom(static_cast<int>(handle_), out.data(), out.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&addr), &len);
    if (n < 0) {
        out.clear();
        return false;
    }
    // An empty datagram gives n = 0 and still counts as received.
    out.resize(static_cast<size_t>(n));
    from = fromSockaddr(addr);
    return true;
}

uint16_t pickFreeUdpPort() {
    UdpEndpoint probe;
    if (!probe.open("0.0.0.0", 0)) return 0;
    // The port is copied out before the destructor of probe releases it.
    return probe.local().port;
}

}  // namespace vyr::testclient
