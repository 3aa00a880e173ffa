// Resource files reach every recipient from one shared buffer. What leaves on
// the wire must be exactly what a copy per recipient would have sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "net/fragment.h"
#include "net/protocol.h"
#include "server/resource_wire.h"
#include "server/server.h"
#include "server_support.h"

namespace vyr::unit {
namespace {

using Bytes = std::vector<uint8_t>;

// Everything one flush emits, datagram by datagram.
std::vector<Bytes> flushAll(Connection& c, double now) {
    std::vector<Bytes> out;
    c.flushTo([&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); }, now);
    return out;
}

std::string content(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// Short payloads live inside the Payload, longer ones in a block of their
// own, slices in a shared buffer: each reads back its bytes, and keeps them
// through copies, moves and reassignment from any other kind.
TEST(SharedPayload, EveryKindReadsBackItsBytesThroughCopiesAndMoves) {
    auto filled = std::make_shared<Bytes>(100);
    for (size_t i = 0; i < filled->size(); ++i) (*filled)[i] = static_cast<uint8_t>(200 - i);
    std::vector<std::pair<Payload, Bytes>> kinds;
    for (size_t n : {size_t{0}, size_t{1}, Payload::kInlineBytes, Payload::kInlineBytes + 1, size_t{1168}}) {
        Bytes bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + n);
        Payload p;
        p.assign(bytes.data(), bytes.data() + n);
        EXPECT_FALSE(p.isShared());
        kinds.emplace_back(std::move(p), bytes);
    }
    Payload slice;
    slice.share(filled, 10, 50);
    EXPECT_TRUE(slice.isShared());
    EXPECT_EQ(slice.data(), filled->data() + 10);
    kinds.emplace_back(slice, Bytes(filled->begin() + 10, filled->begin() + 60));

    for (const auto& [payload, bytes] : kinds) {
        const size_t n = bytes.size();
        EXPECT_EQ(payload, bytes) << n;
        EXPECT_EQ(payload.size(), n);
        Payload copy = payload;
        EXPECT_EQ(copy, bytes) << n;
        Payload moved = std::move(copy);
        EXPECT_EQ(moved, bytes) << n;
        EXPECT_TRUE(copy.empty()) << n;  // NOLINT: a moved-from payload is empty
        for (const auto& [other, otherBytes] : kinds) {
            Payload assigned = other;
            assigned = moved;
            EXPECT_EQ(assigned, bytes) << otherBytes.size() << " <- " << n;
            assigned = Payload(other);
            EXPECT_EQ(assigned, otherBytes) << n << " <- " << otherBytes.size();
        }
    }
    // Slices hold their buffer.
    filled.reset();
    kinds.clear();
    EXPECT_EQ(slice[0], 190);
}

TEST(SharedPayload, SliceLeavesInTheSameDatagramsAsACopy) {
    auto filled = std::make_shared<Bytes>(3000);
    for (size_t i = 0; i < filled->size(); ++i) (*filled)[i] = static_cast<uint8_t>(i * 13);
    const std::shared_ptr<const Bytes> buffer = filled;

    struct Row {
        size_t offset;
        size_t length;
        bool queued;
    };
    const Row rows[] = {
        {0, 0, true},       {0, 1000, true},    {1000, 1005, true}, {1832, 1168, true},
        {1831, 1169, false},  // longer than a message may be
        {2990, 11, false},    // runs past the buffer
        {3001, 0, false},     // starts past it
    };
    for (const Row& r : rows) {
        Connection shared, copied;
        shared.reset(NetAddress{0x7F000001, 1}, 77, 0.0);
        copied.reset(NetAddress{0x7F000001, 1}, 77, 0.0);
        shared.sendShared(MsgId::Fragment, buffer, r.offset, r.length);
        if (r.queued) copied.send(MsgId::Fragment, buffer->data() + r.offset, r.length, true);
        ASSERT_EQ(shared.reliableQueue.size(), r.queued ? 1u : 0u) << r.offset << "+" << r.length;
        EXPECT_EQ(flushAll(shared, 1.0), flushAll(copied, 1.0)) << r.offset << "+" << r.length;
        // Resends too.
        EXPECT_EQ(flushAll(shared, 1.5), flushAll(copied, 1.5)) << r.offset << "+" << r.length;
    }
}

class SharedResourceTest : public ::testing::Test {
protected:
    Player& add(uint16_t id) {
        return addPlayer(server, id, "", NetAddress{0x7F000000u + id, 4000}, 1000u + id);
    }
    // The messages a copy per recipient gives: the large-send rule applied
    // to a freshly built payload.
    static std::vector<std::pair<uint8_t, Bytes>> expected(const Resource& res) {
        std::vector<std::pair<uint8_t, Bytes>> out;
        for (const ResourceFile& f : res.clientFiles) {
            ByteWriter w;
            w.str(res.name);
            w.str(f.path);
            w.raw(f.code.data(), f.code.size());
            sendLarge(MsgId::ResourceFileData, w,
                      [&](unsigned char id, const ByteWriter& m) { out.emplace_back(id, m.buf); });
        }
        ByteWriter start;
        start.str(res.name);
        out.emplace_back(MsgId::ResourceStart, start.buf);
        return out;
    }
    static std::vector<std::pair<uint8_t, Bytes>> queued(const Player& p) {
        std::vector<std::pair<uint8_t, Bytes>> out;
        for (const auto& m : p.conn.reliableQueue) out.emplace_back(m.id, Bytes(m.data));
        return out;
    }

    Server server;
};

TEST_F(SharedResourceTest, EveryRecipientGetsTheMessagesOfTheLargeSendRule) {
    Resource res;
    res.name = "maps";
    // Sizes around the piece boundary: whole, exactly 1000, just over, many pieces, empty.
    for (size_t n : {size_t{10}, size_t{986}, size_t{987}, size_t{2500}, size_t{0}, size_t{123456}}) {
        ResourceFile f;
        f.path = "client/f" + std::to_string(n) + ".lua";
        f.code = content(n, static_cast<char>(n));
        res.clientFiles.push_back(f);
    }
    Player& a = add(1);
    Player& b = add(2);
    server.sendResource(nullptr, res);  // to everyone
    Player& c = add(3);
    server.sendResource(&c, res);  // to one, later: from the cache

    const auto want = expected(res);
    EXPECT_EQ(queued(a), want);
    EXPECT_EQ(queued(b), want);
    EXPECT_EQ(queued(c), want);

    // One copy of the bytes for all three queues.
    for (size_t i = 0; i < a.conn.reliableQueue.size(); ++i) {
        const auto& ma = a.conn.reliableQueue[i];
        if (ma.id == MsgId::ResourceStart) continue;
        EXPECT_TRUE(ma.data.isShared()) << i;
        EXPECT_EQ(ma.data.data(), c.conn.reliableQueue[i].data.data()) << i;
    }
}

TEST_F(SharedResourceTest, CacheFollowsTheResourceName) {
    ResourceFile f;
    f.path = "c.lua";
    f.code = content(1500, 'a');
    Resource first;
    first.name = "one";
    first.clientFiles.push_back(f);
    Resource second = first;  // shares the cached wire form once built
    second.name = "other";
    Player& p = add(1);
    server.sendResource(&p, first);
    server.sendResource(&p, second);
    auto want = expected(first);
    const auto more = expected(second);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(queued(p), want);
}

}  // namespace
}  // namespace vyr::unit
