#pragma once
// File access from scripts, confined to the folders of started resources.
// Main thread only; nothing here logs.
#include <string>

struct lua_State;

namespace vyr {

// Reads the resource name (argument 1) and file name (argument 2), both
// required texts cut at their first zero byte, and composes
// "<resource dir>/<file>". False when the resource is not started or the
// name could leave its folder: empty, "..", a leading "/", or any ":".
bool resourcePath(lua_State* L, std::string& out);

// LoadResourceFile(resource, file) -> whole content, or no result.
int l_LoadResourceFile(lua_State* L);
// SaveResourceFile(resource, file, data) -> true when the file now holds data.
int l_SaveResourceFile(lua_State* L);

}  // namespace vyr
