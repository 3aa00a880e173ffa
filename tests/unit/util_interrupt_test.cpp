// The watchdog's timer thread: it interrupts its thread only while that is
// busy, and sleeps without a time-out in between, so an idle process is not
// woken every period.
#include <gtest/gtest.h>

#include <atomic>

#include "util/interrupt.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

void countRun(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

TEST(ThreadInterrupter, SleepsWhileIdleAndInterruptsAgainOnceBusy) {
    std::atomic<int> runs{0};
    ThreadInterrupter interrupter(countRun, &runs, 1);
    for (int spell = 0; spell < 3; ++spell) {
        ASSERT_TRUE(waitUntil([&] { return interrupter.parked(); }, Millis(5000))) << spell;
        const int before = runs.load();
        interrupter.setBusy(true);
        ASSERT_TRUE(waitUntil([&] { return runs.load() >= before + 2; }, Millis(5000))) << spell;
        interrupter.setBusy(false);
    }
    EXPECT_TRUE(waitUntil([&] { return interrupter.parked(); }, Millis(5000)));
}

}  // namespace
}  // namespace vyr::unit
