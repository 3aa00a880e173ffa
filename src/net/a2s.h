#pragma once
// The widely used server queries (info, players, rules) that query tools and
// server lists send to a game port. Each begins with four 0xFF bytes, which no
// packet of the game protocol does, so they share the port without touching
// its wire. Full answers go only to a source that has echoed a challenge,
// which proves it receives at its address: a spoofed query gets back no more
// bytes than it sent. Pure codec: no sockets, no clock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/bytes.h"

namespace vyr {

enum class A2sKind : uint8_t { Info, Players, Rules };

struct A2sRequest {
    A2sKind kind = A2sKind::Info;
    bool hasChallenge = false;  // false: the sender asks for one
    uint32_t challenge = 0;
};

// True when the datagram starts with the query prefix (whether or not it is a
// query we answer); such datagrams are never game packets.
bool a2sPrefixed(const uint8_t* data, size_t n);
// A query we answer; false for anything else (the caller stays silent).
bool a2sParse(const uint8_t* data, size_t n, A2sRequest& out);

// The challenge answer: 9 bytes, no more than the smallest query we answer.
void a2sWriteChallenge(ByteWriter& w, uint32_t challenge);

struct A2sInfo {
    std::string name;
    std::string map;
    std::string folder;
    std::string game;
    uint16_t appId = 0;
    int players = 0;
    int maxPlayers = 0;
    char serverType = 'd';   // dedicated
    char environment = 'l';  // 'l' Linux, 'w' Windows
    std::string version;
    uint16_t gamePort = 0;
};
void a2sWriteInfo(ByteWriter& w, const A2sInfo& info);

struct A2sPlayer {
    std::string name;
    int32_t score = 0;
    float seconds = 0.0f;  // time on the server
};
// As many players as fit in `maxBytes` (one datagram); the count says how many.
void a2sWritePlayers(ByteWriter& w, const std::vector<A2sPlayer>& players, size_t maxBytes);
// As many rules as fit in `maxBytes`.
void a2sWriteRules(ByteWriter& w, const std::vector<std::pair<std::string, std::string>>& rules,
                   size_t maxBytes);

// Answers fit one datagram of this size (what query tools read at most
// without the split format, which we never send).
inline constexpr size_t kA2sMaxReply = 1400;

// Challenges: a keyed hash of the source address and a time window, so that
// nothing is stored per source. A challenge is good for the window it was
// made in and the next one.
class A2sChallenges {
public:
    static constexpr double kWindowSeconds = 30.0;
    // `key`: 16 secret bytes (random, made once per run).
    void setKey(const uint8_t key[16]);
    uint32_t make(uint32_t ip, uint16_t port, double nowSeconds) const;
    bool check(uint32_t ip, uint16_t port, uint32_t challenge, double nowSeconds) const;

private:
    uint32_t forWindow(uint32_t ip, uint16_t port, uint64_t window) const;
    uint64_t k0_ = 0;
    uint64_t k1_ = 0;
};

}  // namespace vyr
