// The main loop's wait: it ends for a datagram, for a wake from another
// thread (sent before or during the wait), and otherwise at its time-out.
#include <gtest/gtest.h>

#include <thread>

#include "net/socket.h"
#include "net/wait.h"
#include "util/log.h"
#include "util/wakeup.h"

namespace vyr::unit {
namespace {

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.open(0));
        ASSERT_TRUE(client.open(0));
        ASSERT_TRUE(wake.isOpen());
    }
    // Seconds that one wait took.
    double timed(double timeoutSeconds, WaitResult& result) {
        const double start = nowSeconds();
        result = loop.wait(server, wake, timeoutSeconds);
        return nowSeconds() - start;
    }

    UdpSocket server, client;
    Wakeup wake;
    LoopWait loop;
};

TEST_F(WaitTest, NothingToDoWaitsOutTheTimeOut) {
    WaitResult r = WaitResult::Ready;
    EXPECT_GE(timed(0.03, r), 0.025);
    EXPECT_EQ(r, WaitResult::TimedOut);
    // No time-out left means a look, not a wait.
    EXPECT_LT(timed(0.0, r), 0.5);
    EXPECT_EQ(r, WaitResult::TimedOut);
    EXPECT_LT(timed(-3.0, r), 0.5);
    EXPECT_EQ(r, WaitResult::TimedOut);
}

TEST_F(WaitTest, WaitingDatagramEndsTheWaitUntilItIsRead) {
    const uint8_t byte = 7;
    client.sendTo(NetAddress{0x7F000001, server.localPort()}, &byte, 1);
    WaitResult r = WaitResult::TimedOut;
    EXPECT_LT(timed(30.0, r), 10.0);
    EXPECT_EQ(r, WaitResult::Ready);
    // Still there: the wait does not consume it.
    EXPECT_LT(timed(30.0, r), 10.0);
    EXPECT_EQ(r, WaitResult::Ready);
    EXPECT_EQ(server.recvBatch(2048), 1u);
    EXPECT_EQ(loop.wait(server, wake, 0.0), WaitResult::TimedOut);
}

TEST_F(WaitTest, SignalBeforeTheWaitIsKeptAndManySignalsWakeOnce) {
    for (int i = 0; i < 1000; ++i) wake.wake();
    WaitResult r = WaitResult::TimedOut;
    EXPECT_LT(timed(30.0, r), 10.0);
    EXPECT_EQ(r, WaitResult::Ready);
    // All of them were taken back by that one wait.
    EXPECT_EQ(loop.wait(server, wake, 0.0), WaitResult::TimedOut);
}

TEST_F(WaitTest, SignalFromAnotherThreadEndsAWaitInProgress) {
    std::thread other([this] {
        sleepMs(20);  // let the wait begin first; the signal works either way
        wake.wake();
    });
    WaitResult r = WaitResult::TimedOut;
    EXPECT_LT(timed(30.0, r), 10.0);
    EXPECT_EQ(r, WaitResult::Ready);
    other.join();
}

TEST_F(WaitTest, ClosedSocketLeavesTheWakeAndTheTimeOut) {
    server.close();
    WaitResult r = WaitResult::Ready;
    EXPECT_GE(timed(0.02, r), 0.015);
    EXPECT_EQ(r, WaitResult::TimedOut);
    wake.wake();
    EXPECT_LT(timed(30.0, r), 10.0);
    EXPECT_EQ(r, WaitResult::Ready);
}

// The database worker's pause (no socket): a wake ends it, before or during.
TEST_F(WaitTest, WakeupAloneEndsItsOwnWait) {
    const double start = nowSeconds();
    wake.wait(30);
    EXPECT_GE(nowSeconds() - start, 0.025);
    wake.wake();
    wake.wake();
    const double woken = nowSeconds();
    wake.wait(30000);
    EXPECT_LT(nowSeconds() - woken, 10.0);
    // Both wakes were taken back by that one wait.
    const double again = nowSeconds();
    wake.wait(30);
    EXPECT_GE(nowSeconds() - again, 0.025);
}

}  // namespace
}  // namespace vyr::unit
