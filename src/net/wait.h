#pragma once
// How the main loop sleeps: until a datagram is waiting on its socket, until
// another thread (or a signal handler) wakes it through its Wakeup, or until
// the time-out, the start of the next tick. No system header here:
// wait_posix.cpp and wait_win32.cpp implement it.
#include <cstdint>

#include "util/wakeup.h"

namespace vyr {

class UdpSocket;

enum class WaitResult {
    TimedOut,  // nothing came before the time-out
    Ready,     // a datagram is waiting, a wake came, or both
    Failed,    // the platform's wait failed; the caller treats it as a time-out
};

class LoopWait {
public:
    LoopWait() = default;
    ~LoopWait();
    LoopWait(const LoopWait&) = delete;
    LoopWait& operator=(const LoopWait&) = delete;

    // Waits at most `timeoutSeconds` (<= 0: only looks) until `socket` has
    // something to read or `wakeup` was woken, and takes back the pending
    // wakes. A datagram is not consumed. Main thread only.
    WaitResult wait(UdpSocket& socket, Wakeup& wakeup, double timeoutSeconds);

private:
    // Windows: the event that the socket's readiness sets, and the socket it
    // was tied to. Unused on POSIX, where poll looks at the socket itself.
    [[maybe_unused]] int64_t event_ = -1;
    [[maybe_unused]] int64_t eventFor_ = -1;
};

}  // namespace vyr
