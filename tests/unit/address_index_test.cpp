// The address index must answer exactly as a plain map would through any
// mix of additions, replacements and removals: removal moves entries back
// within their probe runs, and a slip there loses a player's datagrams.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "server/address_index.h"

namespace vyr::unit {
namespace {

TEST(AddressIndex, AgreesWithAPlainMapThroughChurn) {
    struct Case {
        const char* label;
        uint64_t keyBase;
        uint64_t keySpread;  // keys drawn from [keyBase, keyBase + keySpread)
        int steps;
    };
    // Consecutive ports of one address (long probe runs that wrap the
    // table's end), scattered addresses, and a key range small enough that
    // the same keys are added and removed again and again.
    const Case cases[] = {
        {"ports of one address", uint64_t{0x7F000001} << 16, 4000, 40000},
        {"scattered addresses", 0, uint64_t{1} << 48, 40000},
        {"few keys, constant churn", uint64_t{0x0A000001} << 16, 40, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::mt19937_64 rnd(7);
        AddressIndex index;
        std::map<uint64_t, uint16_t> plain;
        for (int step = 0; step < c.steps; ++step) {
            const uint64_t key = c.keyBase + rnd() % c.keySpread;
            if (rnd() % 3 == 0) {
                EXPECT_EQ(index.erase(key), plain.erase(key) == 1);
            } else {
                const auto id = static_cast<uint16_t>(1 + rnd() % 65535);
                index.set(key, id);
                plain[key] = id;
            }
            const uint64_t probe = c.keyBase + rnd() % c.keySpread;
            const auto it = plain.find(probe);
            ASSERT_EQ(index.find(probe), it == plain.end() ? 0 : it->second) << "step " << step;
        }
        ASSERT_EQ(index.size(), plain.size());
        size_t seen = 0;
        index.forEach([&](uint64_t key, uint16_t id) {
            ++seen;
            EXPECT_EQ(plain.at(key), id);
        });
        EXPECT_EQ(seen, plain.size());
        for (const auto& [key, id] : plain) EXPECT_EQ(index.find(key), id);
    }
}

}  // namespace
}  // namespace vyr::unit
