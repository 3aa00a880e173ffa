#pragma once
// Non-blocking IPv4 TCP sockets and a wait for several of them: what the
// remote console's thread needs of the platform. No system header here:
// tcp.cpp holds what every platform shares, tcp_posix.cpp and tcp_win32.cpp
// the rest.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/socket.h"

namespace vyr {

struct TcpWaitItem;

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket() { close(); }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    TcpSocket(TcpSocket&& other) noexcept : sock_(other.sock_) { other.sock_ = kClosed; }
    TcpSocket& operator=(TcpSocket&& other) noexcept;

    // A non-blocking listener on `local` (ip 0 for every address; port 0
    // picks a free one). False when the address cannot be bound.
    bool listen(const NetAddress& local, int backlog);
    // Takes one waiting connection into `out` (non-blocking, no delay on
    // small writes); false when none is waiting.
    bool accept(TcpSocket& out, NetAddress& from);
    // Bytes read (> 0); 0 when nothing is waiting; -1 when the peer closed
    // or the connection failed.
    int recv(void* buf, size_t cap);
    // Bytes taken by the system (>= 0, possibly fewer than `len`); -1 when
    // the connection failed. Never raises a signal.
    int send(const void* data, size_t len);
    void close();
    // The system handle, for a library that serves on the socket.
    int64_t handle() const { return sock_; }
    // Hands the socket to another owner, which closes it (the listener the
    // HTTP library serves on); this object is closed afterwards.
    void release() { sock_ = kClosed; }
    bool isOpen() const { return sock_ != kClosed; }
    // The port bound (after listen); 0 when closed.
    unsigned short localPort() const;

private:
    friend int tcpWait(std::vector<TcpWaitItem>& items, int timeoutMs);

// Ends the connection on a socket that another owner holds (a released
// handle, or one the HTTP library accepted): a shutdown both ways, after
// which the owner sees the peer gone and closes the socket itself.
void tcpCutOff(int64_t handle);
// The IPv4 address (host order) in a system socket address of `len` bytes,
// as a library hands one over; 0 when it is not an IPv4 address.
uint32_t ipv4OfSocketAddress(const void* address, size_t len);
    static constexpr int64_t kClosed = -1;
    int64_t sock_ = kClosed;
};

struct TcpWaitItem {
    const TcpSocket* socket = nullptr;
    bool wantRead = true;
    bool wantWrite = false;
    // Results: readable also when the peer closed or an error waits (the
    // next recv tells which).
    bool readable = false;
    bool writable = false;
};

// Waits at most `timeoutMs` for one of the sockets to become ready; returns
// the number ready (0 on time-out or error).
int tcpWait(std::vector<TcpWaitItem>& items, int timeoutMs);

// Ends the connection on a socket that another owner holds (a released
// handle, or one the HTTP library accepted): a shutdown both ways, after
// which the owner sees the peer gone and closes the socket itself.
void tcpCutOff(int64_t handle);
// The IPv4 address (host order) in a system socket address of `len` bytes,
// as a library hands one over; 0 when it is not an IPv4 address.
uint32_t ipv4OfSocketAddress(const void* address, size_t len);

}  // namespace vyr
