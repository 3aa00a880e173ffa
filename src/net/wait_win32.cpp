// The main loop's wait on Windows: the socket's readiness sets an event
// (WSAEventSelect), and the loop waits on it and on the Wakeup's event.
#include <winsock2.h>
#include <windows.h>

#include <cmath>

#include "net/socket.h"
#include "net/wait.h"

namespace vyr {

namespace {

HANDLE native(int64_t h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

}  // namespace

LoopWait::~LoopWait() {
    if (event_ != -1) WSACloseEvent(native(event_));
}

WaitResult LoopWait::wait(UdpSocket& socket, Wakeup& wakeup, double timeoutSeconds) {
    const double ms = timeoutSeconds > 0 ? std::ceil(timeoutSeconds * 1000.0) : 0.0;
    const DWORD timeoutMs = ms > 60000.0 ? 60000 : static_cast<DWORD>(ms);
    HANDLE handles[2];
    DWORD count = 0;
    if (socket.isOpen()) {
        if (event_ == -1) {
            const WSAEVENT e = WSACreateEvent();
            if (e != WSA_INVALID_EVENT) event_ = static_cast<int64_t>(reinterpret_cast<intptr_t>(e));
        }
        // Tied once per socket. The socket is non-blocking already; a
        // datagram sets the event, and so does one still waiting after a
        // read, so none is missed between the reset below and the drain.
        if (event_ != -1 && eventFor_ != socket.nativeHandle()) {
            if (WSAEventSelect(static_cast<SOCKET>(socket.nativeHandle()), native(event_), FD_READ) == 0)
                eventFor_ = socket.nativeHandle();
        }
        if (event_ != -1 && eventFor_ == socket.nativeHandle()) handles[count++] = native(event_);
    }
    if (wakeup.isOpen()) handles[count++] = native(wakeup.waitHandle());
    if (count == 0) {
        Sleep(timeoutMs);
        return WaitResult::TimedOut;
    }
    // The socket's event is posted when a datagram arrives and again only
    // after a read: one left waiting by a bounded drain would not end this
    // wait, so what is already there is looked for first.
    if (eventFor_ == socket.nativeHandle()) {
        u_long waiting = 0;
        if (ioctlsocket(static_cast<SOCKET>(socket.nativeHandle()), FIONREAD, &waiting) == 0 && waiting > 0) {
            WSAResetEvent(native(event_));
            wakeup.clear();
            return WaitResult::Ready;
        }
    }
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    if (event_ != -1) WSAResetEvent(native(event_));
    wakeup.clear();
    if (r < WAIT_OBJECT_0 + count) return WaitResult::Ready;
    if (r == WAIT_TIMEOUT) return WaitResult::TimedOut;
    return WaitResult::Failed;
}

}  // namespace vyr
