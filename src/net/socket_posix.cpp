// UdpSocket and name resolution on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "net/socket.h"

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

}  // namespace

bool netInit() { return true; }

bool resolveAddress(const std::string& text, unsigned short defaultPort, NetAddress& out) {
    std::string host;
    unsigned short port = 0;
    if (!splitHostPort(text, defaultPort, host, port)) return false;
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
    if (list->ai_family == AF_INET && list->ai_addr &&
        list->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sa;
        std::memcpy(&sa, list->ai_addr, sizeof sa);
        out.ip = ntohl(sa.sin_addr.s_addr);
        out.port = port;
        found = true;
    }
    freeaddrinfo(list);
    return found;
}

bool UdpSocket::open(unsigned short port) {
    if (isOpen()) close();
    netInit();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) return false;

    // Options are best effort: a socket without them still works, only worse.
    const int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    const int bufferBytes = 1048576;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);

    // No SO_REUSEADDR: a second server on the same port must fail here
    // instead of silently sharing the clients' datagrams.
    NetAddress any;
    any.port = port;
    sockaddr_in sa = toSockaddr(any);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return false;
    }
    sock = fd;
    return true;
}

void UdpSocket::close() {
    if (!isOpen()) return;
    ::close(static_cast<int>(sock));
    sock = kClosed;
}

unsigned short UdpSocket::localPort() const {
    if (!isOpen()) return 0;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    if (getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

int UdpSocket::sendTo(const NetAddress& to, const void* data, size_t len) {
    if (!isOpen()) return -1;
    ++datagramsSent;
    bytesSent += len;
    sockaddr_in sa = toSockaddr(to);
    const ssize_t r = ::sendto(static_cast<int>(sock), data, len, 0,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return static_cast<int>(r);
}

int UdpSocket::recvFrom(NetAddress& from, void* buf, size_t cap) {
    if (!isOpen()) return 0;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    iovec iov;
    iov.iov_base = buf;
    iov.iov_len = cap;
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A datagram longer than `cap` must not pass as its own first `cap`
    // bytes. It is consumed either way; on Linux MSG_TRUNC makes the call
    // report the real length, elsewhere the returned flag tells.
    int flags = 0;
#ifdef __linux__
    flags |= MSG_TRUNC;
#endif
    const ssize_t r = ::recvmsg(static_cast<int>(sock), &msg, flags);
    if (r <= 0) return 0;
    if (static_cast<size_t>(r) > cap || (msg.msg_flags & MSG_TRUNC) != 0) return 0;
    if (r > INT_MAX) return 0;
    from.ip = ntohl(sa.sin_addr.s_addr);
    from.port = ntohs(sa.sin_port);
    return static_cast<int>(r);
}

}  // namespace vyr
