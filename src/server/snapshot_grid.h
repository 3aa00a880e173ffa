#pragma once
// The range search of the snapshot broadcast. Every candidate for the
// snapshots (a player or a vehicle, with its entry already encoded) goes into
// a grid of square cells on x and y, so a recipient looks only at the 3 x 3
// cells around it instead of at everybody. The exact range test still
// decides, and the candidates are still visited in ascending id order, so
// the messages are the same as those of a walk over all candidates.
//
// The scratch space lives from tick to tick: a tick allocates nothing once
// the vectors have grown to the size of the world.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/bytes.h"

namespace vyr {

struct SnapshotCandidate {
    Vec3 position;
    uint16_t id = 0;      // player or vehicle id
    uint16_t driver = 0;  // vehicles only
    uint32_t offset = 0;  // of the entry in the encoded block
};

class SnapshotGrid {
public:
    // Larger than the snapshot range by a margin that covers every rounding
    // of the single-precision range test, so that whatever passes that test
    // lies in a neighbouring cell.
    static constexpr double kCellSize = 600.0;

    // Indexes `candidates` (kept in their order: ascending ids). Positions
    // with a coordinate that is NaN or infinite are left out: the range test
    // fails for them against any position.
    void build(const std::vector<SnapshotCandidate>& candidates);
    // Indices into the candidates of build, ascending, of those whose cell is
    // within one cell of `at` on x and y: every candidate within range of
    // `at` is among them. Empty when `at` is not finite.
    void near(const Vec3& at, std::vector<uint32_t>& out) const;

private:
    struct Entry {
        uint64_t cell;
        uint32_t index;
    };
    std::vector<Entry> entries_;  // sorted by cell, then index
};

// Reused from tick to tick by Server::broadcastSnapshots.
struct SnapshotScratch {
    std::vector<SnapshotCandidate> players;
    std::vector<SnapshotCandidate> vehicles;
    ByteWriter playerBytes;
    ByteWriter vehicleBytes;
    SnapshotGrid playerGrid;
    SnapshotGrid vehicleGrid;
    std::vector<uint32_t> near;
    std::vector<uint8_t> message;
};

}  // namespace vyr
