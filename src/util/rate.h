#pragma once
// Token buckets: a steady rate with a burst, in whatever unit the caller
// counts (datagrams, bytes, lines). Time is passed in, in seconds.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vyr {

struct RateBucket {
    double tokens = -1.0;  // below 0: not used yet, starts full
    double last = 0.0;

    // Takes `cost` when that much is there; false (and nothing taken) when
    // not. A rate of 0 or less means no limit.
    bool take(double now, double rate, double burst, double cost = 1.0) {
        if (rate <= 0.0) return true;
        refill(now, rate, burst);
        if (tokens < cost) return false;
        tokens -= cost;
        return true;
    }
    void refill(double now, double rate, double burst) {
        if (tokens < 0.0) tokens = burst;
        else if (now > last) tokens = tokens + (now - last) * rate < burst ? tokens + (now - last) * rate : burst;
        last = now;
    }
};

// One bucket per source address (IPv4, host order) in a bounded table: a
// flood from many (spoofed) addresses cannot grow it past kMaxSources. When
// the table is full, buckets that have filled up again are forgotten; if
// none has, the newcomer shares one overflow bucket.
class SourceLimiter {
public:
    static constexpr size_t kMaxSources = 8192;

    bool take(uint32_t ip, double now, double rate, double burst, double cost = 1.0) {
        if (rate <= 0.0) return true;
        auto it = buckets_.find(ip);
        if (it == buckets_.end()) {
            if (buckets_.size() >= kMaxSources) forgetIdle(now, rate, burst);
            if (buckets_.size() >= kMaxSources) return overflow_.take(now, rate, burst, cost);
            it = buckets_.emplace(ip, RateBucket{}).first;
        }
        return it->second.take(now, rate, burst, cost);
    }
    size_t size() const { return buckets_.size(); }

private:
    void forgetIdle(double now, double rate, double burst) {
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            it->second.refill(now, rate, burst);
            if (it->second.tokens >= burst) it = buckets_.erase(it);
            else ++it;
        }
    }
    std::unordered_map<uint32_t, RateBucket> buckets_;
    RateBucket overflow_;
};

}  // namespace vyr
