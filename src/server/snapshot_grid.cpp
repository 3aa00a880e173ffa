#include "server/snapshot_grid.h"

#include <algorithm>
#include <cmath>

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

uint64_t cellKey(int64_t cx, int64_t cy) {
    const auto ux = static_cast<uint64_t>(cx + (int64_t{1} << 31));
    const auto uy = static_cast<uint64_t>(cy + (int64_t{1} << 31));
    return (ux << 32) | (uy & 0xFFFFFFFFu);
}

}  // namespace

void SnapshotGrid::build(const std::vector<SnapshotCandidate>& candidates) {
    entries_.clear();
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Vec3& p = candidates[i].position;
        if (!finite(p)) continue;
        entries_.push_back(Entry{cellKey(cellOf(p.x), cellOf(p.y)), static_cast<uint32_t>(i)});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.cell != b.cell ? a.cell < b.cell : a.index < b.index;
    });
}

void SnapshotGrid::near(const Vec3& at, std::vector<uint32_t>& out) const {
    out.clear();
    if (!finite(at)) return;
    const int64_t cx = cellOf(at.x);
    const int64_t cy = cellOf(at.y);
    for (int64_t dx = -1; dx <= 1; ++dx) {
        for (int64_t dy = -1; dy <= 1; ++dy) {
            const uint64_t key = cellKey(cx + dx, cy + dy);
            auto first = std::lower_bound(entries_.begin(), entries_.end(), key,
                                          [](const Entry& e, uint64_t k) { return e.cell < k; });
            for (auto it = first; it != entries_.end() && it->cell == key; ++it) out.push_back(it->index);
        }
    }
    std::sort(out.begin(), out.end());
}

}  // namespace vyr
