#pragma once
// From a client's endpoint (addressKey) to its player id. It is read for
// every datagram that arrives, so it is one flat array: a look-up reads one
// or two neighbouring slots, where a node-based map chased two or three
// pointers to records all over the heap (a cache miss each, the largest
// single cost of the reception path with a thousand players).
//
// Open addressing with linear probing, at most half full; removal shifts
// the following entries back, so no tombstones pile up under churn. Player
// ids are never 0, so a slot that is all zero is free.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyr {

class AddressIndex {
public:
    // Keys are addressKey values: 48 bits, an IPv4 address and a port.
    static constexpr uint64_t kKeyLimit = uint64_t{1} << 48;

    // The id at `key`, 0 when none.
    uint16_t find(uint64_t key) const {
        if (slots_.empty()) return 0;
        for (size_t at = home(key);; at = next(at)) {
            const uint64_t s = slots_[at];
            if (s == 0) return 0;
            if (keyOf(s) == key) return idOf(s);
        }
    }
    // Sets (or replaces) the id at `key`; `id` must not be 0, `key` must be
    // below kKeyLimit.
    void set(uint64_t key, uint16_t id) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        size_t at = home(key);
        while (slots_[at] != 0 && keyOf(slots_[at]) != key) at = next(at);
        if (slots_[at] == 0) ++count_;
        slots_[at] = key << 16 | id;
    }
    // Removes `key`; true when it was there.
    bool erase(uint64_t key) {
        if (slots_.empty()) return false;
        size_t at = home(key);
        for (;; at = next(at)) {
            if (slots_[at] == 0) return false;
            if (keyOf(slots_[at]) == key) break;
        }
        // Backward shift: each later entry of the run moves into the hole
        // when the hole lies on its way from its home slot.
        for (size_t probe = next(at);; probe = next(probe)) {
            const uint64_t s = slots_[probe];
            if (s == 0) break;
            const size_t h = home(keyOf(s));
            const bool movable = at <= probe ? (h <= at || h > probe) : (h <= at && h > probe);
            if (movable) {
                slots_[at] = s;
                at = probe;
            }
        }
        slots_[at] = 0;
        --count_;
        return true;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() {
        slots_.clear();
        count_ = 0;
    }
    // Calls f(key, id) for every entry, in no particular order.
    template <class F>
    void forEach(F&& f) const {
        for (const uint64_t s : slots_)
            if (s != 0) f(keyOf(s), idOf(s));
    }

private:
    // A slot is the key and the id in one word (key << 16 | id), 0 when
    // free: a thousand players' table is 16 KiB, in the nearest cache.
    static uint64_t keyOf(uint64_t slot) { return slot >> 16; }
    static uint16_t idOf(uint64_t slot) { return static_cast<uint16_t>(slot); }
    // Ports of one address are consecutive keys: the multiplier spreads them.
    size_t home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    size_t next(size_t at) const { return (at + 1) & (slots_.size() - 1); }
    void grow() {
        std::vector<uint64_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
        count_ = 0;
        for (const uint64_t s : old)
            if (s != 0) set(keyOf(s), idOf(s));
    }

    std::vector<uint64_t> slots_;  // a power of two in size, or empty
    size_t count_ = 0;
};

}  // namespace vyr
