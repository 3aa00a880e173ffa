#pragma once
// The large-send rule and the joining of Fragment pieces (both directions).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"

namespace vyr {

inline constexpr size_t kFragmentSize = 1000;
inline constexpr uint32_t kFragmentLimit = 8388608;

// Payloads of up to 1000 bytes go whole as one reliable message `id`;
// longer ones as ceil(T/1000) Fragment pieces (id byte, u32 T, chunk).
// `piece(uint8_t id, const uint8_t* bytes, size_t n)` gets each message in
// order; the bytes are valid only during the call (one buffer is reused).
template <class F>
void forEachLargePiece(uint8_t id, const uint8_t* payload, size_t total, F&& piece) {
    if (total <= kFragmentSize) {
        piece(id, payload, total);
        return;
    }
    ByteWriter w;
    w.buf.reserve(5 + kFragmentSize);
    for (size_t off = 0; off < total; off += kFragmentSize) {
        const size_t chunk = total - off < kFragmentSize ? total - off : kFragmentSize;
        w.buf.clear();
        w.u8(id);
        w.u32(static_cast<uint32_t>(total));
        w.raw(payload + off, chunk);
        piece(static_cast<uint8_t>(MsgId::Fragment), w.data(), w.size());
    }
}

// The same rule with a fresh ByteWriter per message:
// `send(unsigned char id, const ByteWriter& piece)` queues one reliable message.
template <class F>
void sendLarge(unsigned char id, const ByteWriter& payload, F&& send) {
    const size_t total = payload.size();
    if (total <= kFragmentSize) {
        send(id, payload);
        return;
    }
    forEachLargePiece(id, payload.data(), total, [&](uint8_t pieceId, const uint8_t* bytes, size_t n) {
        ByteWriter piece;
        piece.raw(bytes, n);
        send(static_cast<unsigned char>(pieceId), piece);
    });
}

// Joins one piece into the receiver's buffer. Returns true when a whole
// message is ready: its id in `innerId` and its bytes in `out` (the buffer is
// emptied). Pieces that break the rules empty the buffer and are dropped.
bool joinFragment(ByteReader& piece, std::vector<uint8_t>& buffer, uint8_t& message,
                  uint32_t& size, uint8_t& innerId, std::vector<uint8_t>& out);

}  // namespace vyr
