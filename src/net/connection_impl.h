#pragma once
// Template bodies of Connection (hot path, kept inline).
#include <algorithm>
#include <cstring>

#include "net/connection.h"

namespace vyr {

template <class Emit>
void Connection::flushTo(Emit&& emit, double now) {
    flushParts(
        [&](const uint8_t* head, size_t headBytes, const uint8_t* tail, size_t tailBytes) {
            // Whole datagrams for the caller: the tail joins the head here.
            if (tailBytes != 0) {
                std::memcpy(packet_ + headBytes, tail, tailBytes);
                headBytes += tailBytes;
            }
            emit(head, headBytes);
        },
        now);
}

template <class EmitParts>
void Connection::flushParts(EmitParts&& emitParts, double now, uint8_t* room) {
    if (!room) {
        if (ownPacket_.size() != kMaxDatagram) ownPacket_.resize(kMaxDatagram);
        room = ownPacket_.data();
    }
    packet_ = room;
    auto emitPacket = [&] {
        emitParts(static_cast<const uint8_t*>(packet_), packetLen_, tail_, tailBytes_);
        tail_ = nullptr;
        tailBytes_ = 0;
        lastSendTime = now;
    };
    constexpr size_t kReliableRecordHead = 6;
    constexpr size_t kUnreliableRecordHead = 4;

    if (awaitingProof) {
        // Nothing goes to an address that has not shown it receives there;
        // unreliable messages would be stale by then anyway.
        recycleUnreliable();
        ackPending = false;
        return;
    }
    if (reliableQueue.empty()) stallSince = -1.0;
    else if (stallSince < 0.0) stallSince = now;

    // Nothing queued, nothing to acknowledge, no keep-alive due: the common
    // case of a quiet player costs no packet building. The packet number
    // that a built-and-dropped packet would have used is still spent, so
    // the numbers on the wire stay what they were.
    if (reliableQueue.empty() && unreliableQueue.empty() && !ackPending && !(now - lastSendTime > kKeepAlive)) {
        ++packetSeq;
        return;
    }

    startPacket();
    bool wroteReliable = false;
    if (stallSince >= 0.0 && now - stallSince > kBackoffAfter) {
        // Backing off: only the oldest message, ever more rarely.
        RelMsg& m = reliableQueue.front();
        if (now >= backoffNext) {
            putRecord(m.id, true, m.seq, m.data.data(), m.data.size());
            if (m.lastSent > kNeverSent) ++resends;
            m.lastSent = now;
            wroteReliable = true;
            backoffInterval = backoffInterval <= 0.0 ? 2 * kResendInterval : backoffInterval * 2;
            if (backoffInterval > kBackoffMax) backoffInterval = kBackoffMax;
            backoffNext = now + backoffInterval;
        }
    } else {
        // A peer whose acknowledgements take longer than the resend
        // interval (a client, or a machine, that has fallen behind) would
        // get its whole window again on every resend: copies it has to read
        // and throw away, which only puts it further behind. The wait is
        // stretched to twice the round trip then; on a quick line it stays
        // kResendInterval.
        const double resendAfter = std::max(kResendInterval, 2.0 * rttSeconds);
        size_t looked = 0;
        size_t windowBytes = 0;
        for (RelMsg& m : reliableQueue) {
            // Only the oldest messages may be in flight; the rest wait for acks.
            if (looked++ == kSendWindow) break;
            windowBytes += m.data.size();
            if (!peerHasAcked && looked > 1 && windowBytes > kInitialWindowBytes) break;
            if (now - m.lastSent < resendAfter) continue;
            if (packetBytes() + m.data.size() + kReliableRecordHead > kMaxDatagram) {
                emitPacket();
                startPacket();
            }
            putRecord(m.id, true, m.seq, m.data.data(), m.data.size());
            if (m.lastSent > kNeverSent) ++resends;
            m.lastSent = now;
            wroteReliable = true;
        }
    }

    if (!unreliableQueue.empty()) {
        for (const UnrelMsg& m : unreliableQueue) {
            if (packetBytes() + m.data.size() + kUnreliableRecordHead > kMaxDatagram) {
                emitPacket();
                startPacket();
            }
            putRecord(m.id, false, 0, m.data.data(), m.data.size());
        }
        recycleUnreliable();
        emitPacket();
    } else if (wroteReliable || ackPending || now - lastSendTime > kKeepAlive) {
        // Header-only packets still matter: they carry the acknowledgement
        // and keep the peer's silence time-out from firing.
        emitPacket();
    }
    ackPending = false;
}

template <class Deliver>
bool Connection::receive(const uint8_t* data, size_t n, double now, Deliver&& deliver) {
    ByteReader r(data, n, kHeaderSize);
    const uint32_t packetToken = r.u32();
    if (!r.ok) return false;
    if (r.remaining() < 4) return false;
    r.skip(2);  // the peer's packet sequence carries nothing we act on
    const uint16_t ack = r.u16();
    // Nothing may change before the token matched: a forged packet from a
    // spoofed address must not even refresh the silence timer.
    if (packetToken != token) return false;

    lastRecvTime = now;
    awaitingProof = false;

    // Cumulative acknowledgement in 16-bit wrap-around order.
    double newestSent = kNeverSent;
    bool progress = false;
    while (!reliableQueue.empty() &&
           static_cast<int16_t>(static_cast<uint16_t>(ack - reliableQueue.front().seq)) >= 0) {
        reliableBytes -= reliableQueue.front().data.size();
        newestSent = std::max(newestSent, reliableQueue.front().lastSent);
        reliableQueue.pop_front();
        progress = true;
    }
    if (progress) {
        peerHasAcked = true;
        stallSince = reliableQueue.empty() ? -1.0 : now;
        backoffInterval = 0.0;
        backoffNext = 0.0;
    }
    if (newestSent > kNeverSent && now >= newestSent) {
        const double sample = now - newestSent;
        rttSeconds = rttSeconds == 0.0 ? sample : rttSeconds * 0.875 + sample * 0.125;
    }

    while (r.remaining() >= 4) {
        const uint8_t id = r.u8();
        const uint8_t flags = r.u8();
        const bool reliable = (flags & 1) != 0;
        uint16_t seq = 0;
        if (reliable) {
            if (r.remaining() < 2) break;
            seq = r.u16();
        }
        if (r.remaining() < 2) break;
        const size_t payloadBytes = r.u16();
        if (r.remaining() < payloadBytes) break;
        ByteReader payload(r.current(), payloadBytes);
        r.skip(payloadBytes);

        if (reliable) {
            ackPending = true;
            // No reordering buffer: only the next expected message is taken,
            // the peer's resend fills any gap.
            if (seq != static_cast<uint16_t>(lastRecvSeq + 1)) continue;
            lastRecvSeq = seq;
        }
        deliver(id, payload);
        if (closed_) return true;
    }
    return true;
}

}  // namespace vyr
