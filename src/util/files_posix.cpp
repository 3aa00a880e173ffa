#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vyr {

namespace {

bool statFollow(const std::string& path, struct stat& st) {
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The directory entry of a rename is only durable once the folder itself is
// synced; a failure here costs durability, not the write.
void syncParentDir(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::FILE* fileOpen(const std::string& path, const char* mode) {
    if (path.empty()) return nullptr;
    return std::fopen(path.c_str(), mode);
}

bool readFile(const std::string& path, std::string& out) {
    std::FILE* f = fileOpen(path, "rb");
    if (!f) return false;
    // A folder opens fine for reading here but is not a file.
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return false;
    }
    std::string data;
    char chunk[65536];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        data.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    std::fclose(f);
    out.swap(data);
    return true;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return statFollow(path, st);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return statFollow(path, st) && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return statFollow(path, st) && S_ISREG(st.st_mode);
}

std::vector<DirEntry> listDirectory(const std::string& path) {
    std::vector<DirEntry> entries;
    DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
    if (!dir) return entries;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.name = name;
        // d_type does not follow links and may be unknown; stat answers both.
        struct stat st;
        if (statFollow(path.empty() ? name : joinPath(path, name), st)) {
            entry.isDirectory = S_ISDIR(st.st_mode);
            entry.isRegularFile = S_ISREG(st.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return isDirectory(path);
}

bool writeFileAtomic(const std::string& path, const std::string& data) {
    if (path.empty()) return false;
    std::string tmp = path + ".tmp";
    // A leftover of a crashed save, or a link someone planted under the
    // temporary name to make us write elsewhere: unlinking removes the link
    // itself, never its target. A folder in the way stays and fails below.
    struct stat st;
    if (::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(tmp.c_str());
    // Exclusive and without following a link: whatever appears at that name
    // between the unlink and here makes the save fail instead of redirecting it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fflush(f) == 0 && ok;
    // Without fsync a crash right after the rename could leave an empty file
    // under the real name: the rename may reach the disk before the data.
    ok = ::fsync(::fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        std::remove(tmp.c_str());
        return false;
    }
    syncParentDir(path);
    return true;
}

std::string realPath(const std::string& path) {
    if (path.empty()) return {};
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string out = resolved;
    std::free(resolved);
    return out;
}

bool renameReplacing(const std::string& from, const std::string& to) {
    return !from.empty() && !to.empty() && std::rename(from.c_str(), to.c_str()) == 0;
}

bool enterDir(const std::string& path) { return !path.empty() && ::chdir(path.c_str()) == 0; }

std::string enterExeDir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string dir(buf, static_cast<size_t>(n));
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) dir.erase(slash == 0 ? 1 : slash);
    if (::chdir(dir.c_str()) != 0) {
        // The program goes on where it was started; nothing to report.
    }
    return dir;
}

}  // namespace vyr
