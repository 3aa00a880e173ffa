// TcpSocket's system calls and tcpWait on Windows (Winsock 2.2).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstring>

#include "net/socket_internal.h"
#include "net/tcp.h"

namespace vyr {

namespace {

// Carries out the same TCP calls through Winsock, turning the shared code's int64_t handles back
// into SOCKETs. Failures are told by WSAGetLastError instead of errno, and a call that would block
// becomes a 0 result, so callers see the same values as on POSIX. The wait fills one poll entry
// per item and copies the outcome back by index.
SOCKET native(int64_t handle) { return static_cast<SOCKET>(handle); }

int clampLength(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

void makeNonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

namespace sys {

int64_t openListener() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // SOCKET is unsigned: on a 32-bit build INVALID_SOCKET would widen to 4294967295, not -1, so
    // failure is mapped to kNoHandle by hand.
    if (s == INVALID_SOCKET) return kNoHandle;
    // Windows lets a second program bind a port in use unless told not to.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    makeNonBlocking(s);
    return static_cast<int64_t>(s);
}

bool listenOn(int64_t handle, int backlog) { return ::listen(native(handle), backlog) == 0; }

int64_t acceptFrom(int64_t listener, NetAddress& from) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int len = sizeof sa;
    const SOCKET s = ::accept(native(listener), reinterpret_cast<sockaddr*>(&sa), &len);
    if (s == INVALID_SOCKET) return kNoHandle;
    makeNonBlocking(s);
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    from.ip = ntohl(sa.sin_addr.s_addr);
    from.port = ntohs(sa.sin_port);
    return static_cast<int64_t>(s);
}

}  // namespace sys

int TcpSocket::recv(void* buf, size_t cap) {
    if (!isOpen()) return -1;
    const int r = ::recv(native(sock_), static_cast<char*>(buf), clampLength(cap), 0);
    if (r > 0) return r;
    // Only an error can mean "nothing yet"; a result of 0 is the peer's orderly close and ends as
    // -1.
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;
}

int TcpSocket::send(const void* data, size_t len) {
    if (!isOpen()) return -1;
    const int r = ::send(native(sock_), static_cast<const char*>(data), clampLength(len), 0);
    if (r >= 0) return r;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int tcpWait(std::vector<TcpWaitItem>& items, int timeoutMs) {
    std::vector<WSAPOLLFD> fds(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = items[i].socket && items[i].socket->isOpen() ? native(items[i].socket->sock_) : INVALID_SOCKET;
        fds[i].events = static_cast<short>((items[i].wantRead ? POLLRDNORM : 0) | (items[i].wantWrite ? POLLWRNORM : 0));
        fds[i].revents = 0;
    }
    // WSAPoll refuses an empty set; a plain wait then stands in for it.
    if (fds.empty()) {
        // A negative time-out means no limit to WSAPoll, but with no sockets nothing could end
        // such a wait, so it becomes 0.
        Sleep(static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs));
        return 0;
    }
    const int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
    // The items' result flags keep their earlier values here; read them only after a non-zero
    // return.
    if (r <= 0) return 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const short ev = fds[i].revents;
        items[i].readable = (ev & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
        items[i].writable = (ev & POLLWRNORM) != 0;
    }
    return r;
}

// Shuts down but does not close: the handle stays the owner's, so its value cannot be reused for
// another socket before the owner closes it.
void tcpCutOff(int64_t handle) {
    if (handle != sys::kNoHandle) ::shutdown(native(handle), SD_BOTH);
}

uint32_t ipv4OfSocketAddress(const void* address, size_t len) {
    if (address == nullptr || len < sizeof(sockaddr_in)) return 0;
    sockaddr_in sa;
    std::memcpy(&sa, address, sizeof sa);
    return sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
}

}  // namespace vyr
