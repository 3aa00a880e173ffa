// Hot reload of started resources: the quiet spell after changes, the check
// of the new version, and the restart through the ordinary path.
#include "server/resource_watch.h"

#include <algorithm>
#include <cmath>

#include "server/server.h"
#include "util/file_watch.h"
#include "util/log.h"

namespace vyr {

namespace {

bool sameFiles(const std::vector<ResourceFile>& a, const std::vector<ResourceFile>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].code != b[i].code) return false;
    return true;
}

// Everything a restart would change: the scripts the server runs, the files
// players get, the description the list shows.
bool sameVersion(const Resource& running, const Resource& onDisk) {
    return running.description == onDisk.description && sameFiles(running.serverFiles, onDisk.serverFiles) &&
           sameFiles(running.clientFiles, onDisk.clientFiles);
}

}  // namespace

ResourceWatch::ResourceWatch(Server& server, double quietSeconds, double pollSeconds)
    : server_(server), quietSeconds_(quietSeconds) {
    // The watcher thread only hands the news over and wakes the loop; the
    // pass that follows does the rest.
    Wakeup& wakeup = server.passWakeup;
    files_ = std::make_unique<FileWatch>([&wakeup] { wakeup.wake(); }, pollSeconds);
    // Setting up the watches takes a moment per folder; a save meanwhile
    // would go unseen, and the start line is what an editor or a test
    // takes for "ready".
    constexpr double kSetUpBound = 5.0;
    if (followResources() && !files_->waitSettled(kSetUpBound))
        logf("Слежение за файлами ресурсов ещё настраивается: изменения в первые секунды могут быть не замечены");
    if (files_->polledFolders() > 0)
        logf("Слежение за файлами ресурсов: %zu папок проверяются опросом раз в %.0f с",
             files_->polledFolders(), pollSeconds);
}

ResourceWatch::~ResourceWatch() = default;

bool ResourceWatch::followResources() {
    // Started resources come and go (console, scripts); the folders follow.
    // Sorted so that the same set in another order is no new set.
    std::vector<std::string> current;
    current.reserve(server_.resources.size());
    for (const Resource& r : server_.resources)
        if (!r.stopping) current.push_back(r.dir);
    std::sort(current.begin(), current.end());
    current.erase(std::unique(current.begin(), current.end()), current.end());
    if (current == folders_) return false;
    folders_ = std::move(current);
    files_->setFolders(folders_);
    // A folder no longer watched has nothing to restart.
    for (auto it = quietUntil_.begin(); it != quietUntil_.end();) {
        if (std::binary_search(folders_.begin(), folders_.end(), it->first))
            ++it;
        else
            it = quietUntil_.erase(it);
    }
    return true;
}

void ResourceWatch::onPass(double now) {
    followResources();

    // Every change starts the folder's quiet spell again.
    for (const std::string& folder : files_->takeChanged())
        if (std::binary_search(folders_.begin(), folders_.end(), folder)) quietUntil_[folder] = now + quietSeconds_;

    if (quietUntil_.empty()) return;
    std::vector<std::string> due;
    for (const auto& [folder, until] : quietUntil_)
        if (now >= until) due.push_back(folder);
    for (const std::string& folder : due) {
        quietUntil_.erase(folder);
        reload(folder, now);
    }
}

double ResourceWatch::nextDue() const {
    double next = HUGE_VAL;
    for (const auto& [folder, until] : quietUntil_) next = std::min(next, until);
    return next;
}

void ResourceWatch::reload(const std::string& folder, double now) {
    std::string name;
    const Resource* running = nullptr;
    for (const Resource& r : server_.resources) {
        if (r.stopping || r.dir != folder) continue;
        name = r.name;
        running = &r;
        break;
    }
    if (running == nullptr) return;

    Resource onDisk;
    std::vector<std::string> refusals;
    if (!server_.loadResource(name, onDisk, &refusals)) {
        logf("Ресурс %s не перезапущен: новая версия с ошибками, работает прежняя", name.c_str());
        for (const std::string& refusal : refusals) logf("Ресурс %s: %s", name.c_str(), refusal.c_str());
        return;
    }
    // The found folder may differ from the watched one (a copy made in
    // resources/ now comes before the one in a category); the next pass
    // watches the new one.
    if (sameVersion(*running, onDisk)) return;
    logf("Файлы ресурса %s изменились: перезапуск", name.c_str());
    // The version just checked, not another read of the files: what starts
    // is exactly what passed.
    server_.startLoadedResource(std::move(onDisk), now);
}

}  // namespace vyr
