#pragma once
// The one bounded wait of the test suites: poll a condition until it holds
// or a deadline passes. Used where nothing can signal the test (a socket
// without a wait call of its own, a file another process writes, a child
// process's exit); a test that can prove a thing by a marker or a barrier
// does that instead of waiting.
#include <chrono>
#include <thread>

namespace vyr::test {

// Calls `done` every `step` until it returns true or `timeout` has passed;
// it runs at least once. Returns whether it held.
template <class Done>
bool waitUntil(Done&& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace vyr::test
