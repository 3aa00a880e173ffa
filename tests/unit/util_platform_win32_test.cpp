// Console events on Windows: closing the console window must stop the server
// as cleanly as Ctrl+C, which means holding the process until the main loop
// has finished its stop (Windows ends it once the handler returns).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "util/platform.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

std::atomic<int> g_signal{0};
void recordStop(int sig) { g_signal.store(sig); }

TEST(ConsoleEvents, CtrlCAndClosingTheWindowBothStopAndCloseWaitsForTheStop) {
    installStopHandler(recordStop);

    EXPECT_TRUE(consoleEvent(CTRL_C_EVENT));
    EXPECT_EQ(g_signal.load(), SIGINT);
    g_signal = 0;
    EXPECT_TRUE(consoleEvent(CTRL_BREAK_EVENT));
    EXPECT_EQ(g_signal.load(), SIGINT);
    g_signal = 0;

    std::atomic<int> returned{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread closer([&] { returned = consoleEvent(CTRL_CLOSE_EVENT) ? 1 : 2; });
    ASSERT_TRUE(waitUntil([] { return g_signal.load() == SIGTERM; }, Millis(5000)));
    // The loop has not finished yet: returning now would let Windows end
    // the process before the shutdown notices and the last log line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(returned.load(), 0);
    notifyStopped();
    closer.join();
    EXPECT_EQ(returned.load(), 1);
    // Released by the stop, well before the handler's own time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));

    // Events that are not ours go on to the next handler.
    EXPECT_FALSE(consoleEvent(0x1234));
}

}  // namespace
}  // namespace vyr::unit
