/*
 * Turns query datagrams into A2sRequest values and builds the replies in a ByteWriter. a2sParse
 * tells which query came and whether it carries a challenge; a value from A2sChallenges::make goes
 * out through a2sWriteChallenge, and its echo is tested by check before a full answer is due. Both
 * recompute the value from the key, address and time, so setKey comes before either, and changing
 * the key later invalidates challenges already sent.
 */
#include "net/a2s.h"

#include <algorithm>
#include <cstring>

namespace vyr {

namespace {

constexpr uint8_t kInfoRequest = 0x54;     // 'T'
constexpr uint8_t kPlayersRequest = 0x55;  // 'U'
constexpr uint8_t kRulesRequest = 0x56;    // 'V'
constexpr uint8_t kChallengeReply = 0x41;  // 'A'
constexpr uint8_t kInfoReply = 0x49;       // 'I'
constexpr uint8_t kPlayersReply = 0x44;    // 'D'
constexpr uint8_t kRulesReply = 0x45;      // 'E'
constexpr uint8_t kInfoProtocol = 17;
constexpr uint8_t kExtraPort = 0x80;
constexpr char kInfoPayload[] = "Source Engine Query";  // sent with its zero byte
constexpr uint32_t kNoChallenge = 0xFFFFFFFFu;
// Long texts are cut so that an info answer always fits one datagram.
constexpr size_t kMaxInfoText = 256;

void prefix(ByteWriter& w) { w.u32(0xFFFFFFFFu); }

uint32_t readU32(const uint8_t* p) {
    // Each byte is widened before its shift: a plain uint8_t promotes to signed int, where 0xFF <<
    // 24 does not fit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A zero-terminated string: the text up to `limit` bytes without its zero
// bytes (they would end it early on the reader's side).
void cstr(ByteWriter& w, const std::string& s, size_t limit = std::string::npos) {
    size_t n = 0;
    for (char c : s) {
        // The limit counts bytes written, so skipped zero bytes do not use it up.
        if (n == limit) break;
        if (c == '\0') continue;
        w.u8(static_cast<uint8_t>(c));
        ++n;
    }
    w.u8(0);
}

// Must agree with what cstr writes without a limit, since the size checks below rely on it: the
// three bytes 'a', 0, 'b' give 3 - 1 + 1 = 3, two letters and the terminator.
size_t cstrBytes(const std::string& s) { return s.size() - std::count(s.begin(), s.end(), '\0') + 1; }

// Saturates instead of wrapping: 300 players are reported as 255, not 44.
uint8_t clampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// b must stay within 1 to 63; with 0 the right shift would be by 64, which is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of exactly 16 bytes (two words), the keyed hash that makes
// challenges unguessable without storing them.
uint64_t sipHash16(uint64_t k0, uint64_t k1, uint64_t m0, uint64_t m1) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    uint64_t v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    // The third word is SipHash's closing block: the message length, 16, in the top byte, with no
    // leftover bytes below it.
    for (uint64_t m : {m0, m1, uint64_t{16} << 56}) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

bool a2sPrefixed(const uint8_t* data, size_t n) { return n >= 4 && readU32(data) == 0xFFFFFFFFu; }

bool a2sParse(const uint8_t* data, size_t n, A2sRequest& out) {
    if (!a2sPrefixed(data, n) || n < 5) return false;
    const uint8_t* body = data + 5;
    const size_t rest = n - 5;
    switch (data[4]) {
    case kInfoRequest: {
        const size_t text = sizeof kInfoPayload;  // with its zero byte
        if (rest < text || std::memcmp(body, kInfoPayload, text) != 0) return false;
        out.kind = A2sKind::Info;
        // One to three trailing bytes are too few for a challenge and count as none, so the query
        // is still accepted.
        out.hasChallenge = rest >= text + 4;
        out.challenge = out.hasChallenge ? readU32(body + text) : 0;
        return true;
    }
    case kPlayersRequest:
    case kRulesRequest:
        if (rest < 4) return false;
        out.kind = data[4] == kPlayersRequest ? A2sKind::Players : A2sKind::Rules;
        out.challenge = readU32(body);
        out.hasChallenge = out.challenge != kNoChallenge;
        return true;
    default:
        return false;
    }
}

void a2sWriteChallenge(ByteWriter& w, uint32_t challenge) {
    prefix(w);
    w.u8(kChallengeReply);
    w.u32(challenge);
}

// With the five texts at their limit this is 1303 bytes: 5 * 257 for texts and terminators plus 18
// fixed, within kA2sMaxReply. A new field or a higher kMaxInfoText has to keep that sum in bounds.
void a2sWriteInfo(ByteWriter& w, const A2sInfo& info) {
    prefix(w);
    w.u8(kInfoReply);
    w.u8(kInfoProtocol);
    cstr(w, info.name, kMaxInfoText);
    cstr(w, info.map, kMaxInfoText);
    cstr(w, info.folder, kMaxInfoText);
    cstr(w, info.game, kMaxInfoText);
    w.u16(info.appId);
    w.u8(clampByte(info.players));
    w.u8(clampByte(info.maxPlayers));
    w.u8(0);  // bots
    w.u8(static_cast<uint8_t>(info.serverType));
    w.u8(static_cast<uint8_t>(info.environment));
    w.u8(0);  // visibility: no password to join
    w.u8(0);  // no anti-cheat
    cstr(w, info.version, kMaxInfoText);
    w.u8(kExtraPort);
    w.u16(info.gamePort);
}

void a2sWritePlayers(ByteWriter& w, const std::vector<A2sPlayer>& players, size_t maxBytes) {
    prefix(w);
    w.u8(kPlayersReply);
    const size_t countAt = w.size();
    w.u8(0);
    uint8_t count = 0;
    for (const A2sPlayer& p : players) {
        // Stops before the one-byte count can wrap, and at the first entry that does not fit, even
        // if a later one would. "Bob" takes 1 + 4 + 8 = 13 bytes. The size compared is the whole
        // writer's, so anything already in it uses up maxBytes.
        if (count == 255 || w.size() + 1 + cstrBytes(p.name) + 8 > maxBytes) break;
        w.u8(count);  // index
        cstr(w, p.name);
        w.u32(static_cast<uint32_t>(p.score));
        w.f32(p.seconds);
        ++count;
    }
    w.buf[countAt] = count;
}

void a2sWriteRules(ByteWriter& w, const std::vector<std::pair<std::string, std::string>>& rules,
                   size_t maxBytes) {
    prefix(w);
    w.u8(kRulesReply);
    const size_t countAt = w.size();
    w.u16(0);
    uint16_t count = 0;
    for (const auto& [name, value] : rules) {
        if (w.size() + cstrBytes(name) + cstrBytes(value) > maxBytes) break;
        cstr(w, name);
        cstr(w, value);
        ++count;
    }
    // Fills in the placeholder low byte first, as u16 would: 300 becomes 0x2C, 0x01.
    w.buf[countAt] = static_cast<uint8_t>(count);
    w.buf[countAt + 1] = static_cast<uint8_t>(count >> 8);
}

void A2sChallenges::setKey(const uint8_t key[16]) {
    std::memcpy(&k0_, key, 8);
    std::memcpy(&k1_, key + 8, 8);
}

uint32_t A2sChallenges::forWindow(uint32_t ip, uint16_t port, uint64_t window) const {
    // The address takes bits 16 to 47 and the port bits 0 to 15, so no two sources share a word.
    const uint64_t h = sipHash16(k0_, k1_, (static_cast<uint64_t>(ip) << 16) | port, window);
    auto c = static_cast<uint32_t>(h ^ (h >> 32));
    // 0xFFFFFFFF means "send me a challenge" in the requests.
    return c == kNoChallenge ? 0 : c;
}

uint32_t A2sChallenges::make(uint32_t ip, uint16_t port, double nowSeconds) const {
    // Negative time is raised to 0 because converting a negative double to unsigned is undefined.
    return forWindow(ip, port, static_cast<uint64_t>(std::max(0.0, nowSeconds) / kWindowSeconds));
}

bool A2sChallenges::check(uint32_t ip, uint16_t port, uint32_t challenge, double nowSeconds) const {
    const auto window = static_cast<uint64_t>(std::max(0.0, nowSeconds) / kWindowSeconds);
    if (forWindow(ip, port, window) == challenge) return true;
    // A challenge made at 45 s (window 1) still passes at 65 s (window 2), while one from 29 s
    // (window 0) fails. In window 0 there is no earlier one, and window - 1 would wrap.
    return window > 0 && forWindow(ip, port, window - 1) == challenge;
}

}  // namespace vyr
