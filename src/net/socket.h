#pragma once
// IPv4 endpoints and the one non-blocking UDP socket. No system header here:
// socket.cpp holds what every platform shares, socket_posix.cpp and
// socket_win32.cpp the rest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr {

// Both fields in host byte order: a.b.c.d is a<<24 | b<<16 | c<<8 | d.
struct NetAddress {
    uint32_t ip = 0;
    uint16_t port = 0;

    std::string ipString() const;
    std::string toString() const;
    bool operator==(const NetAddress& o) const { return ip == o.ip && port == o.port; }
    bool operator!=(const NetAddress& o) const { return !(*this == o); }
};

// One number per endpoint: ip << 16 | port.
inline uint64_t addressKey(const NetAddress& a) {
    return (static_cast<uint64_t>(a.ip) << 16) | a.port;
}

// Starts the socket library once per process (Winsock 2.2; nothing on POSIX).
bool netInit();
// "host", "host:port"; splits at the last ':'; the port must be 1..65535.
bool resolveAddress(const std::string& text, unsigned short defaultPort, NetAddress& out);
// The text half of resolveAddress: splits at the last ':' and reads the port
// the way atoi does (leading digits; none gives 0). False for a port outside
// 1..65535 or an empty host; `host` and `port` are then unspecified.
bool splitHostPort(const std::string& text, unsigned short defaultPort, std::string& host,
                   unsigned short& port);

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket() { close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Non-blocking, 1 MiB buffers, bound to all addresses on `port` (0 picks
    // a free one). No address reuse: a port in use fails.
    bool open(unsigned short port);
    void close();
    bool isOpen() const { return sock != kClosed; }
    // The port actually bound (useful after open(0)); 0 when closed.
    unsigned short localPort() const;
    // The platform's handle, for the main loop's wait (net/wait.h); -1 when
    // closed.
    int64_t nativeHandle() const { return sock; }

    // Every datagram handed to the system (sendTo and batches alike), for
    // monitoring; failed sends count too, as they count as loss.
    uint64_t datagramsSent = 0;
    uint64_t bytesSent = 0;

    // Platform result; -1 when closed. Callers treat errors as loss.
    int sendTo(const NetAddress& to, const void* data, size_t len);
    // Bytes received (> 0), or 0 for nothing, an error, an empty datagram or
    // a datagram longer than `cap`.
    int recvFrom(NetAddress& from, void* buf, size_t cap);

    // Batched sending: datagrams queued here leave in the order queued, at
    // the latest on flushSends(), several per system call where the platform
    // has such a call (elsewhere each goes at once through sendTo). Each one
    // is sent exactly as sendTo would send it; errors count as loss. The
    // bytes are copied; `len` above kMaxBatchDatagram goes through sendTo.
    static constexpr size_t kMaxBatchDatagram = 2048;
    static constexpr size_t kBatch = 64;
    void queueSendTo(const NetAddress& to, const void* data, size_t len);
    // The same for a datagram of two parts, `head` then `tail`. The head is
    // copied; the tail is not, and must stay unchanged until flushSends()
    // returns: that is how large payloads leave without a copy. Where the
    // system can, consecutive datagrams to one address leave as one
    // segmented send (UDP generic segmentation offload on Linux).
    void queueSendParts(const NetAddress& to, const void* head, size_t headBytes, const void* tail,
                        size_t tailBytes);
    void flushSends();
    // Room for building one datagram (kMaxBatchDatagram bytes) before it is
    // queued, lent to every sender in turn: one buffer that stays in the
    // cache. Its bytes are the caller's until it queues them.
    uint8_t* scratch() {
        if (scratch_.size() != kMaxBatchDatagram) scratch_.resize(kMaxBatchDatagram);
        return scratch_.data();
    }

    // Batched receiving: reads up to kBatch waiting datagrams in one go and
    // returns how many; 0 when nothing is waiting. Datagram i is then at
    // received(i) until the next call. Datagrams longer than `cap` bytes
    // are consumed and left out, like recvFrom does with them.
    size_t recvBatch(size_t cap);
    const uint8_t* received(size_t i, NetAddress& from, size_t& len) const;

private:
    // The platform's part of flushSends and recvBatch: handing the queue to
    // the system, and reading into the storage recvBatch sized for `cap`.
    void sendBatch();
    size_t receiveBatch(size_t cap);
    // The same where the platform has no batching call: each datagram on
    // its own, through sendTo and recvFrom.
    void sendOneByOne();
    size_t receiveOneByOne(size_t cap);

    static constexpr int64_t kClosed = -1;
    int64_t sock = kClosed;
    // Batch storage, kept between calls so that batching allocates nothing.
    // Queued datagram i is sendBytes_[heads[i] ..] then its tail.
    struct Queued {
        NetAddress to;
        size_t headAt = 0;
        size_t headBytes = 0;
        const uint8_t* tail = nullptr;
        size_t tailBytes = 0;
        size_t bytes() const { return headBytes + tailBytes; }
    };
    // At most this many datagrams, and this many copied bytes, wait.
    static constexpr size_t kSendQueue = 512;
    static constexpr size_t kSendQueueBytes = 262144;
    std::vector<uint8_t> sendBytes_;
    std::vector<Queued> sendQueue_;
    // Linux: whether segmented sends work here; cleared for good when the
    // kernel refuses one.
    bool segmentation_ = true;
    std::vector<uint8_t> recvBytes_;
    std::vector<uint8_t> scratch_;
    std::vector<NetAddress> recvFrom_;
    std::vector<size_t> recvLens_;
    size_t recvCap_ = 0;
};

}  // namespace vyr
