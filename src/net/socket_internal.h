#pragma once
// The few calls on a socket handle that each platform makes its own way, for
// the code UdpSocket and TcpSocket share on every platform (socket.cpp,
// tcp.cpp). No system header here: socket_posix.cpp and socket_win32.cpp
// implement the general calls, tcp_posix.cpp and tcp_win32.cpp the stream
// ones. A handle is the int64_t the classes keep; kNoHandle is none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/socket.h"

namespace vyr::sys {

inline constexpr int64_t kNoHandle = -1;

// A new IPv4 datagram socket, non-blocking and with the platform's datagram
// settings; kNoHandle when the system refuses one.
int64_t openDatagram();
void closeHandle(int64_t handle);
// Binds to `local` (ip 0: every address); false when it cannot be bound.
bool bindTo(int64_t handle, const NetAddress& local);
// The port bound; 0 when it cannot be read.
unsigned short boundPort(int64_t handle);
// The first IPv4 address of `host` (a name or a dotted address).
bool lookupIPv4(const std::string& host, uint32_t& ip);
// One datagram; the platform's result (bytes sent, or negative on error).
int sendDatagram(int64_t handle, const NetAddress& to, const void* data, size_t len);

// A new IPv4 stream socket, non-blocking, for listening: a restarted server
// gets its port back at once, and no second listener can share it;
// kNoHandle when the system refuses one.
int64_t openListener();
// Listens with `backlog` waiting connections; false when refused.
bool listenOn(int64_t handle, int backlog);
// One waiting connection, non-blocking and with no delay on small writes,
// and in `from` where it comes from; kNoHandle (`from` untouched) when none
// is waiting.
int64_t acceptFrom(int64_t listener, NetAddress& from);

}  // namespace vyr::sys
