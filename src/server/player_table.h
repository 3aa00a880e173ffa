#pragma once
// The players by id. An ordered map holds the records (look-ups, edits and
// walks in id order, as everywhere else); beside it a flat list of the same
// records in the same order, and an index by id, serve the walks and
// look-ups of every tick. The map's nodes lie all over the heap, and a
// thousand players walked several times a tick cost more in cache misses
// than the work done on them. The list and the index are rebuilt on first
// use after a change, and every change goes through this class.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "server/records.h"

namespace vyr {

class PlayerTable {
public:
    using Map = std::map<uint16_t, std::unique_ptr<Player>>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    // Walking through the map never changes which records it holds: the
    // pointers may be used, not replaced (erase and operator[] do that).
    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    bool empty() const { return map_.empty(); }
    size_t size() const { return map_.size(); }
    iterator find(uint16_t id) { return map_.find(id); }
    const_iterator find(uint16_t id) const { return map_.find(id); }

    std::unique_ptr<Player>& operator[](uint16_t id) {
        stale_ = true;
        return map_[id];
    }
    iterator erase(iterator it) {
        stale_ = true;
        return map_.erase(it);
    }
    size_t erase(uint16_t id) {
        stale_ = true;
        return map_.erase(id);
    }
    void clear() {
        stale_ = true;
        map_.clear();
    }

    // The records in id order. Valid until the next change: a walk that may
    // drop players collects ids first.
    const std::vector<Player*>& list() {
        if (stale_) rebuild();
        return list_;
    }
    // The record of `id`, or null.
    Player* get(uint16_t id) {
        if (stale_) rebuild();
        return id < byId_.size() ? byId_[id] : nullptr;
    }

private:
    void rebuild() {
        list_.clear();
        byId_.clear();
        for (auto& [id, p] : map_) {
            if (!p) continue;  // operator[] on an id not in use, never filled
            list_.push_back(p.get());
            if (byId_.size() <= id) byId_.resize(static_cast<size_t>(id) + 1, nullptr);
            byId_[id] = p.get();
        }
        stale_ = false;
    }

    Map map_;
    std::vector<Player*> list_;
    std::vector<Player*> byId_;  // up to the highest id in use
    bool stale_ = true;
};

}  // namespace vyr
