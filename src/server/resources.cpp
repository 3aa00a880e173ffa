// Resources: loading a resource folder through its manifest, starting,
// stopping and restarting it, and shipping its client files to players.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "net/fragment.h"
#include "net/protocol.h"
#include "script/host.h"
#include "server/resource_wire.h"
#include "server/server.h"
#include "util/files.h"
#include "util/log.h"

namespace vyr {

namespace {

constexpr size_t kMaxResourceName = 64;
const char* const kResourcesFolder = "resources";

// Runs in a throw-away state with the manifest text in the global MANIFEST.
// Every global the manifest names becomes a collector, so the manifest can
// list files but can reach no library function (and no file or process).
const char* const kManifestEvaluator = R"LUA(
local result = {}
local gsub, type = string.gsub, type

local function add(key, value)
  local list = result[key]
  if list == nil then
    list = {}
    result[key] = list
  end
  if type(value) == "table" then
    local i = 1
    while value[i] ~= nil do
      list[#list + 1] = value[i]
      i = i + 1
    end
  else
    list[#list + 1] = value
  end
end

local env = setmetatable({}, {
  __index = function(_, name)
    local key = (gsub(name, "s$", "", 1))
    return function(value)
      add(key, value)
      -- The chained form  key 'a' 'b'  takes exactly one more value.
      return function(more)
        add(key, more)
      end
    end
  end,
})

local chunk, err = load(MANIFEST, "@fxmanifest.lua", "t", env)
if not chunk then
  error(err, 0)
end
chunk()
return result
)LUA";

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

struct ManifestLists {
    std::vector<std::string> shared;
    std::vector<std::string> server;
    std::vector<std::string> client;
    std::vector<std::string> description;
};

// Strings and numbers only; a number takes its Lua text form. The conversion
// happens on a copy so the table keeps its number.
void readList(lua_State* L, int resultIndex, const char* key, std::vector<std::string>& out) {
    lua_getfield(L, resultIndex, key);
    if (lua_istable(L, -1)) {
        // The manifest cannot set metatables, so the raw length is the length.
        lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L, -1, i);
            int t = lua_type(L, -1);
            if (t == LUA_TSTRING || t == LUA_TNUMBER) {
                lua_pushvalue(L, -1);
                size_t len = 0;
                const char* s = lua_tolstring(L, -1, &len);
                out.emplace_back(s, len);
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

// False with the Lua error text in `error` when the manifest fails.
bool evaluateManifest(const std::string& text, ManifestLists& lists, std::string& error) {
    lua_State* L = luaL_newstate();
    if (L == nullptr) {
        error = "not enough memory";
        return false;
    }
    luaL_openlibs(L);
    lua_pushlstring(L, text.data(), text.size());
    lua_setglobal(L, "MANIFEST");
    int base = lua_gettop(L);
    int rc = luaL_loadstring(L, kManifestEvaluator);
    if (rc == LUA_OK) rc = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (rc != LUA_OK) {
        size_t len = 0;
        const char* s = luaL_tolstring(L, -1, &len);
        error.assign(s ? s : "?", s ? len : 1);
        lua_close(L);
        return false;
    }
    if (lua_gettop(L) > base && lua_istable(L, base + 1)) {
        int result = base + 1;
        readList(L, result, "shared_script", lists.shared);
        readList(L, result, "server_script", lists.server);
        readList(L, result, "client_script", lists.client);
        readList(L, result, "description", lists.description);
    }
    lua_close(L);
    return true;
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

void expandInto(const std::string& resourceName, const std::string& dir,
                const std::vector<std::string>& entries, std::vector<ResourceFile>& files) {
    for (const std::string& entry : entries) {
        // Keeps every listed path inside the resource folder.
        if (entry.find("..") != std::string::npos) continue;
        std::vector<std::string> paths;
        size_t star = entry.find('*');
        if (star == std::string::npos)
            paths.push_back(entry);
        else
            paths = expandWildcard(dir, entry, star);
        for (const std::string& path : paths) {
            ResourceFile file;
            if (!readFile(dir + "/" + path, file.code)) {
                logf("Ресурс '%s': нет файла %s", resourceName.c_str(), path.c_str());
                continue;
            }
            file.path = path;
            files.push_back(std::move(file));
        }
    }
}

int findIndex(const std::vector<Resource>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) return static_cast<int>(i);
    return -1;
}

}  // namespace

bool Server::loadResource(const std::string& name, Resource& out) {
    if (!validResourceName(name)) {
        logf("Недопустимое имя ресурса: %s", name.c_str());
        return false;
    }
    std::string dir;
    if (!findResourceFolder(name, dir)) {
        logf("Ресурс '%s' не найден в папке resources", name.c_str());
        return false;
    }

    // No fall-back when fxmanifest.lua exists but cannot be read: the
    // operator meant that one, and an old __resource.lua beside it is stale.
    std::string manifestPath = dir + "/fxmanifest.lua";
    if (!fileExists(manifestPath)) manifestPath = dir + "/__resource.lua";
    std::string manifest;
    if (!readFile(manifestPath, manifest)) {
        logf("У ресурса '%s' нет fxmanifest.lua", name.c_str());
        return false;
    }

    ManifestLists lists;
    std::string error;
    if (!evaluateManifest(manifest, lists, error)) {
        logf("Ошибка в манифесте ресурса '%s': %s", name.c_str(), error.c_str());
        return false;
    }

    Resource res;
    res.name = name;
    res.dir = dir;
    if (!lists.description.empty()) res.description = lists.description.front();
    expandInto(name, dir, lists.shared, res.serverFiles);
    expandInto(name, dir, lists.server, res.serverFiles);
    expandInto(name, dir, lists.shared, res.clientFiles);
    expandInto(name, dir, lists.client, res.clientFiles);
    out = std::move(res);
    return true;
}

// Script calls below may start or stop resources re-entrantly, so no
// reference or index into `resources` is kept across them.
bool Server::startResource(const std::string& name) {
    Resource fresh;
    if (!loadResource(name, fresh)) return false;

    if (findIndex(resources, name) >= 0) {
        // The old instance is still listed while its stop handlers run.
        scriptStopResource(name);
        int old = findIndex(resources, name);
        if (old >= 0) {
            resources.erase(resources.begin() + old);
            ByteWriter stop;
            stop.str(name);
            sendTo(-1, MsgId::ResourceStop, stop, true);
        }
        // Vehicles of the old instance stay: a restart keeps the world.
    }

    resources.push_back(fresh);
    logf("Запуск ресурса %s (%zu серверных, %zu клиентских скриптов)", name.c_str(),
         fresh.serverFiles.size(), fresh.clientFiles.size());
    scriptStartResource(fresh);

    // A start handler may have stopped (or restarted) the resource; clients
    // must only be handed what is still started, so look it up again.
    int now = findIndex(resources, name);
    if (now >= 0 && !resources[now].clientFiles.empty()) sendResource(nullptr, resources[now]);
    return true;
}

bool Server::stopResource(const std::string& name) {
    if (findIndex(resources, name) < 0) {
        logf("Ресурс %s не запущен", name.c_str());
        return false;
    }
    // Stop handlers still see the record and its vehicles.
    scriptStopResource(name);

    int idx = findIndex(resources, name);
    // A stop handler that stopped its own resource has already done the rest.
    if (idx < 0) return true;
    resources.erase(resources.begin() + idx);

    ByteWriter stop;
    stop.str(name);
    sendTo(-1, MsgId::ResourceStop, stop, true);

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
                p.conn.sendShared(wire.id, wire.bytes, begin, end - begin);
                begin = end;
            }
        }
        ByteWriter start;
        start.str(resource.name);
        p.conn.send(MsgId::ResourceStart, start, true);
    };
    if (player != nullptr) {
        sendAll(*player);
        return;
    }
    for (auto& [id, p] : players) sendAll(*p);
}

}  // namespace vyr
