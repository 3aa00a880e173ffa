// Batched UdpSocket sends and receives on POSIX systems: sendmmsg and
// recvmmsg where the system has them (Linux), plain loops elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>

#include "net/socket.h"

namespace vyr {

namespace {

sockaddr_in toSockaddr(const NetAddress& a) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

}  // namespace

void UdpSocket::flushSends() {
    const size_t count = sendLens_.size();
    if (count == 0) return;
#ifdef __linux__
    if (isOpen()) {
        sockaddr_in addrs[kBatch];
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        std::memset(msgs, 0, sizeof msgs);
        for (size_t i = 0; i < count; ++i) {
            addrs[i] = toSockaddr(sendTargets_[i]);
            iov[i].iov_base = sendBytes_.data() + i * kMaxBatchDatagram;
            iov[i].iov_len = sendLens_[i];
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            bytesSent += sendLens_[i];
        }
        datagramsSent += count;
        size_t done = 0;
        while (done < count) {
            const int r = sendmmsg(static_cast<int>(sock), msgs + done, static_cast<unsigned>(count - done), 0);
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            // The call stops at the first datagram that fails (a full buffer,
            // an unreachable peer): that one is lost, as with sendTo, and the
            // rest still go.
            ++done;
        }
    }
#else
    for (size_t i = 0; i < count; ++i)
        sendTo(sendTargets_[i], sendBytes_.data() + i * kMaxBatchDatagram, sendLens_[i]);
#endif
    sendTargets_.clear();
    sendLens_.clear();
}

size_t UdpSocket::recvBatch(size_t cap) {
    recvFrom_.clear();
    recvLens_.clear();
    if (!isOpen() || cap == 0) return 0;
    if (recvCap_ != cap || recvBytes_.size() != kBatch * cap) {
        recvCap_ = cap;
        recvBytes_.assign(kBatch * cap, 0);
    }
#ifdef __linux__
    sockaddr_in addrs[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    // A batch of nothing but unusable datagrams says nothing about what
    // waits behind it, so reading goes on until something usable or nothing
    // at all came.
    for (;;) {
        std::memset(msgs, 0, sizeof msgs);
        for (size_t i = 0; i < kBatch; ++i) {
            iov[i].iov_base = recvBytes_.data() + i * cap;
            iov[i].iov_len = cap;
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(static_cast<int>(sock), msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return 0;
        size_t kept = 0;
        for (int i = 0; i < n; ++i) {
            const mmsghdr& m = msgs[i];
            // A datagram longer than `cap` must not pass as its own first
            // `cap` bytes; an empty one carries nothing.
            if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len == 0 || m.msg_len > cap) continue;
            if (m.msg_hdr.msg_namelen < sizeof(sockaddr_in) || addrs[i].sin_family != AF_INET) continue;
            if (kept != static_cast<size_t>(i))
                std::memmove(recvBytes_.data() + kept * cap, recvBytes_.data() + static_cast<size_t>(i) * cap,
                             m.msg_len);
            NetAddress from;
            from.ip = ntohl(addrs[i].sin_addr.s_addr);
            from.port = ntohs(addrs[i].sin_port);
            recvFrom_.push_back(from);
            recvLens_.push_back(m.msg_len);
            ++kept;
        }
        if (kept > 0) return kept;
    }
#else
    for (size_t i = 0; i < kBatch; ++i) {
        NetAddress from;
        const int n = recvFrom(from, recvBytes_.data() + i * cap, cap);
        if (n <= 0) break;
        recvFrom_.push_back(from);
        recvLens_.push_back(static_cast<size_t>(n));
    }
    return recvLens_.size();
#endif
}

const uint8_t* UdpSocket::received(size_t i, NetAddress& from, size_t& len) const {
    from = recvFrom_[i];
    len = recvLens_[i];
    return recvBytes_.data() + i * recvCap_;
}

}  // namespace vyr
