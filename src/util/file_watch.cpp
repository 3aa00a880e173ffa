// The platform-free half of FileWatch: the hand-over between the main thread
// and the watcher thread, and the polling of folders the system does not
// watch.
#include "util/file_watch.h"

#include <algorithm>
#include <chrono>

namespace vyr {

namespace {

// Passes folder sets to one watcher thread and changed paths back, both under one mutex.
// setFolders stores the set, raises wantedChanged_ and wakes the platform; run copies the set, has
// the platform watch it, then alternates between waiting and scanning the polled folders. Both
// routes end in markChanged, which gathers paths until takeChanged empties them. The folder list,
// its fingerprints and the poll deadline are locals of run, so they need no lock.
unsigned long long mix(unsigned long long h) {
    // splitmix64's finaliser: neighbouring times and sizes land far apart,
    // so that the sum below does not cancel out two small changes.
    h += 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

}  // namespace

// Hashing "a" from kRootPath and then "b" from that result equals one run over "/a/b", so a tree
// walk carries a number down instead of a string.
unsigned long long FileWatch::pathHash(unsigned long long parent, const char* name) {
    // FNV-1a, which runs on from where the parent's path left off.
    unsigned long long h = (parent ^ '/') * 0x100000001B3ull;
    for (const char* p = name; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
    return h;
}

// The stamp is mixed before it meets the path, so equal stamps on different paths still give
// unrelated terms for the sum.
unsigned long long FileWatch::entryHash(unsigned long long path, unsigned long long stamp) {
    return mix(path ^ mix(stamp));
}

// The floor of 0.05 s also catches zero, negative and NaN intervals, which would otherwise make
// the thread scan without rest.
FileWatch::FileWatch(std::function<void()> onChange, double pollSeconds, bool notify)
    : onChange_(std::move(onChange)), pollSeconds_(pollSeconds > 0.05 ? pollSeconds : 0.05), notify_(notify) {}

FileWatch::~FileWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) {
        // A joinable thread implies platform_ exists, since setFolders makes it first. stop_ is
        // already set, so the woken loop sees it and returns.
        platform_->wake();
        thread_.join();
    }
}

void FileWatch::setFolders(const std::vector<std::string>& folders) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (folders == wanted_) return;
        wanted_ = folders;
        wantedChanged_ = true;
        settled_ = false;
    }
    if (!thread_.joinable()) {
        if (folders.empty()) return;
        platform_ = makePlatform();
        thread_ = std::thread([this] { run(); });
        return;
    }
    platform_->wake();
}

bool FileWatch::waitSettled(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    settledChanged_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return settled_.load(); });
    return settled_.load();
}

std::vector<std::string> FileWatch::takeChanged() {
    if (!anyChanged_.load()) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the same lock that guards the set, so a change marked after this raises the
    // flag again.
    anyChanged_ = false;
    std::vector<std::string> out(changed_.begin(), changed_.end());
    changed_.clear();
    return out;
}

void FileWatch::markChanged(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.insert(folder);
        anyChanged_ = true;
    }
    // Called with the mutex released, so the callback may itself call takeChanged without
    // deadlock.
    if (onChange_) onChange_();
}

void FileWatch::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<Folder> folders;
    std::vector<size_t> changed;
    Clock::time_point nextPoll = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) return;
            if (wantedChanged_) {
                wantedChanged_ = false;
                std::vector<std::string> paths = wanted_;
                // Setting up watches and scanning trees can be slow; setFolders must not block on
                // them.
                lock.unlock();
                folders.clear();
                for (std::string& p : paths) folders.push_back(Folder{std::move(p)});
                if (notify_) {
                    platform_->watch(folders);
                } else {
                    // The wait still ends for a wake; nothing is watched.
                    std::vector<Folder> none;
                    platform_->watch(none);
                    for (Folder& f : folders) f.polled = true;
                }
                size_t polled = 0;
                for (Folder& f : folders) {
                    if (!f.polled) continue;
                    ++polled;
                    // This first fingerprint is the baseline, so only later differences count as
                    // changes.
                    f.fingerprint = folderFingerprint(f.path);
                }
                polledCount_ = polled;
                nativeCount_ = folders.size() - polled;
                nextPoll = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(pollSeconds_));
                lock.lock();
                // A newer set may have come meanwhile; it is taken up first.
                if (!wantedChanged_) {
                    settled_ = true;
                    settledChanged_.notify_all();
                }
                continue;
            }
        }

        const bool anyPolled = polledCount_.load() > 0;
        double seconds = -1.0;
        if (anyPolled)
            seconds = std::max(0.0, std::chrono::duration<double>(nextPoll - Clock::now()).count());
        changed.clear();
        platform_->wait(seconds, changed);
        for (size_t i : changed)
            if (i < folders.size()) markChanged(folders[i].path);

        // The wait may end early for a wake or a notified change, so the clock decides: with a 2 s
        // interval, a wake at 0.5 s leaves 1.5 s to wait.
        if (anyPolled && Clock::now() >= nextPoll) {
            for (Folder& f : folders) {
                if (!f.polled) continue;
                const unsigned long long now = folderFingerprint(f.path);
                if (now != f.fingerprint) {
                    f.fingerprint = now;
                    markChanged(f.path);
                }
            }
            // Counted from the end of the scan, so a slow scan is still followed by a full pause.
            nextPoll = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(pollSeconds_));
        }
    }
}

}  // namespace vyr
