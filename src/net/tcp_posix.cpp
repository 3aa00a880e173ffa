// TcpSocket's system calls and tcpWait on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "net/socket_internal.h"
#include "net/tcp.h"

namespace vyr {

namespace {

// Carries out the TCP calls on POSIX descriptors, which the shared code holds as int64_t and which
// are narrowed back to int here. The shared code opens a listener, binds it and then sets it
// listening; accepted connections are made non-blocking like the listener. As reads and writes are
// not meant to block, a caller sleeps in the poll-based wait and then serves the sockets it
// reports.
int fd(int64_t handle) { return static_cast<int>(handle); }

void makeNonBlocking(int s) {
    const int fl = fcntl(s, F_GETFL, 0);
    if (fl >= 0) fcntl(s, F_SETFL, fl | O_NONBLOCK);
}

// Reads errno, so it must run straight after the failed call. An interrupted call counts as no
// progress too, and the caller tries again later.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

namespace sys {

int64_t openListener() {
    const int s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return kNoHandle;
    // A restarted server must get its port back while connections of the
    // previous run wait out their close; two listeners still cannot share it.
    const int on = 1;
    // Counts at bind time, so it is set before the shared code binds the socket.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    makeNonBlocking(s);
    return s;
}

bool listenOn(int64_t handle, int backlog) { return ::listen(fd(handle), backlog) == 0; }

int64_t acceptFrom(int64_t listener, NetAddress& from) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    const int s = ::accept(fd(listener), reinterpret_cast<sockaddr*>(&sa), &len);
    if (s < 0) return kNoHandle;
    makeNonBlocking(s);
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    from.ip = ntohl(sa.sin_addr.s_addr);
    from.port = ntohs(sa.sin_port);
    return s;
}

}  // namespace sys

int TcpSocket::recv(void* buf, size_t cap) {
    if (!isOpen()) return -1;
    // The clamp keeps the count within the int result. A 0 from the system means the peer closed
    // and falls through to -1, so `cap` must be above 0: an empty read would look the same.
    const ssize_t r = ::recv(fd(sock_), buf, cap > INT_MAX ? INT_MAX : cap, 0);
    if (r > 0) return static_cast<int>(r);
    if (r < 0 && wouldBlock()) return 0;
    return -1;
}

int TcpSocket::send(const void* data, size_t len) {
    if (!isOpen()) return -1;
    int flags = 0;
#ifdef MSG_NOSIGNAL
    flags |= MSG_NOSIGNAL;  // a peer that went away must not kill the process
#endif
    const ssize_t r = ::send(fd(sock_), data, len > INT_MAX ? INT_MAX : len, flags);
    if (r >= 0) return static_cast<int>(r);
    return wouldBlock() ? 0 : -1;
}

int tcpWait(std::vector<TcpWaitItem>& items, int timeoutMs) {
    std::vector<pollfd> fds(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // A null or closed item keeps its slot with descriptor -1, which poll skips, so fds[i] and
        // items[i] stay paired.
        fds[i].fd = items[i].socket && items[i].socket->isOpen() ? fd(items[i].socket->sock_) : -1;
        fds[i].events = static_cast<short>((items[i].wantRead ? POLLIN : 0) | (items[i].wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    const int r = ::poll(fds.data(), fds.size(), timeoutMs);
    if (r <= 0) return 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const short ev = fds[i].revents;
        items[i].readable = (ev & (POLLIN | POLLHUP | POLLERR)) != 0;
        items[i].writable = (ev & POLLOUT) != 0;
    }
    return r;
}

void tcpCutOff(int64_t handle) {
    if (handle >= 0) ::shutdown(fd(handle), SHUT_RDWR);
}

uint32_t ipv4OfSocketAddress(const void* address, size_t len) {
    if (address == nullptr || len < sizeof(sockaddr_in)) return 0;
    sockaddr_in sa;
    // Copied out, since the caller's buffer need not be aligned for a sockaddr_in.
    std::memcpy(&sa, address, sizeof sa);
    return sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
}

}  // namespace vyr
