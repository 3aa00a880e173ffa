#pragma once
// A client file in the form it travels to players: its ResourceFileData
// message, or the Fragment pieces of it, back to back in one immutable
// buffer. Built once per file and shared by the queues of every recipient
// (Connection::sendShared); the bytes are exactly those that the large-send
// rule would build for each recipient anew.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/resource.h"

namespace vyr {

struct ResourceFileWire {
    std::string resourceName;  // the name written into the messages
    std::string path;          // the file it was built from
    size_t codeBytes = 0;
    uint8_t id = 0;            // ResourceFileData when whole, else Fragment
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::vector<size_t> ends;  // end offset of each message in `bytes`
};

// The wire form of `file` as a file of `resourceName`: the one cached in the
// file when it was built for that name, else built now and cached.
const ResourceFileWire& resourceFileWire(const std::string& resourceName, const ResourceFile& file);

}  // namespace vyr
