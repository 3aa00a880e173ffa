#pragma once
// The server's end of one player's message channel over UDP: reliable
// messages are numbered, resent every 0.2 s (longer on a slow line) until
// acknowledged and accepted only in order; unreliable ones go once. Knows
// nothing of the Server.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "net/bytes.h"
#include "net/payload.h"
#include "net/protocol.h"
#include "net/socket.h"

namespace vyr {

class Connection {
public:
    // lastSent of a message that has not left yet.
    static constexpr double kNeverSent = -1000.0;
    struct RelMsg {
        uint16_t seq = 0;
        uint8_t id = 0;
        Payload data;  // owned, or a slice shared with other connections
        double lastSent = kNeverSent;
    };
    struct UnrelMsg {
        uint8_t id = 0;
        Payload data;  // owned, or a slice of a buffer the sender reuses each tick
    };

    static constexpr size_t kMaxMessage = 1168;
    static constexpr size_t kMaxDatagram = 1200;
    static constexpr size_t kDataHeaderSize = 11;
    static constexpr double kResendInterval = 0.2;
    static constexpr double kKeepAlive = 0.25;
    static constexpr size_t kSendWindow = 96;
    // A peer that has let reliable messages sit unacknowledged this long gets
    // only the oldest one again, at a doubling interval up to kBackoffMax,
    // instead of the whole window every kResendInterval: a peer that never
    // acknowledges (or a spoofed address that cannot) draws little.
    static constexpr double kBackoffAfter = 1.0;
    static constexpr double kBackoffMax = 2.0;
    // Until the peer has acknowledged something, only the oldest messages
    // up to this many payload bytes are in flight: an address that merely
    // said hello (perhaps a forged one) draws little before it answers.
    static constexpr size_t kInitialWindowBytes = 8192;
    // Payloads from this size on leave by reference (flushParts) instead of
    // being copied into the packet: resource pieces, full snapshots.
    static constexpr size_t kGatherPayload = 256;

    NetAddress address;
    uint32_t token = 0;
    double lastRecvTime = 0.0;
    double lastSendTime = 0.0;
    std::deque<RelMsg> reliableQueue;
    std::vector<UnrelMsg> unreliableQueue;
    uint16_t nextSendSeq = 1;
    uint16_t lastRecvSeq = 0;
    uint16_t packetSeq = 0;
    bool ackPending = false;
    // Set by holdUntilProven: nothing at all is sent until a Data packet with
    // the right token arrives from `address`, which proves that the peer
    // receives there (the session was not opened from a spoofed address).
    bool awaitingProof = false;
    // Since when reliable messages have been outstanding without one being
    // acknowledged; -1 when none are outstanding.
    double stallSince = -1.0;
    double backoffInterval = 0.0;  // 0: not backing off
    double backoffNext = 0.0;
    size_t reliableBytes = 0;      // payload bytes in reliableQueue
    bool peerHasAcked = false;     // an acknowledgement has removed a message
    // Reliable messages sent again since the owner last took this count.
    uint64_t resends = 0;
    // Smoothed round trip: from a reliable message's last sending to the
    // acknowledgement that releases it. 0 until the first one.
    double rttSeconds = 0.0;

    void reset(const NetAddress& addr, unsigned int token, double now);
    void holdUntilProven() { awaitingProof = true; }
    // True when reliable messages have waited longer than `limit` seconds
    // without any acknowledgement.
    bool stalledFor(double now, double limit) const { return stallSince >= 0.0 && now - stallSince > limit; }
    // Copies the payload. A payload over 1168 bytes is not queued and the
    // result is false; the server's queueing call (server/outgoing.h) cuts
    // reliable messages into pieces first and logs what it cannot send.
    bool send(unsigned char id, const ByteWriter& payload, bool reliable);
    bool send(unsigned char id, const uint8_t* data, size_t n, bool reliable);
    // Queues one reliable message whose payload is `length` bytes of the
    // immutable `buffer` from `offset` on, shared instead of copied. Same
    // size rule, result and bytes on the wire as send().
    bool sendShared(unsigned char id, std::shared_ptr<const std::vector<uint8_t>> buffer, size_t offset,
                    size_t length);
    // The same for an unreliable message: the snapshots of a tick are
    // written once into a few large buffers and queued as slices of them.
    // The queue lets go of the slice when it flushes, so the owner keeps the
    // buffer, unchanged, until the socket has sent the flushed datagrams.
    bool sendSharedUnreliable(unsigned char id, std::shared_ptr<const std::vector<uint8_t>> buffer,
                              size_t offset, size_t length);
    // Builds this tick's packets and queues them on the socket
    // (UdpSocket::queueSendTo); the caller sends them with flushSends(),
    // which lets one tick's flushes of all players share system calls.
    void flushQueued(UdpSocket& socket, double now);
    // Same, handing each finished datagram to `emit(const uint8_t*, size_t)`
    // (what tests and in-memory pumps use).
    template <class Emit>
    void flushTo(Emit&& emit, double now);
    // Same, handing each datagram over in two parts, `emitParts(head,
    // headBytes, tail, tailBytes)`: the datagram is the head followed by the
    // tail (tailBytes may be 0). A large payload at the end of a datagram is
    // its tail, not copied: it points into the queued message, so it stays
    // valid only until the next receive() or send on this connection.
    // The packets are built in `room` (kMaxDatagram bytes, lent for the
    // call) when given, else in a buffer of the connection's own.
    template <class EmitParts>
    void flushParts(EmitParts&& emitParts, double now, uint8_t* room = nullptr);

    // The receive step for one whole Data datagram (header included, already
    // checked by the caller) that came from `address`. Checks the token,
    // applies the acknowledgement and calls deliver(uint8_t id, ByteReader&
    // payload) for each deliverable record, until the records end or the
    // connection is closed (a handler closed it: the rest of the packet is
    // discarded). Returns false when the packet was not accepted (too short
    // or wrong token: nothing changed).
    template <class Deliver>
    bool receive(const uint8_t* data, size_t n, double now, Deliver&& deliver);

    // Ends the channel for good: receive delivers nothing more. The owner
    // closes it when the player is removed and frees it later at a safe
    // point, so a handler still running for that player never holds a
    // dangling one.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

private:
    // Whether `length` bytes of `buffer` from `offset` on exist and make a
    // message of at most kMaxMessage bytes.
    static bool sliceFits(const std::vector<uint8_t>* buffer, size_t offset, size_t length);
    // Begins a new Data packet at `packet_` (takes the next packetSeq).
    void startPacket();
    void putU8(uint8_t v) { packet_[packetLen_++] = v; }
    void putU16(uint16_t v) {
        packet_[packetLen_++] = static_cast<uint8_t>(v);
        packet_[packetLen_++] = static_cast<uint8_t>(v >> 8);
    }
    // Appends one record; the caller has checked that it fits.
    void putRecord(uint8_t id, bool reliable, uint16_t seq, const uint8_t* payload, size_t payloadBytes);
    // Empties unreliableQueue once its messages are in packets. A tail that
    // flushParts handed out may point into an owned payload until the
    // socket's flush, so those are kept until the next flush; slices let go
    // of their buffer at once (see sendSharedUnreliable).
    void recycleUnreliable();

    // Bytes of the packet being built, its tail included.
    size_t packetBytes() const { return packetLen_ + tailBytes_; }

    // Where the packet being built lies during a flush: room that the
    // caller lent, or ownPacket_. The socket lends one buffer to every
    // connection, which stays in the cache; a thousand buffers of their own
    // were a cache miss per line written.
    uint8_t* packet_ = nullptr;
    std::vector<uint8_t> ownPacket_;  // kMaxDatagram bytes once used
    size_t packetLen_ = 0;            // bytes at `packet_` in use
    // The payload of the packet's last record when it is large enough to be
    // worth gathering instead of copying; it follows packet_'s bytes on the
    // wire. Copied in after all when another record comes after it.
    const uint8_t* tail_ = nullptr;
    size_t tailBytes_ = 0;
    bool closed_ = false;
    std::vector<UnrelMsg> flushedUnreliable_;  // owned payloads of the last flush
};

}  // namespace vyr

#include "net/connection_impl.h"
