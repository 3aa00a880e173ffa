#pragma once
// Per-resource accounting of the time and Lua memory scripts use: what the
// `perf` console command prints, what a hitch report names and what a
// metrics endpoint reads. Plain bookkeeping, no Lua: the host feeds it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vyr {

// The figures of one resource. The slot with the empty name holds the
// prelude and every call that belongs to no resource.
struct ScriptResourceUsage {
    std::string name;
    double seconds = 0.0;        // all its calls together, since start-up
    double worstSeconds = 0.0;   // its longest single call in the last minute
    uint64_t calls = 0;          // handler, thread, start and stop runs
    uint64_t errors = 0;         // of those, the ones that failed
    int64_t memoryBytes = 0;     // Lua memory it allocated that is still held
};

class ScriptUsage {
public:
    // Slot 0 is the prelude and the rest.
    ScriptUsage();

    // The slot of a resource, created on first use; "" is slot 0. Slots are
    // never removed, so a number stays valid for the allocator's block heads.
    uint32_t slotOf(std::string_view resource);

    // One finished call of `slot` lasting `wall` seconds of which `self`
    // were its own (nested calls of other slots excluded), ended at `now`.
    void recordCall(uint32_t slot, double wall, double self, bool failed, double now);
    // Time that belongs to a slot without being a call of its own (the
    // prelude's bookkeeping around handlers).
    void addTime(uint32_t slot, double seconds);
    void addMemory(uint32_t slot, int64_t bytes) { slots_[slot].memory += bytes; }
    // The resource name of a slot; stays where it is for the life of the table.
    const std::string& name(uint32_t slot) const { return slots_[slot].name; }

    // Everything, sorted by total time, largest first; `now` ends the
    // minute the worst call is taken from.
    std::vector<ScriptResourceUsage> snapshot(double now) const;

    // The time each slot used since the last clearWindow, largest first
    // (only slots that used any), at most `count` of them.
    std::vector<std::pair<std::string, double>> windowTop(size_t count) const;
    void clearWindow();

private:
    static constexpr int kBuckets = 6;            // ten-second buckets: one minute
    static constexpr double kBucketSeconds = 10.0;
    struct Slot {
        std::string name;
        double seconds = 0.0;
        double window = 0.0;
        uint64_t calls = 0;
        uint64_t errors = 0;
        int64_t memory = 0;
        double worst[kBuckets] = {};
        int64_t bucket[kBuckets] = {-1, -1, -1, -1, -1, -1};
    };
    double worstOf(const Slot& slot, double now) const;

    std::deque<Slot> slots_;  // stable: the index below views their names
    std::unordered_map<std::string_view, uint32_t> index_;
    std::vector<uint32_t> touched_;  // slots with window time
};

}  // namespace vyr
