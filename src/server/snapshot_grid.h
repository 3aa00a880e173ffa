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
#include <memory>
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
    // fails for them against any position. `recipients` (how many will ask)
    // sizes the room for remembering the cells around recipients whose own
    // cell holds no candidate.
    void build(const std::vector<SnapshotCandidate>& candidates, size_t recipients = 0);
    // Fills `out` with the indices, ascending, of the candidates of build
    // whose squared distance to `at` is at most `squaredLimit` (none when
    // `at` is not finite). Returns false instead, with `out` untouched, when
    // the cells around `at` hold more than half of all candidates: a walk
    // over all of them is cheaper then. Recipients in one cell share the
    // look-up of the cells around it: the first one does it, the others
    // reuse it until the next build.
    bool inRange(const Vec3& at, float squaredLimit, const std::vector<SnapshotCandidate>& candidates,
                 std::vector<uint32_t>& out);

private:
    // Open addressing from a cell to its run of entries; a slot with
    // end == 0 is free (an occupied cell's run never ends at 0). A cell
    // without candidates that a recipient asked about has begin == end ==
    // kNoRun.
    struct Slot {
        uint64_t cell;
        uint32_t begin;
        uint32_t end;
        // The candidates of the 3 x 3 cells around this one, ascending, as
        // around_[aroundBegin, aroundEnd); kUnknown until a recipient in
        // this cell asked, kCrowd when a walk over everything is cheaper.
        uint32_t aroundBegin;
        uint32_t aroundEnd;
    };
    static constexpr uint32_t kUnknown = 0xFFFFFFFFu;
    static constexpr uint32_t kCrowd = 0xFFFFFFFEu;
    static constexpr uint32_t kNoRun = 0xFFFFFFFFu;
    Slot* find(uint64_t cell);
    // The slot of an occupied cell, taken (empty run) if it has none yet.
    Slot& claim(uint64_t cell);
    // The slot for a cell without candidates, made on first use; null when
    // the table has no more room for such cells.
    Slot* remember(uint64_t cell);
    // Appends the candidates in the 3 x 3 cells around (cx, cy) to the
    // around_ arrays, ascending; false (nothing appended) for a crowd.
    bool gatherAround(int64_t cx, int64_t cy, const std::vector<SnapshotCandidate>& candidates);
    // Keeps the first `n` of the around_ arrays.
    void cutAround(size_t n);

    // Candidate indices, each occupied cell's a run of them, ascending.
    std::vector<uint32_t> entries_;
    // Each candidate's cell, kNoCell for one left out. No cell number is
    // all ones: numbers are clamped far inside 32 bits.
    static constexpr uint64_t kNoCell = ~uint64_t{0};
    std::vector<uint64_t> cells_;
    std::vector<Slot> slots_;     // a power of two in size, at most half full
    size_t used_ = 0;             // slots taken
    // The shared neighbourhoods: candidate indices and, beside them, their
    // positions, so that the range test reads one straight run of floats.
    std::vector<uint32_t> around_;
    std::vector<float> aroundX_, aroundY_, aroundZ_;
    // One bit per candidate, all clear between look-ups (gatherAround).
    std::vector<uint64_t> marks_;
    size_t total_ = 0;  // candidates given to build
};

// Reused from tick to tick by Server::broadcastSnapshots.
struct SnapshotScratch {
    std::vector<SnapshotCandidate> players;
    std::vector<SnapshotCandidate> vehicles;
    ByteWriter playerBytes;
    ByteWriter vehicleBytes;
    SnapshotGrid playerGrid;
    SnapshotGrid vehicleGrid;
    std::vector<uint32_t> inRange;
    // Where the tick's messages are written: large chunks, each message
    // queued as a slice of one, so that its bytes are written once and
    // leave from there. A chunk is reused on the next tick once no queue
    // holds a slice of it. The tick, which flushes each queue right after
    // filling it, queues slices through views instead: references that own
    // nothing, so that a thousand slices a tick cost no atomic counting.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> chunks;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> views;  // one per chunk
    bool viaViews = false;  // how the current recipient's slices are queued
    size_t chunk = 0;      // the one being filled
    size_t chunkUsed = 0;  // its bytes taken
};

}  // namespace vyr
