#include "server/resource_wire.h"

#include "net/bytes.h"
#include "net/protocol.h"
#include "server/outgoing.h"
#include "util/log.h"

namespace vyr {

namespace {

std::shared_ptr<const ResourceFileWire> buildWire(const std::string& resourceName, const ResourceFile& file) {
    const ByteWriter whole = resourceFileDataPayload(resourceName, file.path, file.code);

    auto wire = std::make_shared<ResourceFileWire>();
    wire->resourceName = resourceName;
    wire->path = file.path;
    wire->codeBytes = file.code.size();
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    // The large-send rule, recorded instead of sent: one message when the
    // payload fits, else the pieces in order.
    bool pieces = false;
    reliableMessages(MsgId::ResourceFileData, whole.data(), whole.size(),
                     [&](uint8_t id, const uint8_t* message, size_t n) {
                         pieces = id == MsgId::Fragment;
                         bytes->insert(bytes->end(), message, message + n);
                         wire->ends.push_back(bytes->size());
                     });
    wire->id = pieces ? MsgId::Fragment : MsgId::ResourceFileData;
    // Still sent, as every file of the resource is, but the operator should
    // know why clients will not load it.
    if (whole.size() > kFragmentLimit)
        logf("Файл %s ресурса %s больше %u байт: клиенты его не примут", file.path.c_str(),
             resourceName.c_str(), static_cast<unsigned>(kFragmentLimit));
    wire->bytes = std::move(bytes);
    return wire;
}

}  // namespace

const ResourceFileWire& resourceFileWire(const std::string& resourceName, const ResourceFile& file) {
    // Loaded files never change; name, path and size still guard against a
    // record reused for something else.
    const ResourceFileWire* w = file.wire.get();
    if (!w || w->resourceName != resourceName || w->path != file.path || w->codeBytes != file.code.size())
        file.wire = buildWire(resourceName, file);
    return *file.wire;
}

}  // namespace vyr
