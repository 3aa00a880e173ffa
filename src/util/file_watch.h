#pragma once
// Tells when anything changes inside a set of folders (the folders below
// them included): a file written, created, removed or renamed. It says only
// which of the watched folders changed, never what changed in it; the caller
// looks for itself.
//
// One watcher thread does the waiting. It sleeps in the system's own change
// notification (inotify on Linux, change notifications on Windows) and wakes
// only for a change or a new folder set. A folder the system will not watch
// (no inotify, its watch limit reached, more folders than one wait takes) is
// polled instead: the thread then also wakes every `pollSeconds` to compare
// the modification times and sizes of everything below it.
// No system header here: file_watch_posix.cpp and file_watch_win32.cpp hold
// the platform half.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vyr {

class FileWatch {
public:
    // `onChange` runs on the watcher thread each time it finds a change; it
    // must be quick and thread-safe (waking the main loop). `notify` false
    // polls every folder (tests, measurements).
    explicit FileWatch(std::function<void()> onChange, double pollSeconds = 2.0, bool notify = true);
    // Stops and joins the watcher thread.
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Main thread. The folders to watch, as paths the caller will recognise
    // in takeChanged; replaces the previous set (a set equal to the current
    // one costs nothing). The thread starts with the first non-empty set.
    // Changes made while the watches are being set up may be missed; a
    // folder is not reported as changed for being added.
    void setFolders(const std::vector<std::string>& folders);

    // Main thread. The folders (as given to setFolders) in which something
    // changed since the last call, each once, in name order. Without a
    // change this costs one atomic read.
    std::vector<std::string> takeChanged();

    // Of the folders of the latest set the thread has taken up: how many the
    // system notifies for, and how many are polled. Any thread.
    size_t nativeFolders() const { return nativeCount_.load(); }
    size_t polledFolders() const { return polledCount_.load(); }
    // Whether the thread has taken up the latest set. Any thread.
    bool settled() const { return settled_.load(); }
    // Waits at most `seconds` until it has; returns settled().
    bool waitSettled(double seconds);

    // --- the platform half (file_watch_posix.cpp, file_watch_win32.cpp) ------
    struct Folder {
        std::string path;
        bool polled = false;
        unsigned long long fingerprint = 0;  // of the tree, while polled
    };
    class Platform {
    public:
        virtual ~Platform() = default;
        // Any thread: ends the current wait at once.
        virtual void wake() = 0;
        // Watcher thread: drops every watch and sets up `folders`, marking
        // `polled` those the system will not watch.
        virtual void watch(std::vector<Folder>& folders) = 0;
        // Watcher thread: waits up to `seconds` (< 0: without end) for a
        // change or a wake; appends the indexes into the folders last given
        // to watch of those that changed.
        virtual void wait(double seconds, std::vector<size_t>& changed) = 0;
    };
    static std::unique_ptr<Platform> makePlatform();
    // folderFingerprint's pieces. The hash of a relative path, built one
    // name at a time ("/" and `name` after the path hashed as `parent`; the
    // folder itself is kRootPath), and one entry's share of the sum: its
    // path and its modification time and size mixed into `stamp`.
    static constexpr unsigned long long kRootPath = 0xCBF29CE484222325ull;
    static unsigned long long pathHash(unsigned long long parent, const char* name);
    static unsigned long long entryHash(unsigned long long path, unsigned long long stamp);

private:
    void run();
    void markChanged(const std::string& folder);

    std::function<void()> onChange_;
    double pollSeconds_;
    bool notify_;
    std::unique_ptr<Platform> platform_;

    std::mutex mutex_;
    std::vector<std::string> wanted_;  // the main thread's latest set
    bool wantedChanged_ = false;
    bool stop_ = false;
    std::set<std::string> changed_;
    std::atomic<bool> anyChanged_{false};
    std::atomic<size_t> nativeCount_{0};
    std::atomic<size_t> polledCount_{0};
    std::atomic<bool> settled_{true};
    std::condition_variable settledChanged_;
    std::thread thread_;
};

// A number that changes when anything below `folder` changes: every file's
// and folder's relative path, modification time and size, in any order.
// At most `maxDepth` folders deep (links are followed, so a loop ends there).
unsigned long long folderFingerprint(const std::string& folder, int maxDepth = 16);

}  // namespace vyr
