#pragma once
// Asking the processor to start loading memory that is about to be used:
// walks over records that lie all over the heap wait on one cache miss
// after another unless the next records are on their way meanwhile.
#include <cstddef>

namespace vyr {

inline constexpr size_t kCacheLine = 64;

// A hint only: it never faults and changes no result, whatever `p` is.
inline void prefetchLines(const void* p, size_t bytes) {
    const char* at = static_cast<const char*>(p);
    for (size_t offset = 0; offset < bytes; offset += kCacheLine) __builtin_prefetch(at + offset);
}

}  // namespace vyr
