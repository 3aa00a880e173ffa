/*
 * Queues outgoing messages and writes them into datagrams; the loop that packs them and the
 * receive step are templates in connection_impl.h. Sending only appends to the reliable or the
 * unreliable queue, and nothing leaves before a flush walks both. During that walk startPacket
 * writes the header and putRecord appends one message at a time, both through packet_, which
 * flushParts has to set first. A reliable message stays queued after it was sent, until an
 * acknowledgement or a reset removes it.
 */
#include "net/connection.h"

#include <cstring>

namespace vyr {

static_assert(Connection::kMaxDatagram <= UdpSocket::kMaxBatchDatagram, "a packet fits the socket's room");

void Connection::reset(const NetAddress& addr, unsigned int tok, double now) {
    address = addr;
    token = tok;
    lastRecvTime = lastSendTime = now;
    reliableQueue.clear();
    unreliableQueue.clear();
    // The receive step takes just lastRecvSeq + 1, so numbering from 1 here matches a peer that
    // has received nothing and stands at 0.
    nextSendSeq = 1;
    lastRecvSeq = 0;
    packetSeq = 0;
    ackPending = false;
    awaitingProof = false;
    stallSince = -1.0;
    backoffInterval = 0.0;
    backoffNext = 0.0;
    reliableBytes = 0;
    peerHasAcked = false;
    closed_ = false;
    resends = 0;
    rttSeconds = 0.0;
}

bool Connection::send(unsigned char id, const ByteWriter& payload, bool reliable) {
    return send(id, payload.data(), payload.size(), reliable);
}

bool Connection::send(unsigned char id, const uint8_t* data, size_t n, bool reliable) {
    if (n > kMaxMessage) return false;
    if (reliable) {
        RelMsg m;
        m.seq = nextSendSeq++;
        m.id = id;
        m.data.assign(data, data + n);
        m.lastSent = kNeverSent;
        reliableBytes += n;
        reliableQueue.push_back(std::move(m));
    } else {
        UnrelMsg& m = unreliableQueue.emplace_back();
        m.id = id;
        m.data.assign(data, data + n);
    }
    return true;
}

bool Connection::sliceFits(const std::vector<uint8_t>* buffer, size_t offset, size_t length) {
    // The offset is tested before the subtraction, so the unsigned difference cannot wrap. With
    // 100 bytes and offset 90, a length of 10 passes and 11 fails.
    return length <= kMaxMessage && buffer && offset <= buffer->size() && buffer->size() - offset >= length;
}

void Connection::recycleUnreliable() {
    flushedUnreliable_.clear();
    for (UnrelMsg& m : unreliableQueue)
        if (!m.data.isShared()) flushedUnreliable_.push_back(std::move(m));
    unreliableQueue.clear();
}

bool Connection::sendSharedUnreliable(unsigned char id, std::shared_ptr<const std::vector<uint8_t>> buffer,
                                      size_t offset, size_t length) {
    if (!sliceFits(buffer.get(), offset, length)) return false;
    UnrelMsg& m = unreliableQueue.emplace_back();
    m.id = id;
    m.data.share(std::move(buffer), offset, length);
    return true;
}

bool Connection::sendShared(unsigned char id, std::shared_ptr<const std::vector<uint8_t>> buffer,
                            size_t offset, size_t length) {
    if (!sliceFits(buffer.get(), offset, length)) return false;
    RelMsg m;
    m.seq = nextSendSeq++;
    m.id = id;
    m.data.share(std::move(buffer), offset, length);
    m.lastSent = kNeverSent;
    reliableBytes += length;
    reliableQueue.push_back(std::move(m));
    return true;
}

void Connection::flushQueued(UdpSocket& socket, double now) {
    // The queued messages are not touched before the socket's flush, so a
    // large payload can leave straight from them.
    flushParts(
        [&](const uint8_t* head, size_t headBytes, const uint8_t* tail, size_t tailBytes) {
            socket.queueSendParts(address, head, headBytes, tail, tailBytes);
        },
        now, socket.scratch());
}

void Connection::startPacket() {
    packetLen_ = 0;
    tail_ = nullptr;
    tailBytes_ = 0;
    putU8(kMagic0);
    putU8(kMagic1);
    putU8(static_cast<uint8_t>(PacketKind::Data));
    // Low half first, so the token lies in the packet as four little-endian bytes. The header
    // comes to 3 + 4 + 2 + 2 = 11 bytes, which is kDataHeaderSize.
    putU16(static_cast<uint16_t>(token));
    putU16(static_cast<uint16_t>(token >> 16));
    putU16(packetSeq++);
    putU16(lastRecvSeq);
}

void Connection::putRecord(uint8_t id, bool reliable, uint16_t seq, const uint8_t* payload,
                           size_t payloadBytes) {
    // A tail is only ever the last bytes: a record after it brings it in.
    if (tailBytes_ != 0) {
        std::memcpy(packet_ + packetLen_, tail_, tailBytes_);
        packetLen_ += tailBytes_;
        tail_ = nullptr;
        tailBytes_ = 0;
    }
    putU8(id);
    putU8(reliable ? 1 : 0);
    if (reliable) putU16(seq);
    putU16(static_cast<uint16_t>(payloadBytes));
    // A payload of 255 bytes is copied, one of 256 is merely pointed at, so the caller must leave
    // it in place until the packet has been emitted. Its length field is already written either
    // way.
    if (payloadBytes >= kGatherPayload) {
        tail_ = payload;
        tailBytes_ = payloadBytes;
    } else if (payloadBytes != 0) {
        std::memcpy(packet_ + packetLen_, payload, payloadBytes);
        packetLen_ += payloadBytes;
    }
}

}  // namespace vyr
