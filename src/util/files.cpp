// File-system helpers that need no platform code of their own.
#include "util/files.h"

namespace vyr {

namespace {

bool isSeparatorChar(char c) { return c == '/' || c == kPathSeparator; }

}  // namespace

bool resolvesInside(const std::string& folder, const std::string& path) {
    const std::string root = realPath(folder);
    if (root.empty() || path.empty()) return false;
    // The nearest part of the path that exists decides: what is still to be
    // created below it cannot lead anywhere else, since names with ".." are
    // refused before we get here.
    std::string probe = path;
    std::string real;
    for (int guard = 0; guard < 4096 && real.empty(); ++guard) {
        real = realPath(probe);
        if (!real.empty()) break;
        size_t cut = probe.size();
        while (cut > 0 && !isSeparatorChar(probe[cut - 1])) --cut;  // drop the last name
        while (cut > 1 && isSeparatorChar(probe[cut - 1])) --cut;   // and its separators
        if (cut == 0 || cut >= probe.size()) return false;
        probe.resize(cut);
    }
    if (real.size() < root.size() || real.compare(0, root.size(), root) != 0) return false;
    return real.size() == root.size() || isSeparatorChar(real[root.size()]) || isSeparatorChar(root.back());
}

}  // namespace vyr
