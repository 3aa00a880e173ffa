// UdpSocket and name resolution on Windows (Winsock 2.2). No batching system
// call is used: each datagram of a batch goes through sendTo or recvFrom on
// its own. Sends are still held until the flush, so that what leaves when,
// relative to direct sendTo calls, is the same as on the systems that batch.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <climits>
#include <cstring>

#include "net/socket.h"
#include "net/socket_internal.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace vyr {

namespace {

sockaddr_in toSockaddr(const NetAddress& a) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

// The handle is kept as int64_t in the header so that no system header leaks
// out; INVALID_SOCKET (all bits set) maps to -1 and back.
SOCKET native(int64_t handle) { return static_cast<SOCKET>(handle); }

int clampLength(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

bool netInit() {
    static bool done = false;
    if (done) return true;
    WSADATA data;
    // Left clear on failure so that a later call tries again.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    done = true;
    return true;
}

namespace sys {

int64_t openDatagram() {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return kNoHandle;
    // Options are best effort: a socket without them still works, only worse.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // Without this, an ICMP port-unreachable from one vanished client turns a
    // later recvfrom into WSAECONNRESET, which would end every drain pass.
    DWORD reportReset = 0;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned,
             nullptr, nullptr);
    const int bufferBytes = 1048576;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferBytes),
               sizeof bufferBytes);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufferBytes),
               sizeof bufferBytes);
    return static_cast<int64_t>(s);
}

void closeHandle(int64_t handle) { closesocket(native(handle)); }

bool bindTo(int64_t handle, const NetAddress& local) {
    const sockaddr_in sa = toSockaddr(local);
    return ::bind(native(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

unsigned short boundPort(int64_t handle) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int len = sizeof sa;
    if (getsockname(native(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool lookupIPv4(const std::string& host, uint32_t& ip) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        if (list) freeaddrinfo(list);
        return false;
    }
    bool found = false;
    if (list->ai_family == AF_INET && list->ai_addr && list->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sa;
        std::memcpy(&sa, list->ai_addr, sizeof sa);
        ip = ntohl(sa.sin_addr.s_addr);
        found = true;
    }
    freeaddrinfo(list);
    return found;
}

int sendDatagram(int64_t handle, const NetAddress& to, const void* data, size_t len) {
    const sockaddr_in sa = toSockaddr(to);
    return ::sendto(native(handle), static_cast<const char*>(data), clampLength(len), 0,
                    reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

}  // namespace sys

int UdpSocket::recvFrom(NetAddress& from, void* buf, size_t cap) {
    if (!isOpen()) return 0;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int len = sizeof sa;
    // A datagram longer than `cap` fails with WSAEMSGSIZE (and is consumed),
    // so it reads as 0 like every other error.
    const int r = ::recvfrom(native(sock), static_cast<char*>(buf), clampLength(cap), 0,
                             reinterpret_cast<sockaddr*>(&sa), &len);
    if (r <= 0) return 0;
    from.ip = ntohl(sa.sin_addr.s_addr);
    from.port = ntohs(sa.sin_port);
    return r;
}

void UdpSocket::sendBatch() { sendOneByOne(); }

size_t UdpSocket::receiveBatch(size_t cap) { return receiveOneByOne(cap); }

}  // namespace vyr
