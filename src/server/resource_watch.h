#pragma once
// Restarts a started resource when its files change on disk (resource_watch
// = 1), the way the console's `restart` does, but only with a version that
// is fit to run: its manifest evaluates, its listed files are there, and
// every server and client script compiles. A version that is not leaves the
// running one alone and is reported with the file, the line and the error;
// the next change tries again.
//
// A burst of saves is one restart: a folder is looked at only once nothing
// changed in it for the quiet spell. A change that leaves everything the
// resource runs and ships as it was (a data file its scripts write, an
// editor's temporary file, a touch) restarts nothing.
//
// Main thread only, but for the FileWatch thread it owns, which only wakes
// the main loop.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vyr {

class FileWatch;
class Server;

class ResourceWatch {
public:
    // `pollSeconds` is for folders the system does not notify for. Watches
    // the resources started so far before it returns (within a bound), so
    // that a save right after the server says it is ready is seen.
    ResourceWatch(Server& server, double quietSeconds, double pollSeconds = 2.0);
    ~ResourceWatch();
    ResourceWatch(const ResourceWatch&) = delete;
    ResourceWatch& operator=(const ResourceWatch&) = delete;

    // Every main-loop pass: follows the set of started resources, takes the
    // changes the watcher saw and restarts the resources whose quiet spell
    // ended at `now`. Without a change or a spell ending it costs a look
    // at the resource list and one atomic read.
    void onPass(double now);
    // When the next quiet spell ends (+infinity: none waits), for the
    // loop's idle wait.
    double nextDue() const;

private:
    // Follows the set of started resources; true when it changed.
    bool followResources();
    void reload(const std::string& folder, double now);

    Server& server_;
    double quietSeconds_;
    std::unique_ptr<FileWatch> files_;
    std::vector<std::string> folders_;      // of the started resources, as last given
    std::map<std::string, double> quietUntil_;  // folder -> when its quiet spell ends
};

}  // namespace vyr
