// LoadResourceFile / SaveResourceFile and the path check they share.
#include "script/resource_files.h"

#include <lua.hpp>

#include "script/host.h"
#include "util/files.h"

namespace vyr {

bool resourcePath(lua_State* L, std::string& out) {
    const std::string resource = luaL_checkstring(L, 1);
    const std::string file = luaL_checkstring(L, 2);
    const std::string dir = ScriptHost::of(L).game().resourceDir(resource);
    if (dir.empty() || file.empty()) return false;
    // ".." anywhere (even inside a longer name) so no spelling of a parent
    // step slips through; "/" and ":" would make the name absolute or name a
    // drive or stream on Windows.
    if (file.find("..") != std::string::npos) return false;
    if (file[0] == '/') return false;
    if (file.find(':') != std::string::npos) return false;
    out = dir + "/" + file;
    // The name check cannot see links: a resource may ship (or a script may
    // find) a link to a file or folder outside. Where the path really leads
    // is what counts.
    return resolvesInside(dir, out);
}

int l_LoadResourceFile(lua_State* L) {
    std::string path;
    if (!resourcePath(L, path)) return 0;
    std::string bytes;
    if (!readFile(path, bytes)) return 0;
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
}

int l_SaveResourceFile(lua_State* L) {
    // The data is checked before the path so a bad call fails the same way
    // whether or not the resource happens to be started.
    size_t len = 0;
    const char* data = luaL_checklstring(L, 3, &len);
    std::string path;
    if (!resourcePath(L, path)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // The file name may hold subfolders written with either separator.
    const size_t slash = path.find_last_of(std::string("/") + kPathSeparator);
    if (slash != std::string::npos) {
        const std::string parent = path.substr(0, slash);
        makeDirectories(parent);
        // Checked again now that the folders exist: the temporary file goes
        // into this folder, so it must be inside the resource too.
        if (!resolvesInside(ScriptHost::of(L).game().resourceDir(luaL_checkstring(L, 1)), parent)) {
            lua_pushboolean(L, 0);
            return 1;
        }
    }
    // Temp file then rename: a reader sees the old content or the new one,
    // never a half-written file.
    lua_pushboolean(L, writeFileAtomic(path, std::string(data, len)) ? 1 : 0);
    return 1;
}

}  // namespace vyr
