// Queuing for batched sends, the same on every platform; the platform files
// say how a batch leaves (flushSends) and how datagrams are read in batches.
#include <cstring>

#include "net/socket.h"

namespace vyr {

void UdpSocket::queueSendTo(const NetAddress& to, const void* data, size_t len) {
    if (len > kMaxBatchDatagram) {
        flushSends();  // keeps the order of what was queued before
        sendTo(to, data, len);
        return;
    }
    if (sendBytes_.size() != kBatch * kMaxBatchDatagram) sendBytes_.resize(kBatch * kMaxBatchDatagram);
    const size_t slot = sendLens_.size();
    std::memcpy(sendBytes_.data() + slot * kMaxBatchDatagram, data, len);
    sendTargets_.push_back(to);
    sendLens_.push_back(len);
    if (sendLens_.size() == kBatch) flushSends();
}

}  // namespace vyr
