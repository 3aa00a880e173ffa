// Resources: loading a resource folder through its manifest, starting,
// stopping and restarting it, and shipping its client files to players.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "net/fragment.h"
#include "net/protocol.h"
#include "server/outgoing.h"
#include "server/resource_wire.h"
#include "server/server.h"
#include "util/files.h"
#include "util/log.h"

namespace vyr {

namespace {

constexpr size_t kMaxResourceName = 64;
const char* const kResourcesFolder = "resources";

bool validResourceName(const std::string& name) {
    if (name.empty() || name.size() > kMaxResourceName) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return name.find("..") == std::string::npos;
}

bool isCategoryFolder(const std::string& entry) {
    return entry.size() > 2 && entry.front() == '[' && entry.back() == ']';
}

// resources/<name> first, then resources/[category]/<name>, one level deep.
bool findResourceFolder(const std::string& name, std::string& dir) {
    std::string direct = joinPath(kResourcesFolder, name);
    if (isDirectory(direct)) {
        dir = direct;
        return true;
    }
    for (const DirEntry& e : listDirectory(kResourcesFolder)) {
        if (!e.isDirectory || !isCategoryFolder(e.name)) continue;
        std::string candidate = joinPath(joinPath(kResourcesFolder, e.name), name);
        if (isDirectory(candidate)) {
            dir = candidate;
            return true;
        }
    }
    return false;
}

bool startsWith(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

bool endsWith(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// One folder level, regular files whose names fit prefix*suffix, byte order.
std::vector<std::string> expandWildcard(const std::string& dir, const std::string& entry,
                                        size_t star) {
    std::string folderPart;
    std::string prefix;
    size_t slash = entry.rfind('/', star);
    if (slash != std::string::npos) {
        folderPart = entry.substr(0, slash);
        prefix = entry.substr(slash + 1, star - slash - 1);
    } else {
        prefix = entry.substr(0, star);
    }
    std::string suffix = entry.substr(star + 1);

    std::string folder = folderPart.empty() ? dir : joinPath(dir, folderPart);
    std::vector<std::string> matches;
    for (const DirEntry& e : listDirectory(folder)) {
        if (!e.isRegularFile) continue;
        if (e.name.size() < prefix.size() + suffix.size()) continue;
        if (!startsWith(e.name, prefix) || !endsWith(e.name, suffix)) continue;
        matches.push_back(folderPart.empty() ? e.name : folderPart + "/" + e.name);
    }
    std::sort(matches.begin(), matches.end());
    return matches;
}

bool startsWithByteOrderMark(const std::string& code) {
    return code.size() >= 3 && static_cast<unsigned char>(code[0]) == 0xEF &&
           static_cast<unsigned char>(code[1]) == 0xBB && static_cast<unsigned char>(code[2]) == 0xBF;
}

// Shared entries are expanded twice (once per side); `warn` is false on the
// second pass so that each finding is logged once.
// With `refusals`, a listed file that cannot be read goes there instead of
// the log: a watched reload then keeps the running version.
void expandInto(const std::string& resourceName, const std::string& dir,
                const std::vector<std::string>& entries, std::vector<ResourceFile>& files,
                bool warn, std::vector<std::string>* refusals) {
    for (const std::string& entry : entries) {
        // Keeps every listed path inside the resource folder.
        if (entry.find("..") != std::string::npos) continue;
        std::vector<std::string> paths;
        size_t star = entry.find('*');
        if (star == std::string::npos) {
            paths.push_back(entry);
        } else {
            paths = expandWildcard(dir, entry, star);
            // Usually a typo in the folder or the extension: say so instead
            // of starting a resource that silently lacks its files.
            if (paths.empty() && warn)
                logf("Ресурс '%s': шаблон %s не нашёл ни одного файла", resourceName.c_str(),
                     entry.c_str());
        }
        for (const std::string& path : paths) {
            ResourceFile file;
            if (!readFile(dir + "/" + path, file.code)) {
                if (refusals == nullptr)
                    logf("Ресурс '%s': нет файла %s", resourceName.c_str(), path.c_str());
                else if (warn)
                    refusals->push_back("нет файла " + path);
                continue;
            }
            // Editors on Windows like to put the mark in front; Lua reads
            // it as a syntax error on the first line. The file is meant
            // without it, as server.cfg is.
            if (startsWithByteOrderMark(file.code)) {
                file.code.erase(0, 3);
                if (warn)
                    logf("Ресурс '%s': файл %s начинается с метки порядка байтов (BOM), "
                         "загружен без неё",
                         resourceName.c_str(), path.c_str());
            }
            file.path = path;
            files.push_back(std::move(file));
        }
    }
}

// Client scripts are compiled only by the game client, so a syntax error
// would otherwise surface far from the operator, on every player's screen.
// The file is still sent: the client runtime has the last word. Shared
// scripts need no check here, their server copy is compiled (and its error
// reported) when the resource starts.
// With `refusals` the error goes there instead: a watched reload refuses a
// version whose client scripts do not compile.
void checkClientSyntax(ScriptPort& scripts, const std::string& resourceName,
                       const std::vector<ResourceFile>& files, size_t first,
                       std::vector<std::string>* refusals) {
    for (size_t i = first; i < files.size(); ++i) {
        const ResourceFile& f = files[i];
        // Other files may ride along in the client list (data the client
        // script reads); only Lua files are judged as Lua.
        if (!endsWith(f.path, ".lua")) continue;
        std::string error;
        if (scripts.checkSyntax("@" + resourceName + "/" + f.path, f.code, error)) continue;
        if (refusals != nullptr)
            refusals->push_back("ошибка в клиентском скрипте " + error);
        else
            logf("Ресурс '%s': ошибка в клиентском скрипте (файл всё равно отправлен игрокам): %s",
                 resourceName.c_str(), error.c_str());
    }
}

// Only for a watched reload: a start reports its own failures, file by file,
// while the scripts load. Compiled under the name the scripts load with, so
// the message names the same file and line.
void checkServerSyntax(ScriptPort& scripts, const std::string& resourceName,
                       const std::vector<ResourceFile>& files, std::vector<std::string>& refusals) {
    for (const ResourceFile& f : files) {
        std::string error;
        if (!scripts.checkSyntax("@" + resourceName + "/" + f.path, f.code, error))
            refusals.push_back("ошибка в серверном скрипте " + error);
    }
}

}  // namespace

bool Server::loadResource(const std::string& name, Resource& out, std::vector<std::string>* refusals) {
    if (!validResourceName(name)) {
        logf("Недопустимое имя ресурса: %s", name.c_str());
        return false;
    }
    std::string dir;
    if (!findResourceFolder(name, dir)) {
        if (refusals != nullptr)
            refusals->push_back("папка ресурса не найдена");
        else
            logf("Ресурс '%s' не найден в папке resources", name.c_str());
        return false;
    }

    // No fall-back when fxmanifest.lua exists but cannot be read: the
    // operator meant that one, and an old __resource.lua beside it is stale.
    std::string manifestPath = dir + "/fxmanifest.lua";
    if (!fileExists(manifestPath)) manifestPath = dir + "/__resource.lua";
    std::string manifest;
    if (!readFile(manifestPath, manifest)) {
        if (refusals != nullptr)
            refusals->push_back("нет fxmanifest.lua");
        else
            logf("У ресурса '%s' нет fxmanifest.lua", name.c_str());
        return false;
    }

    ManifestLists lists;
    std::string error;
    if (!script->evaluateManifest(name, manifest, lists, error)) {
        if (refusals != nullptr)
            refusals->push_back("ошибка в манифесте " + error);
        else
            logf("Ошибка в манифесте ресурса '%s': %s", name.c_str(), error.c_str());
        return false;
    }

    Resource res;
    res.name = name;
    res.dir = dir;
    if (!lists.description.empty()) res.description = lists.description.front();
    expandInto(name, dir, lists.shared, res.serverFiles, true, refusals);
    expandInto(name, dir, lists.server, res.serverFiles, true, refusals);
    expandInto(name, dir, lists.shared, res.clientFiles, false, refusals);
    const size_t firstClientOnly = res.clientFiles.size();
    expandInto(name, dir, lists.client, res.clientFiles, true, refusals);
    checkClientSyntax(*script, name, res.clientFiles, firstClientOnly, refusals);
    if (refusals != nullptr) {
        checkServerSyntax(*script, name, res.serverFiles, *refusals);
        if (!refusals->empty()) return false;
    }
    out = std::move(res);
    return true;
}

int Server::listedIndex(const std::string& name, bool stopping) const {
    for (size_t i = 0; i < resources.size(); ++i)
        if (resources[i].name == name && resources[i].stopping == stopping) return static_cast<int>(i);
    return -1;
}

bool Server::retireResource(const std::string& name, double now) {
    const int idx = listedIndex(name, false);
    if (idx < 0) return false;
    // Marked, not removed: its stop handlers still see the record (its
    // folder, its vehicles), and one that stops it again finds the stop
    // under way and leaves the rest to this one.
    resources[idx].stopping = true;
    script->stopResource(name, now);
    // Found again by its mark, as handlers may have started other resources
    // meanwhile and so moved the list.
    resources.erase(resources.begin() + listedIndex(name, true));
    sendTo(-1, resourceStopMessage(name));
    return true;
}

bool Server::startResource(const std::string& name, double now) {
    Resource fresh;
    if (!loadResource(name, fresh)) return false;
    startLoadedResource(std::move(fresh), now);
    return true;
}

void Server::startLoadedResource(Resource fresh, double now) {
    const std::string name = fresh.name;
    // Vehicles of the old instance stay: a restart keeps the world.
    retireResource(name, now);

    fresh.instance = ++lastResourceInstance_;
    resources.push_back(fresh);
    logf("Запуск ресурса %s (%zu серверных, %zu клиентских скриптов)", name.c_str(),
         fresh.serverFiles.size(), fresh.clientFiles.size());
    const int failed = script->startResource(fresh, now);

    if (failed > 0) {
        // A resource whose scripts failed must not look healthy.
        logf("Ресурс %s запущен с ошибками: %d", name.c_str(), failed);
        for (Resource& r : resources)
            if (r.instance == fresh.instance) r.failedFiles = failed;
    }
    // Clients get this instance's files only while it is started: a start
    // handler may have stopped it, or restarted it (which sent its own).
    if (fresh.clientFiles.empty()) return;
    for (const Resource& r : resources)
        if (r.instance == fresh.instance && !r.stopping) sendResource(nullptr, r);
}

bool Server::stopResource(const std::string& name, double now) {
    if (listedIndex(name, false) < 0) {
        // Its own stop handler asking again: the stop under way finishes it.
        if (listedIndex(name, true) >= 0) return true;
        logf("Ресурс %s не запущен", name.c_str());
        return false;
    }
    retireResource(name, now);

    // Collected first: deleting changes the map.
    std::vector<unsigned short> owned;
    for (const auto& [id, v] : vehicles)
        if (v.owner == name) owned.push_back(id);
    for (unsigned short id : owned) deleteVehicle(id);

    logf("Ресурс %s остановлен", name.c_str());
    return true;
}

std::vector<std::string> Server::resourceNames() const {
    std::vector<std::string> out;
    out.reserve(resources.size());
    for (const Resource& r : resources) out.push_back(r.name);
    return out;
}

std::string Server::resourceDir(const std::string& name) const {
    for (const Resource& r : resources)
        if (r.name == name) return r.dir;
    return {};
}

void Server::sendResource(Player* player, const Resource& resource) {
    auto sendAll = [&](Player& p) {
        // The messages are built once per file and shared by every queue
        // they go into: a copy per recipient would cost players times the
        // size of the files until the acknowledgements arrive.
        for (const ResourceFile& f : resource.clientFiles) {
            const ResourceFileWire& wire = resourceFileWire(resource.name, f);
            size_t begin = 0;
            for (size_t end : wire.ends) {
                // Pieces are at most 1005 bytes and a whole message at most
                // 1000, so the channel takes every one of them.
                p.conn.sendShared(wire.id, wire.bytes, begin, end - begin);
                begin = end;
            }
        }
        queueMessage(p, resourceStartMessage(resource.name));
    };
    if (player != nullptr) {
        sendAll(*player);
        return;
    }
    for (auto& [id, p] : players) sendAll(*p);
}

}  // namespace vyr
