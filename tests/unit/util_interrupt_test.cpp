// The watchdog's timer thread: it interrupts its thread only while that is
// busy, and sleeps without a time-out in between, so an idle process is not
// woken every period.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "util/interrupt.h"
#include "util/log.h"

namespace vyr {
namespace {

void countRun(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

// Polls `done` every millisecond for at most five seconds.
bool eventually(const std::function<bool()>& done) {
    const double deadline = nowSeconds() + 5.0;
    while (!done()) {
        if (nowSeconds() > deadline) return false;
        sleepMs(1);
    }
    return true;
}

TEST(ThreadInterrupter, SleepsWhileIdleAndInterruptsAgainOnceBusy) {
    std::atomic<int> runs{0};
    ThreadInterrupter interrupter(countRun, &runs, 1);
    for (int spell = 0; spell < 3; ++spell) {
        ASSERT_TRUE(eventually([&] { return interrupter.parked(); })) << spell;
        const int before = runs.load();
        interrupter.setBusy(true);
        ASSERT_TRUE(eventually([&] { return runs.load() >= before + 2; })) << spell;
        interrupter.setBusy(false);
    }
    EXPECT_TRUE(eventually([&] { return interrupter.parked(); }));
}

}  // namespace
}  // namespace vyr
