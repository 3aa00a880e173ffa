/*
 * Checks the codec for the server-query datagrams: parsing requests, issuing and checking
 * challenges, and writing the info, player and rule answers. Requests are built by hand from
 * kPrefix, kInfo and le32, so the parser is tested against literal bytes and not against the
 * project's own writer. Answers go the other way: a2sWrite* fills a ByteWriter, and a ByteReader
 * with cstr takes the result apart field by field in wire order. The tests share only constants
 * and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/a2s.h"
#include "net/bytes.h"

namespace vyr::unit {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies by iterator range, so zero bytes and bytes above 0x7F inside the string survive.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

const std::string kPrefix = "\xFF\xFF\xFF\xFF";
// The closing zero is appended as a one-character string because a zero inside a literal would be
// lost in the conversion from const char*. The whole query is 4 + 20 + 1 = 25 bytes.
const std::string kInfo = kPrefix + "TSource Engine Query" + std::string(1, '\0');

// Low byte first: 77 becomes 4D 00 00 00.
std::string le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

TEST(A2sCodec, ParsesTheThreeQueriesAndNothingElse) {
    struct Row {
        const char* name;
        std::string datagram;
        bool parsed;
        A2sKind kind;
        bool hasChallenge;
        uint32_t challenge;
    };
    // A challenge field of 0xFFFFFFFF is a request for a challenge, so that row parses but expects
    // hasChallenge to be false. The row cut to 20 bytes loses the last five of the 25 and must
    // fail.
    const std::vector<Row> rows = {
        {"info without challenge", kInfo, true, A2sKind::Info, false, 0},
        {"info with challenge", kInfo + le32(0x01020304), true, A2sKind::Info, true, 0x01020304},
        {"info, wrong text", kPrefix + "TSource Engine Querx" + std::string(1, '\0'), false, A2sKind::Info, false, 0},
        {"info cut short", kInfo.substr(0, 20), false, A2sKind::Info, false, 0},
        {"players asking for a challenge", kPrefix + "U" + le32(0xFFFFFFFF), true, A2sKind::Players, false, 0},
        {"players with challenge", kPrefix + "U" + le32(77), true, A2sKind::Players, true, 77},
        {"rules with challenge", kPrefix + "V" + le32(78), true, A2sKind::Rules, true, 78},
        {"players without the challenge field", kPrefix + "U", false, A2sKind::Info, false, 0},
        {"unknown query", kPrefix + "W" + le32(1), false, A2sKind::Info, false, 0},
        {"prefix alone", kPrefix, false, A2sKind::Info, false, 0},
        {"a game packet", std::string("VY\x01") + std::string(61, 'x'), false, A2sKind::Info, false, 0},
    };
    for (const Row& row : rows) {
        const Bytes d = bytes(row.datagram);
        A2sRequest r;
        ASSERT_EQ(a2sParse(d.data(), d.size(), r), row.parsed) << row.name;
        // After a refusal the contents of r carry no promise, so the kind and challenge in such
        // rows are only fillers.
        if (!row.parsed) continue;
        EXPECT_EQ(r.kind, row.kind) << row.name;
        EXPECT_EQ(r.hasChallenge, row.hasChallenge) << row.name;
        if (row.hasChallenge) {
            EXPECT_EQ(r.challenge, row.challenge) << row.name;
        }
    }
    const Bytes game = bytes("VY\x03");
    EXPECT_FALSE(a2sPrefixed(game.data(), game.size()));
}

TEST(A2sCodec, TheChallengeAnswerIsNoLargerThanAnyQueryWeAnswer) {
    ByteWriter w;
    a2sWriteChallenge(w, 0xA1B2C3D4);
    EXPECT_EQ(w.buf, bytes(kPrefix + "A" + le32(0xA1B2C3D4)));
    // The answer is 4 + 1 + 4 = 9 bytes, against 9 for a players query and 25 for the plain info
    // query. A sender with a forged source address therefore can't use it to multiply traffic.
    EXPECT_LE(w.size(), (kPrefix + "U" + le32(0xFFFFFFFF)).size());
    EXPECT_LE(w.size(), kInfo.size());
}

TEST(A2sCodec, ChallengesAreBoundToTheAddressAndExpireAfterTwoWindows) {
    A2sChallenges c;
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 17 + 3);
    c.setKey(key);
    const uint32_t ip = 0x7F000001;
    const double t = 1000.0;
    const uint32_t made = c.make(ip, 5000, t);
    // The parser reads 0xFFFFFFFF as "no challenge yet", so a challenge with that value could not
    // be sent back successfully.
    EXPECT_NE(made, 0xFFFFFFFFu);
    struct Row {
        const char* name;
        uint32_t ip;
        uint16_t port;
        double at;
        bool good;
    };
    // All rows check the one challenge made at t for port 5000. The expired row uses 2.5 windows,
    // not 2, to stay clear of the exact edge.
    const std::vector<Row> rows = {
        {"same source, same time", ip, 5000, t, true},
        {"same source, next window", ip, 5000, t + A2sChallenges::kWindowSeconds, true},
        {"same source, two windows on", ip, 5000, t + 2.5 * A2sChallenges::kWindowSeconds, false},
        {"other port", ip, 5001, t, false},
        {"other address", ip + 1, 5000, t, false},
    };
    for (const Row& row : rows) EXPECT_EQ(c.check(row.ip, row.port, made, row.at), row.good) << row.name;
    // Another key (another run of the server) makes other challenges.
    A2sChallenges other;
    // One flipped bit in the key is enough to change the result.
    key[0] ^= 1;
    other.setKey(key);
    EXPECT_NE(other.make(ip, 5000, t), made);
}

// Reads a zero-terminated string.
std::string cstr(ByteReader& r) {
    std::string s;
    for (;;) {
        const uint8_t c = r.u8();
        if (!r.ok || c == 0) return s;
        s.push_back(static_cast<char>(c));
    }
}

TEST(A2sCodec, InfoAnswerLayout) {
    A2sInfo info;
    // The explicit length 14 covers six two-byte UTF-8 letters, the zero and the X; without it the
    // string would end at the zero.
    info.name = std::string("Сервер\0X", 14);  // a zero byte would cut the name short
    info.map = "Roleplay";
    info.folder = "vyr";
    info.game = "VYR Core";
    // Must be clamped to 255; plain truncation would give 300 - 256 = 44.
    info.players = 300;  // more than a byte holds
    info.maxPlayers = 1000;
    info.environment = 'w';
    info.version = "1.0.0";
    info.gamePort = 30200;
    ByteWriter w;
    a2sWriteInfo(w, info);
    ByteReader r(w.data(), w.size());
    EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
    EXPECT_EQ(r.u8(), 'I');
    EXPECT_EQ(r.u8(), 17);
    EXPECT_EQ(cstr(r), "СерверX");
    EXPECT_EQ(cstr(r), "Roleplay");
    EXPECT_EQ(cstr(r), "vyr");
    EXPECT_EQ(cstr(r), "VYR Core");
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u8(), 255);
    EXPECT_EQ(r.u8(), 255);
    EXPECT_EQ(r.u8(), 0);  // bots
    EXPECT_EQ(r.u8(), 'd');
    EXPECT_EQ(r.u8(), 'w');
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(cstr(r), "1.0.0");
    // This flag byte announces the game port that follows it.
    EXPECT_EQ(r.u8(), 0x80);
    EXPECT_EQ(r.u16(), 30200);
    EXPECT_TRUE(r.ok);
    // Nothing left over proves that no unexpected field was written.
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(A2sCodec, PlayerAndRuleListsStopAtOneDatagram) {
    std::vector<A2sPlayer> players;
    // Each entry takes at least 22 bytes: index, name with its zero, and two 4-byte fields. All
    // 300 would need about 7 KB, which forces the writer to stop early.
    for (int i = 0; i < 300; ++i) players.push_back(A2sPlayer{"игрок_" + std::to_string(i), 0, 1.5f});
    ByteWriter w;
    a2sWritePlayers(w, players, kA2sMaxReply);
    EXPECT_LE(w.size(), kA2sMaxReply);
    ByteReader r(w.data(), w.size());
    r.u32();
    EXPECT_EQ(r.u8(), 'D');
    // The count has to match the entries really written, not the 300 offered; the loop below then
    // has to consume the datagram exactly.
    const uint8_t count = r.u8();
    EXPECT_GT(count, 20);
    for (uint8_t i = 0; i < count; ++i) {
        EXPECT_EQ(r.u8(), i);
        EXPECT_EQ(cstr(r), "игрок_" + std::to_string(i));
        r.u32();
        r.f32();
    }
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remaining(), 0u);

    // Only "b" is too long. "c" would fit by itself, so its absence shows that writing stops at
    // the first misfit and does not skip over it.
    std::vector<std::pair<std::string, std::string>> rules = {{"a", "1"}, {"b", std::string(2000, 'x')}, {"c", "3"}};
    ByteWriter rw;
    a2sWriteRules(rw, rules, kA2sMaxReply);
    EXPECT_LE(rw.size(), kA2sMaxReply);
    ByteReader rr(rw.data(), rw.size());
    rr.u32();
    EXPECT_EQ(rr.u8(), 'E');
    EXPECT_EQ(rr.u16(), 1);  // the long one and everything after it left out
    EXPECT_EQ(cstr(rr), "a");
    EXPECT_EQ(cstr(rr), "1");
    EXPECT_EQ(rr.remaining(), 0u);
}

}  // namespace
}  // namespace vyr::unit
