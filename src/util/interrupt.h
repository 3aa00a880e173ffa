#pragma once
// Interrupts one thread at intervals from a timer thread of its own, so that
// code that never returns on that thread (a script loop) can be made to look
// at the clock without paying for a check on its own hot path. POSIX aims a
// signal at the thread; Windows suspends it for the moment of the call.
//
// The function runs in that manner, interrupting whatever the thread was
// doing: it may touch atomics and lock-free state only (it must not allocate
// or take a lock).
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vyr {

// The platform's way to interrupt one thread (interrupt_posix.cpp,
// interrupt_win32.cpp).
class InterruptTarget {
public:
    // The calling thread is the one to interrupt; `run(context)` is what runs.
    InterruptTarget(void (*run)(void*), void* context);
    ~InterruptTarget();
    InterruptTarget(const InterruptTarget&) = delete;
    InterruptTarget& operator=(const InterruptTarget&) = delete;
    // From another thread: runs the function on the target thread (POSIX)
    // or while it stands still (Windows). False when that failed.
    bool interrupt();

    void (*run)(void*);
    void* context;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

class ThreadInterrupter {
public:
    // Made on the thread to interrupt. While it is marked busy, `run` is
    // called there every `periodMs` milliseconds.
    ThreadInterrupter(void (*run)(void*), void* context, int periodMs);
    // On the same thread: stops the timer thread and waits for it.
    ~ThreadInterrupter();
    ThreadInterrupter(const ThreadInterrupter&) = delete;
    ThreadInterrupter& operator=(const ThreadInterrupter&) = delete;

    // The target thread. Between busy spells the timer thread sleeps
    // without a time-out, so a process whose thread is idle is not woken
    // every period; the first busy mark after such a sleep wakes it (a
    // lock and a wake-up, at most once a period), the others cost one
    // ordered store and one load.
    void setBusy(bool busy) {
        busy_.store(busy, std::memory_order_seq_cst);
        if (busy && parked_.load(std::memory_order_seq_cst)) unpark();
    }

    // Whether the timer thread sleeps until the next busy mark (for tests).
    bool parked() const { return parked_.load(std::memory_order_seq_cst); }

private:
    void loop(int periodMs);
    void unpark();

    InterruptTarget target_;
    // busy_ and parked_ are each stored before the other is read, both
    // sequentially consistent: of a busy mark and a timer going to sleep at
    // the same moment, at least one sees the other, so no busy spell goes
    // unwatched.
    std::atomic<bool> busy_{false};
    std::atomic<bool> parked_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;  // last: started once everything above is ready
};

}  // namespace vyr
