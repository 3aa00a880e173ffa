#pragma once
// Range tests on positions in single precision. The rule is "the distance,
// sqrtf of the summed squares, is at most R"; comparing the squared distance
// against the largest float whose root still rounds to R or less gives the
// same answer for every input without a root per pair.
#include <cmath>
#include <limits>

#include "net/bytes.h"

namespace vyr {

// Summed in the order x, y, z so that every caller rounds alike.
inline float squaredDistance(const Vec3& a, const Vec3& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    const float dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// The largest float t with sqrtf(t) <= range. sqrtf is correctly rounded and
// so monotonic: sqrtf(d2) <= range holds exactly when d2 <= t (NaN fails both).
inline float squaredRangeLimit(float range) {
    const float inf = std::numeric_limits<float>::infinity();
    float t = range * range;
    while (std::sqrt(t) > range) t = std::nextafter(t, 0.0f);
    for (;;) {
        const float next = std::nextafter(t, inf);
        if (!(std::sqrt(next) <= range)) break;
        t = next;
    }
    return t;
}

}  // namespace vyr
