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
        if (busy_.load(std::memory_order_relaxed)) target_.interrupt();
    }
}

}  // namespace vyr
