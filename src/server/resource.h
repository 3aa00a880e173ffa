#pragma once
// A loaded resource: its folder and the files the server and the clients run.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vyr {

struct ResourceFileWire;

struct ResourceFile {
    ResourceFile() = default;
    ResourceFile(std::string p, std::string c) : path(std::move(p)), code(std::move(c)) {}

    std::string path;  // relative to the resource folder, "/" between folders
    std::string code;  // whole content, any bytes
    // The messages that carry this file to clients, built on the first send
    // (resource_wire.h) and shared by every recipient. A cache only: it
    // never changes what is sent, and copies of the record share it.
    mutable std::shared_ptr<const ResourceFileWire> wire{};
};

struct Resource {
    std::string name;
    std::string dir;  // "resources"[/category]/name with the platform separator
    std::vector<ResourceFile> serverFiles;  // shared, then server scripts
    std::vector<ResourceFile> clientFiles;  // shared, then client scripts
    std::string description;
    int failedFiles = 0;  // server files that failed to load or run at start
    // Which start this record came from (1, 2, ... per server), so a start
    // can tell its own record from a later restart's.
    uint64_t instance = 0;
    // Set while its stop handlers run; the record leaves the list after them.
    bool stopping = false;
};

}  // namespace vyr
