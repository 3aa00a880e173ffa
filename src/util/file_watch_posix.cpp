// FileWatch on Linux: inotify, one watch per folder of each tree (inotify is
// not recursive), and a self-pipe that ends the wait early. A folder whose
// tree cannot be watched whole (the user's watch limit, a folder that
// cannot be read) is polled instead.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "util/file_watch.h"
#include "util/files.h"
#include "util/log.h"

namespace vyr {

namespace {

// Folders below a watched one that are followed; links are followed, so a
// loop of links ends here.
constexpr int kMaxDepth = 16;

// Every change that makes a resource look different: contents written,
// names made, removed or moved, and the watched folder itself going away.
constexpr uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool nonBlocking(int fd) {
    const int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

class InotifyPlatform final : public FileWatch::Platform {
public:
    InotifyPlatform() {
        notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        int ends[2];
        if (::pipe(ends) == 0) {
            if (nonBlocking(ends[0]) && nonBlocking(ends[1])) {
                wakeRead_ = ends[0];
                wakeWrite_ = ends[1];
            } else {
                ::close(ends[0]);
                ::close(ends[1]);
            }
        }
    }
    ~InotifyPlatform() override {
        if (notify_ >= 0) ::close(notify_);
        if (wakeRead_ >= 0) ::close(wakeRead_);
        if (wakeWrite_ >= 0) ::close(wakeWrite_);
    }

    void wake() override {
        if (wakeWrite_ < 0) return;
        const char byte = 1;
        // A full pipe already holds a wake.
        [[maybe_unused]] const ssize_t r = ::write(wakeWrite_, &byte, 1);
    }

    void watch(std::vector<FileWatch::Folder>& folders) override {
        if (notify_ >= 0) {
            // Closing drops every watch at once, and no event of the old set
            // can be read as one of the new.
            ::close(notify_);
            notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        owner_.clear();
        for (size_t i = 0; i < folders.size(); ++i) {
            if (notify_ < 0 || !addTree(folders[i].path, i, kMaxDepth)) {
                folders[i].polled = true;
                if (notify_ >= 0 && !warnedLimit_) {
                    warnedLimit_ = true;
                    logf("Слежение за файлами: система не следит за папкой %s (предел "
                         "fs.inotify.max_user_watches?), она проверяется опросом",
                         folders[i].path.c_str());
                }
            }
        }
    }

    void wait(double seconds, std::vector<size_t>& changed) override {
        pollfd fds[2];
        nfds_t count = 0;
        if (notify_ >= 0) fds[count++] = pollfd{notify_, POLLIN, 0};
        if (wakeRead_ >= 0) fds[count++] = pollfd{wakeRead_, POLLIN, 0};
        int ms = -1;
        if (seconds >= 0) ms = seconds > 3600.0 ? 3600000 : static_cast<int>(std::ceil(seconds * 1000.0));
        // Without the pipe nothing ends the wait early: the stop and a new
        // folder set are noticed within a second instead.
        if (wakeRead_ < 0 && (ms < 0 || ms > 1000)) ms = 1000;
        if (::poll(fds, count, ms) <= 0) return;
        if (wakeRead_ >= 0) {
            char bytes[64];
            while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
            }
        }
        if (notify_ >= 0) readEvents(changed);
    }

private:
    bool addTree(const std::string& path, size_t index, int depthLeft) {
        const int wd = inotify_add_watch(notify_, path.c_str(), kEvents | IN_ONLYDIR);
        if (wd < 0) return false;
        owner_[wd] = Watched{index, path, depthLeft};
        if (depthLeft <= 0) return true;
        for (const DirEntry& e : listDirectory(path))
            if (e.isDirectory && !addTree(joinPath(path, e.name), index, depthLeft - 1)) return false;
        return true;
    }

    void readEvents(std::vector<size_t>& changed) {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(notify_, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    // Events were lost: any folder may have changed.
                    for (const auto& [wd, w] : owner_) changed.push_back(w.index);
                    continue;
                }
                const auto it = owner_.find(ev->wd);
                if (it == owner_.end()) continue;
                const Watched w = it->second;
                if (ev->mask & IN_IGNORED) {
                    owner_.erase(it);
                    continue;
                }
                changed.push_back(w.index);
                // A folder made (or moved in) below a watched one is watched
                // too, so that a later save inside it is seen. A failure here
                // only loses the changes below it until the next set.
                if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0 &&
                    w.depthLeft > 0)
                    addTree(joinPath(w.path, ev->name), w.index, w.depthLeft - 1);
            }
        }
    }

    struct Watched {
        size_t index = 0;
        std::string path;
        int depthLeft = 0;
    };
    int notify_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::map<int, Watched> owner_;
    bool warnedLimit_ = false;
};

unsigned long long stampOf(const struct stat& st) {
    unsigned long long stamp = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                               static_cast<unsigned long long>(st.st_mtim.tv_nsec);
    stamp ^= static_cast<unsigned long long>(st.st_size) * 0x9E3779B97F4A7C15ull;
    // A file replaced by a rename may keep the time and size; not the inode.
    return stamp ^ (static_cast<unsigned long long>(st.st_ino) << 1);
}

// One stat per entry, relative to the open folder: no path is composed
// and looked up again from the root, which is most of the cost of a scan.
// Takes `folderFd` over.
void addTree(int folderFd, unsigned long long relative, int depthLeft, unsigned long long& sum) {
    DIR* dir = ::fdopendir(folderFd);
    if (dir == nullptr) {
        ::close(folderFd);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, 0) != 0) continue;  // links followed
        const unsigned long long rel = FileWatch::pathHash(relative, name);
        sum += FileWatch::entryHash(rel, stampOf(st));
        if (S_ISDIR(st.st_mode) && depthLeft > 0) {
            const int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) addTree(fd, rel, depthLeft - 1, sum);
        }
    }
    ::closedir(dir);
}

}  // namespace

std::unique_ptr<FileWatch::Platform> FileWatch::makePlatform() { return std::make_unique<InotifyPlatform>(); }

unsigned long long folderFingerprint(const std::string& folder, int maxDepth) {
    struct stat st {};
    // The folder itself: gone, or replaced by another.
    if (::stat(folder.c_str(), &st) != 0) return 0;
    unsigned long long sum = FileWatch::entryHash(FileWatch::kRootPath, stampOf(st));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) addTree(fd, FileWatch::kRootPath, maxDepth, sum);
    return sum;
}

}  // namespace vyr
