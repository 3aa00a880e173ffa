#pragma once
// The numbered older logs beside the current one: <path>.1 is the newest
// (the previous run's, or the part rotated away last), <path>.N the oldest.
#include <string>

namespace vyr {

// Most numbered files looked at: a bound on the work of a shift whatever
// lies in the folder; also the largest log_keep.
constexpr int kMaxLogKeep = 1000;

// Moves <path>.i to <path>.(i+1) from the top down for every i below
// `keep` (the file at `keep` is overwritten, so no more than `keep` stay),
// then <path> to <path>.1. True when <path> existed and was moved.
bool shiftLogFiles(const std::string& path, int keep);

// Removes <path>.(keep+1) and the numbered files after it, up to the first
// number that is missing.
void pruneLogFiles(const std::string& path, int keep);

}  // namespace vyr
