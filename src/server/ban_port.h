#pragma once
// The ban port: where bans live when several servers share them
// (bans_store = database). The ban list forwards each change to the store and takes the whole list
// from it when a newer one has arrived. The store does its work off the
// main thread; none of these calls waits for it.
#include <cstdint>
#include <vector>

#include "server/bans.h"

namespace vyr {

class BanStore {
public:
    virtual ~BanStore() = default;
    // Queues a ban (replacing one of the same address) or its removal.
    virtual void put(const Ban& ban) = 0;
    virtual void erase(uint32_t ip) = 0;
    // True, with every server's bans in `bans`, when a list newer than the
    // last one taken has arrived (one read after every change queued here).
    virtual bool poll(std::vector<Ban>& bans) = 0;
};

}  // namespace vyr
