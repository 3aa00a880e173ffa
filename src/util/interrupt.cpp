// The timer thread of ThreadInterrupter; the interrupting itself is the
// platform's (interrupt_posix.cpp, interrupt_win32.cpp).
#include "util/interrupt.h"

#include <chrono>

namespace vyr {

ThreadInterrupter::ThreadInterrupter(void (*run)(void*), void* context, int periodMs)
    : target_(run, context), thread_([this, periodMs] { loop(periodMs); }) {}

ThreadInterrupter::~ThreadInterrupter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void ThreadInterrupter::loop(int periodMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (cv_.wait_for(lock, std::chrono::milliseconds(periodMs), [this] { return stop_; })) return;
        if (busy_.load(std::memory_order_seq_cst)) {
            target_.interrupt();
            continue;
        }
        // Idle: sleep until the next busy spell starts. A spell that began
        // right now is seen here, or its mark sees parked_ and wakes us.
        parked_.store(true, std::memory_order_seq_cst);
        if (busy_.load(std::memory_order_seq_cst)) {
            parked_.store(false, std::memory_order_seq_cst);
            continue;
        }
        cv_.wait(lock, [this] { return stop_ || !parked_.load(std::memory_order_seq_cst); });
        if (stop_) return;
    }
}

void ThreadInterrupter::unpark() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parked_.store(false, std::memory_order_seq_cst);
    }
    cv_.notify_all();
}

}  // namespace vyr
