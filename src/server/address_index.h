#pragma once
// From a client's endpoint (addressKey) to its player id. It is read for
// every datagram that arrives, so it is one flat array: a look-up reads one
// or two neighbouring slots, where a node-based map chased two or three
// pointers to records all over the heap (a cache miss each, the largest
// single cost of the reception path with a thousand players).
//
// Open addressing with linear probing, at most half full; removal shifts
// the following entries back, so no tombstones pile up under churn. Player
// ids are never 0, which marks a free slot.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyr {

class AddressIndex {
public:
    // The id at `key`, 0 when none.
    uint16_t find(uint64_t key) const {
        if (slots_.empty()) return 0;
        for (size_t at = home(key);; at = next(at)) {
            const Slot& s = slots_[at];
            if (s.id == 0) return 0;
            if (s.key == key) return s.id;
        }
    }
    // Sets (or replaces) the id at `key`; `id` must not be 0.
    void set(uint64_t key, uint16_t id) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        size_t at = home(key);
        while (slots_[at].id != 0 && slots_[at].key != key) at = next(at);
        if (slots_[at].id == 0) ++count_;
        slots_[at] = Slot{key, id};
    }
    // Removes `key`; true when it was there.
    bool erase(uint64_t key) {
        if (slots_.empty()) return false;
        size_t at = home(key);
        while (slots_[at].key != key || slots_[at].id == 0) {
            if (slots_[at].id == 0) return false;
            at = next(at);
        }
        // Backward shift: each later entry of the run moves into the hole
        // when the hole lies on its way from its home slot.
        for (size_t probe = next(at);; probe = next(probe)) {
            const Slot& s = slots_[probe];
            if (s.id == 0) break;
            const size_t h = home(s.key);
            const bool movable = at <= probe ? (h <= at || h > probe) : (h <= at && h > probe);
            if (movable) {
                slots_[at] = s;
                at = probe;
            }
        }
        slots_[at] = Slot{};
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
        for (const Slot& s : slots_)
            if (s.id != 0) f(s.key, s.id);
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint16_t id = 0;
    };
    // Ports of one address are consecutive keys: the multiplier spreads them.
    size_t home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    size_t next(size_t at) const { return (at + 1) & (slots_.size() - 1); }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        count_ = 0;
        for (const Slot& s : old)
            if (s.id != 0) set(s.key, s.id);
    }

    std::vector<Slot> slots_;  // a power of two in size, or empty
    size_t count_ = 0;
};

}  // namespace vyr
