// Per-resource accounting: totals, the worst call of the last minute, the
// hitch window and the order `perf` prints in.
#include <gtest/gtest.h>

#include "server/script_usage.h"

namespace vyr::unit {
namespace {

TEST(ScriptUsage, SortsByTimeAndKeepsTheWorstCallForAMinuteOnly) {
    ScriptUsage usage;
    const uint32_t fast = usage.slotOf("fast");
    const uint32_t slow = usage.slotOf("slow");
    EXPECT_EQ(usage.slotOf("slow"), slow);
    EXPECT_EQ(usage.slotOf(""), 0u);
    usage.recordCall(fast, 0.010, 0.010, false, 100.0);
    usage.recordCall(slow, 0.800, 0.500, true, 100.0);  // 0.3 s in a nested call
    usage.recordCall(slow, 0.100, 0.100, false, 105.0);
    usage.addMemory(slow, 4096);
    usage.addMemory(slow, -1024);

    auto rows = usage.snapshot(110.0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "slow");
    EXPECT_DOUBLE_EQ(rows[0].seconds, 0.6);
    EXPECT_DOUBLE_EQ(rows[0].worstSeconds, 0.8);
    EXPECT_EQ(rows[0].calls, 2u);
    EXPECT_EQ(rows[0].errors, 1u);
    EXPECT_EQ(rows[0].memoryBytes, 3072);
    EXPECT_EQ(rows[1].name, "fast");
    EXPECT_EQ(rows[2].name, "");

    rows = usage.snapshot(175.0);  // a minute and more after the spike
    EXPECT_DOUBLE_EQ(rows[0].worstSeconds, 0.0);
    EXPECT_DOUBLE_EQ(rows[0].seconds, 0.6) << "totals stay";
}

TEST(ScriptUsage, WindowNamesTheLargestSinceItWasCleared) {
    ScriptUsage usage;
    usage.recordCall(usage.slotOf("a"), 0.2, 0.2, false, 1.0);
    usage.clearWindow();
    usage.recordCall(usage.slotOf("b"), 0.05, 0.05, false, 2.0);
    usage.recordCall(usage.slotOf("c"), 0.3, 0.3, false, 2.0);
    usage.addTime(0, 0.01);
    const auto top = usage.windowTop(2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].first, "c");
    EXPECT_EQ(top[1].first, "b");
    usage.clearWindow();
    EXPECT_TRUE(usage.windowTop(3).empty());
}

}  // namespace
}  // namespace vyr::unit
