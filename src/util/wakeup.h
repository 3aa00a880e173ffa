#pragma once
// The main loop's sleep between passes, which other threads cut short: a
// console line, a finished database request or any other work handed to the
// main thread wakes the loop at once instead of waiting for the next
// datagram or tick. No system header here: wakeup_posix.cpp (a self-pipe)
// and wakeup_win32.cpp (an event) implement it; net/wait.h waits on it
// together with the socket.
#include <cstdint>

namespace vyr {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // False when the platform refused the signal (no descriptors left):
    // wake() then does nothing and waits last their full time.
    bool isOpen() const { return wait_ != kClosed; }

    // Any thread; on POSIX also a signal handler. A wake while nobody waits
    // makes the next wait return at once; many wakes before one wait end it
    // once.
    void wake();

    // Main thread: waits up to `ms` milliseconds, less if woken.
    void wait(int ms);

    // For the combined wait (net/wait.h): what to wait on (a descriptor that
    // turns readable on POSIX, an event HANDLE on Windows), and taking back
    // every pending wake once the wait has ended.
    int64_t waitHandle() const { return wait_; }
    void clear();

private:
    static constexpr int64_t kClosed = -1;
    // POSIX: the two ends of a non-blocking pipe. Windows: an auto-reset
    // event in wait_, signal_ unused.
    int64_t wait_ = kClosed;
    int64_t signal_ = kClosed;
};

}  // namespace vyr
