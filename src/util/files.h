#pragma once
// File-system helpers. Every path is UTF-8 text; the platform files convert.
#include <cstdio>
#include <string>
#include <vector>

namespace vyr {

// The separator the platform composes paths with.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

inline std::string joinPath(const std::string& a, const std::string& b) {
    return a + kPathSeparator + b;
}

// Whole file in binary; false (out untouched) when it cannot be opened as a file.
bool readFile(const std::string& path, std::string& out);
// True when anything (file, folder) exists at `path`.
bool fileExists(const std::string& path);
// Follows links.
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

struct DirEntry {
    std::string name;  // UTF-8 file name, no folder part
    bool isDirectory = false;    // links followed
    bool isRegularFile = false;  // links followed
};
// Entries of a folder (without . and ..) in the order the platform yields
// them; a missing or unreadable folder gives none.
std::vector<DirEntry> listDirectory(const std::string& path);

// Creates every missing folder of `path` (the path itself included).
bool makeDirectories(const std::string& path);

// Writes `data` to "<path>.tmp", flushes it to disk and renames it over
// `path`. On any failure the target is untouched and the result is false.
// The temporary file is created exclusively and never through a link: a
// stale one (a crash's leftover, or a link planted there) is removed first.
bool writeFileAtomic(const std::string& path, const std::string& data);

// The absolute path of what `path` names with every link resolved; empty
// when it does not exist.
std::string realPath(const std::string& path);
// Whether `path`, links resolved, lies inside the folder `folder` (or is
// it). A path that does not exist yet is judged by its nearest existing
// ancestor, so a link anywhere on the way out is caught before anything is
// created through it. False when `folder` does not exist.
bool resolvesInside(const std::string& folder, const std::string& path);

// Renames `from` to `to`, replacing a file at `to`. True on success.
bool renameReplacing(const std::string& from, const std::string& to);

// fopen with a UTF-8 path (converted to UTF-16 where the platform needs it);
// null on failure.
std::FILE* fileOpen(const std::string& path, const char* mode);

// Makes the executable's folder the current directory; returns it (UTF-8).
std::string enterExeDir();
// Makes `path` the current directory; false when it cannot be entered.
bool enterDir(const std::string& path);

}  // namespace vyr
