// Batched UdpSocket sends and receives on Windows: no batching system call
// is used, each datagram goes through sendTo or recvFrom on its own. Sends
// are still held until the flush, so that what leaves when, relative to
// direct sendTo calls, is the same as on the systems that batch.
#include <vector>

#include "net/socket.h"

namespace vyr {

void UdpSocket::flushSends() {
    // A failed datagram is lost, as with sendTo, and the rest still go.
    std::vector<uint8_t> whole;
    for (const Queued& q : sendQueue_) {
        whole.assign(sendBytes_.data() + q.headAt, sendBytes_.data() + q.headAt + q.headBytes);
        if (q.tailBytes != 0) whole.insert(whole.end(), q.tail, q.tail + q.tailBytes);
        sendTo(q.to, whole.data(), whole.size());
    }
    sendQueue_.clear();
    sendBytes_.clear();
}

size_t UdpSocket::recvBatch(size_t cap) {
    recvFrom_.clear();
    recvLens_.clear();
    if (!isOpen() || cap == 0) return 0;
    if (recvCap_ != cap || recvBytes_.size() != kBatch * cap) {
        recvCap_ = cap;
        recvBytes_.assign(kBatch * cap, 0);
    }
    for (size_t i = 0; i < kBatch; ++i) {
        NetAddress from;
        const int n = recvFrom(from, recvBytes_.data() + i * cap, cap);
        if (n <= 0) break;
        recvFrom_.push_back(from);
        recvLens_.push_back(static_cast<size_t>(n));
    }
    return recvLens_.size();
}

const uint8_t* UdpSocket::received(size_t i, NetAddress& from, size_t& len) const {
    from = recvFrom_[i];
    len = recvLens_[i];
    return recvBytes_.data() + i * recvCap_;
}

}  // namespace vyr
