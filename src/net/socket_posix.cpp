// UdpSocket and name resolution on POSIX systems. Batches leave through
// sendmmsg and arrive through recvmmsg where the system has them (Linux),
// with runs of datagrams to one address handed to the kernel as one
// segmented send (UDP_SEGMENT); elsewhere each datagram goes on its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "net/socket.h"
#include "net/socket_internal.h"

namespace vyr {

namespace {

int fd(int64_t handle) { return static_cast<int>(handle); }

sockaddr_in toSockaddr(const NetAddress& a) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

NetAddress fromSockaddr(const sockaddr_in& sa) {
    NetAddress a;
    a.ip = ntohl(sa.sin_addr.s_addr);
    a.port = ntohs(sa.sin_port);
    return a;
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

bool netInit() { return true; }

namespace sys {

int64_t openDatagram() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) return kNoHandle;
    // Options are best effort: a socket without them still works, only worse.
    const int fl = fcntl(s, F_GETFL, 0);
    if (fl >= 0) fcntl(s, F_SETFL, fl | O_NONBLOCK);
    const int bufferBytes = 1048576;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    return s;
}

void closeHandle(int64_t handle) { ::close(fd(handle)); }

bool bindTo(int64_t handle, const NetAddress& local) {
    const sockaddr_in sa = toSockaddr(local);
    return ::bind(fd(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

unsigned short boundPort(int64_t handle) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    if (getsockname(fd(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool lookupIPv4(const std::string& host, uint32_t& ip) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        if (list) freeaddrinfo(list);
        return false;
    }
    bool found = false;
    if (list->ai_family == AF_INET && list->ai_addr &&
        list->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sa;
        std::memcpy(&sa, list->ai_addr, sizeof sa);
        ip = ntohl(sa.sin_addr.s_addr);
        found = true;
    }
    freeaddrinfo(list);
    return found;
}

int sendDatagram(int64_t handle, const NetAddress& to, const void* data, size_t len) {
    const sockaddr_in sa = toSockaddr(to);
    const ssize_t r = ::sendto(fd(handle), data, len, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return static_cast<int>(r);
}

}  // namespace sys

int UdpSocket::recvFrom(NetAddress& from, void* buf, size_t cap) {
    if (!isOpen()) return 0;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    iovec iov;
    iov.iov_base = buf;
    iov.iov_len = cap;
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A datagram longer than `cap` must not pass as its own first `cap`
    // bytes. It is consumed either way; on Linux MSG_TRUNC makes the call
    // report the real length, elsewhere the returned flag tells.
    int flags = 0;
#ifdef __linux__
    flags |= MSG_TRUNC;
#endif
    const ssize_t r = ::recvmsg(fd(sock), &msg, flags);
    if (r <= 0) return 0;
    if (static_cast<size_t>(r) > cap || (msg.msg_flags & MSG_TRUNC) != 0) return 0;
    if (r > INT_MAX) return 0;
    from = fromSockaddr(sa);
    return static_cast<int>(r);
}

#ifdef __linux__

void UdpSocket::sendBatch() {
    if (!isOpen()) return;
    const size_t count = sendQueue_.size();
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
            const int r = sendmmsg(fd(sock), msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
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

size_t UdpSocket::receiveBatch(size_t cap) {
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
        const int n = recvmmsg(fd(sock), msgs, kBatch, MSG_DONTWAIT, nullptr);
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
            recvFrom_.push_back(fromSockaddr(addrs[i]));
            recvLens_.push_back(m.msg_len);
            ++kept;
        }
        if (kept > 0) return kept;
    }
}

#else

void UdpSocket::sendBatch() { sendOneByOne(); }

size_t UdpSocket::receiveBatch(size_t cap) { return receiveOneByOne(cap); }

#endif

}  // namespace vyr
