#include "util/log_rotation.h"

#include <cstdio>

#include "util/files.h"

namespace vyr {

namespace {
std::string numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }
}  // namespace

bool shiftLogFiles(const std::string& path, int keep) {
    if (path.empty() || !fileExists(path)) return false;
    if (keep < 1) keep = 1;
    if (keep > kMaxLogKeep) keep = kMaxLogKeep;
    // Only the run of files that exists moves: a gap ends it, so that a
    // shift never walks a thousand names for nothing.
    int top = 1;
    while (top < keep && fileExists(numbered(path, top))) ++top;
    for (int i = top - 1; i >= 1; --i) renameReplacing(numbered(path, i), numbered(path, i + 1));
    return renameReplacing(path, numbered(path, 1));
}

void pruneLogFiles(const std::string& path, int keep) {
    if (path.empty()) return;
    for (int i = keep < 0 ? 1 : keep + 1; i <= kMaxLogKeep + 1; ++i) {
        const std::string name = numbered(path, i);
        if (!fileExists(name)) return;
        std::remove(name.c_str());
    }
}

}  // namespace vyr
