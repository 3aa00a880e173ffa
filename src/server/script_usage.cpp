// Per-resource accounting: totals, the worst call of the last minute kept in
// ten-second buckets (so a spike stays visible for a minute and then goes),
// and the time window a hitch report reads.
#include "server/script_usage.h"

#include <algorithm>
#include <cmath>

namespace vyr {

// Registering the empty name while slots_ is still empty is what gives it number 0; a slot created
// earlier would take that number.
ScriptUsage::ScriptUsage() { slotOf({}); }

uint32_t ScriptUsage::slotOf(std::string_view resource) {
    auto it = index_.find(resource);
    if (it != index_.end()) return it->second;
    const auto slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
    slots_.back().name.assign(resource.data(), resource.size());
    // The key views the string stored in the slot, not the caller's argument, which may be gone
    // after this call. A deque leaves its elements in place when it grows at the end, so the view
    // stays valid.
    index_.emplace(slots_.back().name, slot);
    return slot;
}

void ScriptUsage::addTime(uint32_t slot, double seconds) {
    Slot& s = slots_[slot];
    // Tested before the addition, so a slot is listed once, when its window first leaves zero.
    if (s.window == 0.0 && seconds > 0.0) touched_.push_back(slot);
    s.seconds += seconds;
    s.window += seconds;
}

void ScriptUsage::recordCall(uint32_t slot, double wall, double self, bool failed, double now) {
    addTime(slot, self);
    Slot& s = slots_[slot];
    ++s.calls;
    if (failed) ++s.errors;
    const auto bucket = static_cast<int64_t>(std::floor(now / kBucketSeconds));
    // The second modulo keeps the index in 0..5 even for a negative bucket. At now = 125 the
    // bucket is 12 and the index 0.
    const auto i = static_cast<size_t>(((bucket % kBuckets) + kBuckets) % kBuckets);
    // Entry 0 may still hold the figure of bucket 6 when bucket 12 begins, so a changed number
    // clears it before the maximum is taken.
    if (s.bucket[i] != bucket) {
        s.bucket[i] = bucket;
        s.worst[i] = 0.0;
    }
    s.worst[i] = std::max(s.worst[i], wall);
}

double ScriptUsage::worstOf(const Slot& slot, double now) const {
    const auto bucket = static_cast<int64_t>(std::floor(now / kBucketSeconds));
    double worst = 0.0;
    for (int i = 0; i < kBuckets; ++i) {
        // At now = 125 this accepts buckets 7 to 12, that is calls ended from second 70 on.
        // Entries never used hold 0 and cannot raise the result.
        if (slot.bucket[i] > bucket - kBuckets) worst = std::max(worst, slot.worst[i]);
    }
    return worst;
}

std::vector<ScriptResourceUsage> ScriptUsage::snapshot(double now) const {
    std::vector<ScriptResourceUsage> out;
    out.reserve(slots_.size());
    for (const Slot& s : slots_) {
        ScriptResourceUsage u;
        u.name = s.name;
        u.seconds = s.seconds;
        u.worstSeconds = worstOf(s, now);
        u.calls = s.calls;
        u.errors = s.errors;
        u.memoryBytes = s.memory;
        u.memoryRefusals = s.refusals;
        u.httpRequests = s.httpRequests;
        u.httpFailures = s.httpFailures;
        u.httpInFlight = s.httpInFlight;
        u.httpSeconds = s.httpSeconds;
        out.push_back(std::move(u));
    }
    // Resources with equal time keep the order in which their slots were created.
    std::stable_sort(out.begin(), out.end(), [](const ScriptResourceUsage& a, const ScriptResourceUsage& b) {
        return a.seconds > b.seconds;
    });
    return out;
}

std::vector<std::pair<std::string, double>> ScriptUsage::windowTop(size_t count) const {
    std::vector<std::pair<std::string, double>> out;
    for (uint32_t slot : touched_) out.emplace_back(slots_[slot].name, slots_[slot].window);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > count) out.resize(count);
    return out;
}

void ScriptUsage::clearWindow() {
    // Needs touched_ still filled: slots outside it already have a zero window.
    for (uint32_t slot : touched_) slots_[slot].window = 0.0;
    touched_.clear();
}

}  // namespace vyr
