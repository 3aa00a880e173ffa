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
// `send(unsigned char id, const ByteWriter& piece)` queues one reliable message.
template <class F>
void sendLarge(unsigned char id, const ByteWriter& payload, F&& send) {
    const size_t total = payload.size();
    if (total <= kFragmentSize) {
        send(id, payload);
        return;
    }
    for (size_t off = 0; off < total; off += kFragmentSize) {
        size_t chunk = total - off < kFragmentSize ? total - off : kFragmentSize;
        ByteWriter piece;
        piece.buf.reserve(5 + chunk);
        piece.u8(id);
        piece.u32(static_cast<uint32_t>(total));
        piece.raw(payload.data() + off, chunk);
        send(static_cast<unsigned char>(MsgId::Fragment), piece);
    }
}

// Joins one piece into the receiver's buffer. Returns true when a whole
// message is ready: its id in `innerId` and its bytes in `out` (the buffer is
// emptied). Pieces that break the rules empty the buffer and are dropped.
bool joinFragment(ByteReader& piece, std::vector<uint8_t>& buffer, uint8_t& message,
                  uint32_t& size, uint8_t& innerId, std::vector<uint8_t>& out);

}  // namespace vyr
