#pragma once
// A loaded resource: its folder and the files the server and the clients run.
#include <string>
#include <vector>

namespace vyr {

struct ResourceFile {
    std::string path;  // relative to the resource folder, "/" between folders
    std::string code;  // whole content, any bytes
};

struct Resource {
    std::string name;
    std::string dir;  // "resources"[/category]/name with the platform separator
    std::vector<ResourceFile> serverFiles;  // shared, then server scripts
    std::vector<ResourceFile> clientFiles;  // shared, then client scripts
    std::string description;
};

}  // namespace vyr
