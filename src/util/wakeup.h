#pragma once
// The main loop's pause between passes, which another thread can cut short:
// a finished database request wakes the loop instead of waiting out the
// pause, so a script waiting for it resumes within the same millisecond.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vyr {

class Wakeup {
public:
    // Any thread. A wake while nobody waits makes the next wait return at once.
    void wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        cv_.notify_one();
    }

    // Main thread: waits up to `ms` milliseconds, less if woken.
    void wait(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_; });
        woken_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

}  // namespace vyr
