// What UdpSocket and the address helpers do the same on every platform:
// address text, opening and closing, the send counters and the queues behind
// batched sends and receives. socket_posix.cpp and socket_win32.cpp hold the
// system calls (net/socket_internal.h) and how a batch leaves and arrives.
#include <cstdio>
#include <cstdlib>

#include "net/socket.h"
#include "net/socket_internal.h"

namespace vyr {

std::string NetAddress::ipString() const {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu,
                  (ip >> 8) & 0xFFu, ip & 0xFFu);
    return text;
}

std::string NetAddress::toString() const { return ipString() + ":" + std::to_string(port); }

bool splitHostPort(const std::string& text, unsigned short defaultPort, std::string& host,
                   unsigned short& port) {
    host = text;
    port = defaultPort;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        // strtol rather than atoi: same reading of the leading digits, but a
        // digit run too long for an int stays out of range instead of being
        // undefined behaviour.
        const long value = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        if (value < 1 || value > 65535) return false;
        port = static_cast<unsigned short>(value);
    }
    return !host.empty();
}

bool resolveAddress(const std::string& text, unsigned short defaultPort, NetAddress& out) {
    std::string host;
    unsigned short port = 0;
    if (!splitHostPort(text, defaultPort, host, port)) return false;
    // The lookup needs the socket library even if no socket was opened yet.
    netInit();
    uint32_t ip = 0;
    if (!sys::lookupIPv4(host, ip)) return false;
    out.ip = ip;
    out.port = port;
    return true;
}

bool UdpSocket::open(unsigned short port) {
    if (isOpen()) close();
    netInit();
    static_assert(kClosed == sys::kNoHandle);
    sock = sys::openDatagram();
    // No SO_REUSEADDR: a second server on the same port must fail here
    // instead of silently sharing the clients' datagrams.
    NetAddress any;
    any.port = port;
    if (isOpen() && !sys::bindTo(sock, any)) close();
    return isOpen();
}

void UdpSocket::close() {
    if (!isOpen()) return;
    sys::closeHandle(sock);
    sock = kClosed;
}

unsigned short UdpSocket::localPort() const { return isOpen() ? sys::boundPort(sock) : 0; }

int UdpSocket::sendTo(const NetAddress& to, const void* data, size_t len) {
    if (!isOpen()) return -1;
    ++datagramsSent;
    bytesSent += len;
    return sys::sendDatagram(sock, to, data, len);
}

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

void UdpSocket::flushSends() {
    if (sendQueue_.empty()) return;
    sendBatch();
    sendQueue_.clear();
    sendBytes_.clear();
}

void UdpSocket::sendOneByOne() {
    // A failed datagram is lost, as with sendTo, and the rest still go.
    std::vector<uint8_t> whole;
    for (const Queued& q : sendQueue_) {
        whole.assign(sendBytes_.data() + q.headAt, sendBytes_.data() + q.headAt + q.headBytes);
        if (q.tailBytes != 0) whole.insert(whole.end(), q.tail, q.tail + q.tailBytes);
        sendTo(q.to, whole.data(), whole.size());
    }
}

size_t UdpSocket::recvBatch(size_t cap) {
    recvFrom_.clear();
    recvLens_.clear();
    if (!isOpen() || cap == 0) return 0;
    if (recvCap_ != cap || recvBytes_.size() != kBatch * cap) {
        recvCap_ = cap;
        recvBytes_.assign(kBatch * cap, 0);
    }
    return receiveBatch(cap);
}

size_t UdpSocket::receiveOneByOne(size_t cap) {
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
