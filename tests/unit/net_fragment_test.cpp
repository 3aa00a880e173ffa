/*
 * Checks both halves of message fragmentation: sendLarge, which cuts a big payload into pieces,
 * and joinFragment, which puts them together again. The sending tests capture what goes out
 * through a callback and take each piece apart byte by byte. The joining tests feed pieces in
 * order to a Joiner, whose state must survive from one call to the next. Those pieces come either
 * from sendLarge itself, for the round trip, or from a builder that can also write heads that
 * contradict each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "net/fragment.h"

namespace vyr::unit {
namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
    unsigned char id;
    Bytes bytes;
};

std::vector<Sent> cut(unsigned char id, const Bytes& payload) {
    ByteWriter w;
    w.raw(payload.data(), payload.size());
    std::vector<Sent> sent;
    // Copies each piece's bytes during the callback, so the result does not depend on the writer
    // behind the reference afterwards.
    sendLarge(id, w, [&](unsigned char mid, const ByteWriter& piece) { sent.push_back({mid, piece.buf}); });
    return sent;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    // The i / 251 term breaks the 256-byte repeat that i * 7 alone would have: b[0] is 0 but
    // b[256] is 1. Misplaced chunks therefore show up in comparisons.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

// Builds a piece by hand: one byte of inner id, four of total, then the chunk. The total is not
// checked against the chunk, which lets tests write inconsistent pieces.
Bytes piece(uint8_t innerId, uint32_t total, const Bytes& chunk) {
    ByteWriter w;
    w.u8(innerId);
    w.u32(total);
    w.raw(chunk.data(), chunk.size());
    return w.buf;
}

// One receiver's joining state, as a connection's owner keeps it.
struct Joiner {
    Bytes buffer;
    uint8_t message = 0;
    uint32_t size = 0;

    // The reader is new for each piece; buffer, message and size carry the progress between calls.
    bool feed(const Bytes& p, uint8_t& innerId, Bytes& out) {
        ByteReader r(p.data(), p.size());
        return joinFragment(r, buffer, message, size, innerId, out);
    }
};

TEST(SendLarge, CutsPayloadsOver1000BytesIntoPieces) {
    struct Row {
        size_t total;
        std::vector<size_t> chunks;  // empty: sent whole
    };
    const Row rows[] = {
        {0, {}}, {1, {}}, {1000, {}}, {1001, {1000, 1}}, {1168, {1000, 168}},
        {2000, {1000, 1000}}, {2500, {1000, 1000, 500}},
    };
    for (const Row& row : rows) {
        const Bytes payload = pattern(row.total);
        const auto sent = cut(22, payload);
        if (row.chunks.empty()) {
            // Must be an ASSERT, since sent[0] is read next.
            ASSERT_EQ(sent.size(), 1u) << row.total;
            EXPECT_EQ(sent[0].id, 22) << row.total;
            EXPECT_EQ(sent[0].bytes, payload) << row.total;
            continue;
        }
        ASSERT_EQ(sent.size(), row.chunks.size()) << row.total;
        size_t offset = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            const Bytes& p = sent[i].bytes;
            EXPECT_EQ(sent[i].id, MsgId::Fragment) << row.total << " piece " << i;
            // Five head bytes precede the chunk; a shorter piece would make the indexing below run
            // past its end.
            ASSERT_EQ(p.size(), 5 + row.chunks[i]) << row.total << " piece " << i;
            EXPECT_EQ(p[0], 22) << row.total;
            // The total is little-endian: 2500 is 0x09C4, sent as C4 09 00 00. Every piece carries
            // the total of the whole message, not its own length.
            const uint32_t total = static_cast<uint32_t>(p[1]) | (static_cast<uint32_t>(p[2]) << 8) |
                                   (static_cast<uint32_t>(p[3]) << 16) |
                                   (static_cast<uint32_t>(p[4]) << 24);
            EXPECT_EQ(total, row.total) << row.total;
            EXPECT_TRUE(std::equal(p.begin() + 5, p.end(), payload.begin() + static_cast<long>(offset)))
                << row.total << " piece " << i;
            offset += row.chunks[i];
        }
        EXPECT_EQ(offset, row.total);
    }
}

TEST(JoinFragment, PiecesOfSendLargeJoinBackToTheMessage) {
    // 8388608 is the largest total accepted; it takes 8389 pieces, the last holding 608 bytes.
    for (size_t total : {1001u, 2500u, 60002u, 8388608u}) {
        const Bytes payload = pattern(total);
        Joiner j;
        uint8_t innerId = 0;
        Bytes out;
        const auto sent = cut(21, payload);
        for (size_t i = 0; i < sent.size(); ++i) {
            const bool done = j.feed(sent[i].bytes, innerId, out);
            // Only the last piece may report completion.
            ASSERT_EQ(done, i + 1 == sent.size()) << total << " piece " << i;
        }
        EXPECT_EQ(innerId, 21) << total;
        EXPECT_EQ(out, payload) << total;
        EXPECT_TRUE(j.buffer.empty()) << total;
    }
}

TEST(JoinFragment, MessageOfTotalZeroIsAnEmptyMessage) {
    Joiner j;
    uint8_t innerId = 0;
    // Filled beforehand to prove that joining replaces old contents.
    Bytes out = {1, 2, 3};
    EXPECT_TRUE(j.feed(piece(66, 0, {}), innerId, out));
    EXPECT_EQ(innerId, 66);
    EXPECT_TRUE(out.empty());
}

TEST(JoinFragment, BrokenPiecesEmptyTheBufferAndYieldNothing) {
    struct Row {
        const char* name;
        std::vector<Bytes> pieces;  // the last one is the one under test
        bool bufferEmptyAfter;
    };
    const Row rows[] = {
        {"shorter than its five-byte head", {piece(66, 3000, Bytes(1000, 1)), Bytes{66, 0xB8, 0x0B, 0}}, true},
        {"empty piece", {piece(66, 3000, Bytes(1000, 1)), Bytes{}}, true},
        {"total just over 8 MiB", {piece(66, 3000, Bytes(1000, 1)), piece(66, 8388609, Bytes(10, 1))}, true},
        {"total over 8 MiB on an empty buffer", {piece(66, 0xFFFFFFFFu, Bytes(10, 1))}, true},
        {"other inner id", {piece(66, 3000, Bytes(1000, 1)), piece(67, 3000, Bytes(1000, 1))}, true},
        {"other total length", {piece(66, 3000, Bytes(1000, 1)), piece(66, 3001, Bytes(1000, 1))}, true},
        {"chunks overshoot the total", {piece(66, 1500, Bytes(1000, 1)), piece(66, 1500, Bytes(1000, 1))}, true},
        {"total zero with a chunk", {piece(66, 0, Bytes(1, 1))}, true},
        {"inner id 1", {piece(1, 1500, Bytes(1000, 1)), piece(1, 1500, Bytes(500, 1))}, true},
        {"incomplete is not an error", {piece(66, 3000, Bytes(1000, 1))}, false},
    };
    for (const Row& row : rows) {
        Joiner j;
        // A marker value that no row uses as an id, showing that innerId stays untouched unless a
        // message completes.
        uint8_t innerId = 0xEE;
        Bytes out;
        bool any = false;
        // feed stands left of the || so that it still runs once any is true.
        for (const Bytes& p : row.pieces) any = j.feed(p, innerId, out) || any;
        EXPECT_FALSE(any) << row.name;
        EXPECT_EQ(innerId, 0xEE) << row.name;
        EXPECT_EQ(j.buffer.empty(), row.bufferEmptyAfter) << row.name;
    }
}

TEST(JoinFragment, AMismatchingPieceDoesNotStartANewMessage) {
    Joiner j;
    uint8_t innerId = 0;
    Bytes out;
    ASSERT_FALSE(j.feed(piece(66, 1500, Bytes(1000, 1)), innerId, out));
    // Belongs to some other message; dropped together with the old half.
    ASSERT_FALSE(j.feed(piece(67, 1500, Bytes(1000, 2)), innerId, out));
    // So the tail of that other message finds an empty buffer and is taken as
    // a start: 500 of 1500 bytes, still waiting.
    EXPECT_FALSE(j.feed(piece(67, 1500, Bytes(500, 2)), innerId, out));
    EXPECT_EQ(j.buffer.size(), 500u);
    // A fresh whole message after a failure is joined normally.
    Joiner k;
    // A refused total must leave the same joiner usable for the next message.
    ASSERT_FALSE(k.feed(piece(66, 8388609, {}), innerId, out));
    ASSERT_FALSE(k.feed(piece(21, 1200, Bytes(1000, 3)), innerId, out));
    ASSERT_TRUE(k.feed(piece(21, 1200, Bytes(200, 4)), innerId, out));
    EXPECT_EQ(innerId, 21);
    ASSERT_EQ(out.size(), 1200u);
    // Bytes 999 and 1000 straddle the seam between the two chunks, proving their order.
    EXPECT_EQ(out[999], 3);
    EXPECT_EQ(out[1000], 4);
}

TEST(JoinFragment, TotalOfExactly8MiBIsAccepted) {
    Joiner j;
    uint8_t innerId = 0;
    Bytes out;
    EXPECT_FALSE(j.feed(piece(18, 8388608, Bytes(1000, 1)), innerId, out));
    EXPECT_EQ(j.buffer.size(), 1000u);
    // The announced total is remembered from the first piece, while the buffer holds just the 1000
    // bytes received.
    EXPECT_EQ(j.size, 8388608u);
}

}  // namespace
}  // namespace vyr::unit
