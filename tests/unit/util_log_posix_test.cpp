// The clock where POSIX behaves in its own way: a signal handler may cut a
// sleep short, and sleepMs must sleep the rest.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "util/log.h"

namespace vyr::unit {
namespace {

void ignoreSignal(int) {}

TEST(Clock, SleepResumesAfterASignal) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the interrupted sleep returns early
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    pthread_t sleeper = pthread_self();
    std::thread interrupter([sleeper] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pthread_kill(sleeper, SIGUSR1);
    });
    double t0 = nowSeconds();
    sleepMs(80);
    double slept = nowSeconds() - t0;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(slept, 0.080);
}

}  // namespace
}  // namespace vyr::unit
