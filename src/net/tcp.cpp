// What TcpSocket does the same on every platform; tcp_posix.cpp and
// tcp_win32.cpp hold the system calls (net/socket_internal.h), reading,
// writing and the wait.
#include "net/tcp.h"

#include "net/socket_internal.h"

namespace vyr {

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        sock_ = other.sock_;
        other.sock_ = kClosed;
    }
    return *this;
}

bool TcpSocket::listen(const NetAddress& local, int backlog) {
    close();
    netInit();
    static_assert(kClosed == sys::kNoHandle);
    sock_ = sys::openListener();
    if (isOpen() && (!sys::bindTo(sock_, local) || !sys::listenOn(sock_, backlog))) close();
    return isOpen();
}

bool TcpSocket::accept(TcpSocket& out, NetAddress& from) {
    if (!isOpen()) return false;
    const int64_t s = sys::acceptFrom(sock_, from);
    if (s == sys::kNoHandle) return false;
    out.close();
    out.sock_ = s;
    return true;
}

void TcpSocket::close() {
    if (!isOpen()) return;
    sys::closeHandle(sock_);
    sock_ = kClosed;
}

unsigned short TcpSocket::localPort() const { return isOpen() ? sys::boundPort(sock_) : 0; }

}  // namespace vyr
