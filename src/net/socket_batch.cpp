// Queuing for batched sends, the same on every platform; the platform files
// say how a batch leaves (flushSends) and how datagrams are read in batches.
#include <cstring>

#include "net/socket.h"

namespace vyr {

void UdpSocket::queueSendTo(const NetAddress& to, const void* data, size_t len) {
    queueSendParts(to, data, len, nullptr, 0);
}

void UdpSocket::queueSendParts(const NetAddress& to, const void* head, size_t headBytes, const void* tail,
                               size_t tailBytes) {
    if (tailBytes == 0) tail = nullptr;
    if (headBytes + tailBytes > kMaxBatchDatagram) {
        flushSends();  // keeps the order of what was queued before
        std::vector<uint8_t> whole(static_cast<const uint8_t*>(head), static_cast<const uint8_t*>(head) + headBytes);
        if (tail) whole.insert(whole.end(), static_cast<const uint8_t*>(tail), static_cast<const uint8_t*>(tail) + tailBytes);
        sendTo(to, whole.data(), whole.size());
        return;
    }
    if (sendBytes_.capacity() < kSendQueueBytes + kMaxBatchDatagram) sendBytes_.reserve(kSendQueueBytes + kMaxBatchDatagram);
    Queued q;
    q.to = to;
    q.headAt = sendBytes_.size();
    q.headBytes = headBytes;
    q.tail = static_cast<const uint8_t*>(tail);
    q.tailBytes = tailBytes;
    const auto* h = static_cast<const uint8_t*>(head);
    sendBytes_.insert(sendBytes_.end(), h, h + headBytes);
    sendQueue_.push_back(q);
    if (sendQueue_.size() == kSendQueue || sendBytes_.size() >= kSendQueueBytes) flushSends();
}

}  // namespace vyr
