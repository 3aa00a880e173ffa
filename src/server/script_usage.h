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
    uint64_t memoryRefusals = 0; // allocations refused for its memory cap
    // Its HTTP requests: made (refused ones included), failed (no answer:
    // refused, timed out, unreachable, cancelled...), still in flight, and
    // the time the answered and failed ones took, from call to answer.
    uint64_t httpRequests = 0;
    uint64_t httpFailures = 0;
    uint64_t httpInFlight = 0;
    double httpSeconds = 0.0;
};

class ScriptUsage {
public:
    // Slot 0 is the prelude and the rest.
    ScriptUsage();

    // The slot of a resource, created on first use; "" is slot 0. Slots are
    // never removed, so a number stays valid for the allocator's block heads.
    uint32_t slotOf(std::string_view resource);
    // The slot of a resource that has one, without making it.
    bool find(std::string_view resource, uint32_t& slot) const {
        auto it = index_.find(resource);
        if (it == index_.end()) return false;
        slot = it->second;
        return true;
    }

    // One finished call of `slot` lasting `wall` seconds of which `self`
    // were its own (nested calls of other slots excluded), ended at `now`.
    void recordCall(uint32_t slot, double wall, double self, bool failed, double now);
    // Time that belongs to a slot without being a call of its own (the
    // prelude's bookkeeping around handlers).
    void addTime(uint32_t slot, double seconds);
    void addMemory(uint32_t slot, int64_t bytes) { slots_[slot].memory += bytes; }
    int64_t memory(uint32_t slot) const { return slots_[slot].memory; }
    const std::string& name(uint32_t slot) const { return slots_[slot].name; }
    size_t slotCount() const { return slots_.size(); }

    // An allocation of `request` bytes refused to `slot` because it would
    // have taken the slot past its cap while it held `held` bytes. Called
    // from inside the allocator: it allocates nothing.
    void noteRefusal(uint32_t slot, int64_t held, int64_t request) {
        Slot& s = slots_[slot];
        ++s.refusals;
        s.refusedHeld = held;
        s.refusedRequest = request;
        if (s.smallestRefused == 0 || request < s.smallestRefused) s.smallestRefused = request;
    }
    // What the slot held at its latest refusal, and what that refusal asked
    // for (0 when it never had one).
    int64_t refusedHeld(uint32_t slot) const { return slots_[slot].refusedHeld; }
    int64_t refusedRequest(uint32_t slot) const { return slots_[slot].refusedRequest; }
    // The smallest request refused to the slot since the last call (0: none).
    int64_t takeSmallestRefused(uint32_t slot) {
        const int64_t smallest = slots_[slot].smallestRefused;
        slots_[slot].smallestRefused = 0;
        return smallest;
    }

    // An HTTP request of `slot` made, and one that ended after `seconds`.
    void httpStarted(uint32_t slot) {
        ++slots_[slot].httpRequests;
        ++slots_[slot].httpInFlight;
    }
    void httpEnded(uint32_t slot, double seconds, bool failed) {
        Slot& s = slots_[slot];
        if (s.httpInFlight > 0) --s.httpInFlight;
        if (failed) ++s.httpFailures;
        s.httpSeconds += seconds;
    }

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
        uint64_t refusals = 0;
        int64_t refusedHeld = 0;
        int64_t refusedRequest = 0;
        int64_t smallestRefused = 0;
        uint64_t httpRequests = 0;
        uint64_t httpFailures = 0;
        uint64_t httpInFlight = 0;
        double httpSeconds = 0.0;
        double worst[kBuckets] = {};
        int64_t bucket[kBuckets] = {-1, -1, -1, -1, -1, -1};
    };
    double worstOf(const Slot& slot, double now) const;

    std::deque<Slot> slots_;  // stable: the index below views their names
    std::unordered_map<std::string_view, uint32_t> index_;
    std::vector<uint32_t> touched_;  // slots with window time
};

}  // namespace vyr
