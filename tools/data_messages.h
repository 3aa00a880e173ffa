// The message walk of one Data datagram, shared by the load and hostile-traffic
// generators so that both read the server exactly as a game client does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyr::tools {

// Calls on(id, payload, length) for each message after the 11-byte Data
// header. A reliable message that is not the next in sequence is skipped: the
// server resends it, and acting on it twice or early would not be what a
// client does. A truncated message ends the walk. Returns whether any reliable
// message was present, so the caller knows an acknowledgement is due.
// `skipped`, when given, counts the reliable messages passed over: those
// already taken (resent ones), and those beyond the next (a loss before
// them).
struct SkippedReliable {
    uint64_t again = 0;
    uint64_t ahead = 0;
};
template <class OnMessage>
bool forEachDataMessage(const uint8_t* d, size_t n, uint16_t& lastRecvSeq, OnMessage&& on,
                        SkippedReliable* skipped = nullptr) {
    const auto rd16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); };
    bool reliableSeen = false;
    size_t pos = 11;
    while (n >= pos + 4) {
        const uint8_t id = d[pos];
        const bool reliable = (d[pos + 1] & 1) != 0;
        pos += 2;
        uint16_t seq = 0;
        if (reliable) {
            if (n - pos < 2) break;
            seq = rd16(d + pos);
            pos += 2;
        }
        if (n - pos < 2) break;
        const size_t len = rd16(d + pos);
        pos += 2;
        if (n - pos < len) break;
        const uint8_t* p = d + pos;
        pos += len;
        if (reliable) {
            reliableSeen = true;
            if (seq != static_cast<uint16_t>(lastRecvSeq + 1)) {
                if (skipped) {
                    if (static_cast<int16_t>(static_cast<uint16_t>(seq - lastRecvSeq)) <= 0) ++skipped->again;
                    else ++skipped->ahead;
                }
                continue;
            }
            lastRecvSeq = seq;
        }
        on(id, p, len);
    }
    return reliableSeen;
}

}  // namespace vyr::tools
