#include "server/snapshot_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "server/distance.h"

namespace vyr {

namespace {

// Cell numbers are held within +-2^30 so that a neighbour's number never
// overflows; clamping keeps neighbours neighbours, since it never moves two
// numbers further apart.
constexpr double kCellLimit = 1073741824.0;

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

int64_t cellOf(float coordinate) {
    const double c = std::floor(static_cast<double>(coordinate) / SnapshotGrid::kCellSize);
    return static_cast<int64_t>(std::clamp(c, -kCellLimit, kCellLimit));
}

size_t slotHash(uint64_t cell) { return static_cast<size_t>((cell * 0x9E3779B97F4A7C15ull) >> 32); }

uint64_t cellKey(int64_t cx, int64_t cy) {
    const auto ux = static_cast<uint64_t>(cx + (int64_t{1} << 31));
    const auto uy = static_cast<uint64_t>(cy + (int64_t{1} << 31));
    return (ux << 32) | (uy & 0xFFFFFFFFu);
}

}  // namespace

void SnapshotGrid::build(const std::vector<SnapshotCandidate>& candidates, size_t recipients) {
    total_ = candidates.size();
    marks_.assign((candidates.size() + 63) / 64, 0);
    cells_.resize(candidates.size());
    size_t indexed = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Vec3& p = candidates[i].position;
        if (!finite(p)) {
            cells_[i] = kNoCell;
            continue;
        }
        cells_[i] = cellKey(cellOf(p.x), cellOf(p.y));
        ++indexed;
    }

    // Room for every occupied cell and every recipient's own at half load.
    size_t size = 16;
    while (size < (indexed + recipients) * 2) size *= 2;
    slots_.assign(size, Slot{0, 0, 0, kUnknown, kUnknown});
    used_ = 0;
    cutAround(0);
    // Counted into their cells first (in `end`), then given their runs one
    // after the other, and each run filled in ascending order: grouped by
    // cell in three straight passes, without sorting.
    for (size_t i = 0; i < candidates.size(); ++i)
        if (cells_[i] != kNoCell) ++claim(cells_[i]).end;
    uint32_t next = 0;
    for (Slot& s : slots_) {
        if (s.end == 0) continue;
        const uint32_t count = s.end;
        s.begin = next;
        s.end = next + count;
        s.aroundEnd = next;  // where the run's next entry goes, for now
        next += count;
    }
    entries_.resize(next);
    for (size_t i = 0; i < candidates.size(); ++i)
        if (cells_[i] != kNoCell) entries_[find(cells_[i])->aroundEnd++] = static_cast<uint32_t>(i);
    for (Slot& s : slots_) s.aroundEnd = kUnknown;
}

SnapshotGrid::Slot& SnapshotGrid::claim(uint64_t cell) {
    const size_t mask = slots_.size() - 1;
    size_t at = slotHash(cell) & mask;
    while (slots_[at].end != 0 && slots_[at].cell != cell) at = (at + 1) & mask;
    if (slots_[at].end == 0) {
        slots_[at].cell = cell;
        ++used_;
    }
    return slots_[at];
}

SnapshotGrid::Slot* SnapshotGrid::find(uint64_t cell) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = slotHash(cell) & mask;; at = (at + 1) & mask) {
        Slot& s = slots_[at];
        if (s.end == 0) return nullptr;
        if (s.cell == cell) return &s;
    }
}

SnapshotGrid::Slot* SnapshotGrid::remember(uint64_t cell) {
    // Kept at most half full, so that a look-up always meets a free slot.
    if ((used_ + 1) * 2 > slots_.size()) return nullptr;
    const size_t mask = slots_.size() - 1;
    size_t at = slotHash(cell) & mask;
    while (slots_[at].end != 0) at = (at + 1) & mask;
    slots_[at] = Slot{cell, kNoRun, kNoRun, kUnknown, kUnknown};
    ++used_;
    return &slots_[at];
}

bool SnapshotGrid::gatherAround(int64_t cx, int64_t cy, const std::vector<SnapshotCandidate>& candidates) {
    const Slot* around[9];
    size_t held = 0;
    int cells = 0;
    for (int64_t dx = -1; dx <= 1; ++dx) {
        for (int64_t dy = -1; dy <= 1; ++dy) {
            // A remembered cell without candidates has an empty run.
            if (const Slot* s = find(cellKey(cx + dx, cy + dy))) {
                around[cells++] = s;
                held += s->end - s->begin;
            }
        }
    }
    if (held * 2 > total_) return false;
    const size_t first = around_.size();
    around_.resize(first + held);
    uint32_t* out = around_.data() + first;
    // Each cell's run is ascending, the nine together are not. Marked in a
    // bitmap of all candidates, they come out ascending from a scan of its
    // words: a few operations per candidate and one per 64 candidates of
    // the world, where merging the runs cost a comparison per run per
    // candidate, and sorting them a branch that no predictor guesses.
    size_t lowWord = marks_.size();
    size_t highWord = 0;
    for (int c = 0; c < cells; ++c) {
        for (uint32_t e = around[c]->begin; e < around[c]->end; ++e) {
            const uint32_t index = entries_[e];
            const size_t word = index >> 6;
            marks_[word] |= uint64_t{1} << (index & 63);
            lowWord = std::min(lowWord, word);
            highWord = std::max(highWord, word);
        }
    }
    for (size_t word = lowWord; word <= highWord && word < marks_.size(); ++word) {
        uint64_t bits = marks_[word];
        marks_[word] = 0;
        while (bits != 0) {
            *out++ = static_cast<uint32_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
            bits &= bits - 1;
        }
    }
    aroundX_.resize(first + held);
    aroundY_.resize(first + held);
    aroundZ_.resize(first + held);
    for (size_t k = first; k < first + held; ++k) {
        const Vec3& p = candidates[around_[k]].position;
        aroundX_[k] = p.x;
        aroundY_[k] = p.y;
        aroundZ_[k] = p.z;
    }
    return true;
}

bool SnapshotGrid::inRange(const Vec3& at, float squaredLimit, const std::vector<SnapshotCandidate>& candidates,
                           std::vector<uint32_t>& out) {
    if (!finite(at)) {
        out.clear();
        return true;
    }
    const int64_t cx = cellOf(at.x);
    const int64_t cy = cellOf(at.y);
    // The slot of the recipient's own cell keeps what the cells around it
    // hold, for every recipient in that cell. A cell without candidates gets
    // a slot for this on first use, while the table has room; beyond that
    // its recipients look the cells up each time.
    const uint64_t key = cellKey(cx, cy);
    Slot* own = find(key);
    if (!own) own = remember(key);
    size_t begin = 0, end = 0;
    if (own && own->aroundBegin == kCrowd) return false;
    if (own && own->aroundBegin != kUnknown) {
        begin = own->aroundBegin;
        end = own->aroundEnd;
    } else {
        begin = around_.size();
        if (!gatherAround(cx, cy, candidates)) {
            if (own) own->aroundBegin = own->aroundEnd = kCrowd;
            return false;
        }
        end = around_.size();
        if (own) {
            own->aroundBegin = static_cast<uint32_t>(begin);
            own->aroundEnd = static_cast<uint32_t>(end);
        }
    }
    // Without branches on the outcome: about a third pass, which no branch
    // predictor guesses. Same arithmetic as squaredDistance, in its order.
    out.resize(end - begin);
    uint32_t* const found = out.data();
    const uint32_t* const index = around_.data() + begin;
    const float* const xs = aroundX_.data() + begin;
    const float* const ys = aroundY_.data() + begin;
    const float* const zs = aroundZ_.data() + begin;
    const size_t n = end - begin;
    size_t kept = 0;
    size_t k = 0;
    // Four at a time in the compiler's vector types (plain SSE on x86-64):
    // each lane does the scalar loop's operations in its order, so the
    // outcome is the same, at a quarter of the arithmetic instructions.
    using Lanes = float __attribute__((vector_size(16)));
    const Lanes atX = {at.x, at.x, at.x, at.x};
    const Lanes atY = {at.y, at.y, at.y, at.y};
    const Lanes atZ = {at.z, at.z, at.z, at.z};
    const Lanes limit = {squaredLimit, squaredLimit, squaredLimit, squaredLimit};
    for (; k + 4 <= n; k += 4) {
        Lanes x, y, z;
        std::memcpy(&x, xs + k, sizeof x);
        std::memcpy(&y, ys + k, sizeof y);
        std::memcpy(&z, zs + k, sizeof z);
        const Lanes dx = x - atX;
        const Lanes dy = y - atY;
        const Lanes dz = z - atZ;
        const auto pass = dx * dx + dy * dy + dz * dz <= limit;  // all ones where true
        for (int lane = 0; lane < 4; ++lane) {
            found[kept] = index[k + static_cast<size_t>(lane)];
            kept += static_cast<size_t>(pass[lane] & 1);
        }
    }
    for (; k < n; ++k) {
        const float dx = xs[k] - at.x;
        const float dy = ys[k] - at.y;
        const float dz = zs[k] - at.z;
        found[kept] = index[k];
        kept += (dx * dx + dy * dy + dz * dz <= squaredLimit) ? 1 : 0;
    }
    out.resize(kept);
    // A recipient without a slot leaves nothing behind for others.
    if (!own) cutAround(begin);
    return true;
}

void SnapshotGrid::cutAround(size_t n) {
    around_.resize(n);
    aroundX_.resize(n);
    aroundY_.resize(n);
    aroundZ_.resize(n);
}

}  // namespace vyr
