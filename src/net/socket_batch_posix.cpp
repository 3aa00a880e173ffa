// Batched UdpSocket sends and receives on POSIX systems: sendmmsg and
// recvmmsg where the system has them (Linux), with runs of datagrams to one
// address handed to the kernel as one segmented send (UDP_SEGMENT), and
// plain loops elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

#ifdef __linux__
// Room for one UDP_SEGMENT control message.
struct SegmentControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
};

// The kernel's limits for one segmented send: segments per send, and bytes
// under the 64 KiB of one IP packet with room for the headers.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 60000;
// What sendmmsg takes in one call.
constexpr size_t kMaxMessagesPerCall = 1024;
#endif

}  // namespace

void UdpSocket::flushSends() {
    const size_t count = sendQueue_.size();
    if (count == 0) return;
#ifdef __linux__
    if (isOpen()) {
        // Kept between calls so that a flush allocates nothing.
        static thread_local std::vector<mmsghdr> msgs;
        static thread_local std::vector<iovec> iov;
        static thread_local std::vector<sockaddr_in> addrs;
        static thread_local std::vector<SegmentControl> controls;
        static thread_local std::vector<size_t> firsts;  // queued index of each message's first datagram
        static thread_local std::vector<size_t> sizes;   // datagrams in each message
        datagramsSent += count;
        for (const Queued& q : sendQueue_) bytesSent += q.bytes();
        size_t next = 0;
        while (next < count) {
            // One call's worth of messages. A message is one datagram, or a
            // run of datagrams to one address that the kernel cuts apart
            // again: all of one size but the last, which may be shorter.
            msgs.clear();
            iov.clear();
            addrs.clear();
            controls.clear();
            firsts.clear();
            sizes.clear();
            iov.reserve(2 * count);
            msgs.reserve(std::min(count, kMaxMessagesPerCall));
            addrs.reserve(std::min(count, kMaxMessagesPerCall));
            controls.reserve(std::min(count, kMaxMessagesPerCall));
            size_t at = next;
            while (at < count && msgs.size() < kMaxMessagesPerCall) {
                const Queued& first = sendQueue_[at];
                const size_t segment = first.bytes();
                size_t run = 1, total = segment;
                while (segmentation_ && at + run < count && run < kMaxSegments) {
                    const Queued& q = sendQueue_[at + run];
                    if (q.to != first.to || q.bytes() > segment || q.bytes() == 0 ||
                        total + q.bytes() > kMaxSegmentedBytes)
                        break;
                    total += q.bytes();
                    ++run;
                    if (q.bytes() < segment) break;  // a shorter one closes the run
                }
                const size_t iovFirst = iov.size();
                for (size_t k = at; k < at + run; ++k) {
                    const Queued& q = sendQueue_[k];
                    if (q.headBytes != 0) iov.push_back(iovec{sendBytes_.data() + q.headAt, q.headBytes});
                    if (q.tailBytes != 0) iov.push_back(iovec{const_cast<uint8_t*>(q.tail), q.tailBytes});
                }
                addrs.push_back(toSockaddr(first.to));
                mmsghdr m;
                std::memset(&m, 0, sizeof m);
                m.msg_hdr.msg_name = &addrs.back();
                m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
                m.msg_hdr.msg_iov = iov.data() + iovFirst;
                m.msg_hdr.msg_iovlen = iov.size() - iovFirst;
                controls.emplace_back();
                if (run > 1) {
                    SegmentControl& c = controls.back();
                    std::memset(&c, 0, sizeof c);
                    m.msg_hdr.msg_control = c.bytes;
                    m.msg_hdr.msg_controllen = sizeof c.bytes;
                    cmsghdr* h = CMSG_FIRSTHDR(&m.msg_hdr);
                    h->cmsg_level = SOL_UDP;
                    h->cmsg_type = UDP_SEGMENT;
                    h->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const auto size16 = static_cast<uint16_t>(segment);
                    std::memcpy(CMSG_DATA(h), &size16, sizeof size16);
                }
                msgs.push_back(m);
                firsts.push_back(at);
                sizes.push_back(run);
                at += run;
            }
            size_t done = 0;
            next = at;
            while (done < msgs.size()) {
                const int r = sendmmsg(static_cast<int>(sock), msgs.data() + done,
                                       static_cast<unsigned>(msgs.size() - done), 0);
                if (r > 0) {
                    done += static_cast<size_t>(r);
                    continue;
                }
                if (sizes[done] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ||
                                        errno == EOPNOTSUPP)) {
                    // This kernel or route cannot cut datagrams apart: from
                    // here on every datagram goes on its own, this run too.
                    segmentation_ = false;
                    next = firsts[done];
                    break;
                }
                // The call stops at the first message that fails (a full
                // buffer, an unreachable peer): it is lost, as with sendTo,
                // and the rest still go.
                ++done;
            }
        }
    }
#else
    std::vector<uint8_t> whole;
    for (const Queued& q : sendQueue_) {
        whole.assign(sendBytes_.data() + q.headAt, sendBytes_.data() + q.headAt + q.headBytes);
        if (q.tailBytes != 0) whole.insert(whole.end(), q.tail, q.tail + q.tailBytes);
        sendTo(q.to, whole.data(), whole.size());
    }
#endif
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
