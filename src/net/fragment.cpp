#include "net/fragment.h"

#include <utility>

namespace vyr {

bool joinFragment(ByteReader& piece, std::vector<uint8_t>& buffer, uint8_t& message,
                  uint32_t& size, uint8_t& innerId, std::vector<uint8_t>& out) {
    const uint8_t pieceId = piece.u8();
    const uint32_t pieceTotal = piece.u32();
    // The limit bounds what one peer can make us hold: at most the limit
    // plus one chunk, since a buffer that reaches its total is emptied.
    if (!piece.ok || pieceTotal > kFragmentLimit) {
        buffer.clear();
        return false;
    }
    if (buffer.empty()) {
        message = pieceId;
        size = pieceTotal;
    } else if (pieceId != message || pieceTotal != size) {
        // A piece of some other message: neither finishes the old one nor
        // starts a new one, since its own earlier pieces are missing.
        buffer.clear();
        return false;
    }
    buffer.insert(buffer.end(), piece.current(), piece.current() + piece.remaining());
    piece.skip(piece.remaining());
    if (buffer.size() < size) return false;

    out.clear();
    std::swap(out, buffer);
    buffer.clear();
    // An overshoot means the pieces were not of one message. A joined
    // message claiming to be a piece itself is refused so that joining never
    // feeds back into the buffer it came from.
    if (out.size() != size || message == MsgId::Fragment) {
        out.clear();
        return false;
    }
    innerId = message;
    return true;
}

}  // namespace vyr
