// Batched sends and receives on the server socket: same datagrams, same
// order, same senders as one call per datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net/socket.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

// Reads until `want` datagrams came or two seconds passed.
std::vector<Bytes> receiveAll(UdpSocket& s, size_t want, std::vector<NetAddress>* from = nullptr) {
    std::vector<Bytes> got;
    waitUntil(
        [&] {
            const size_t n = s.recvBatch(2048);
            for (size_t i = 0; i < n; ++i) {
                NetAddress a;
                size_t len = 0;
                const uint8_t* d = s.received(i, a, len);
                got.emplace_back(d, d + len);
                if (from) from->push_back(a);
            }
            return got.size() >= want;
        },
        Millis(2000));
    return got;
}

TEST(SocketBatch, QueuedSendsArriveWholeAndInOrder) {
    UdpSocket server, client;
    ASSERT_TRUE(server.open(0));
    ASSERT_TRUE(client.open(0));
    const NetAddress to{0x7F000001, client.localPort()};
    // More than one batch, sizes from 1 to 1200 bytes.
    std::vector<Bytes> sent;
    for (size_t i = 0; i < UdpSocket::kBatch * 2 + 5; ++i) {
        sent.push_back(pattern(1 + (i * 97) % 1200, static_cast<uint8_t>(i)));
        server.queueSendTo(to, sent.back().data(), sent.back().size());
    }
    server.flushSends();
    std::vector<NetAddress> from;
    EXPECT_EQ(receiveAll(client, sent.size(), &from), sent);
    for (const NetAddress& a : from) EXPECT_EQ(a, (NetAddress{0x7F000001, server.localPort()}));
}

// Absence is shown without waiting: a marker sent straight through after the
// step under test arrives first exactly when the step sent nothing.
TEST(SocketBatch, NothingLeavesBeforeTheFlushAndNothingWaitsAfterIt) {
    UdpSocket server, client;
    ASSERT_TRUE(server.open(0));
    ASSERT_TRUE(client.open(0));
    const NetAddress to{0x7F000001, client.localPort()};
    const Bytes one = pattern(20, 1), marker = pattern(7, 99);
    server.queueSendTo(to, one.data(), one.size());
    server.sendTo(to, marker.data(), marker.size());
    EXPECT_EQ(receiveAll(client, 1), std::vector<Bytes>{marker});
    server.flushSends();
    EXPECT_EQ(receiveAll(client, 1), std::vector<Bytes>{one});
    server.flushSends();  // an empty flush sends nothing
    server.sendTo(to, marker.data(), marker.size());
    EXPECT_EQ(receiveAll(client, 1), std::vector<Bytes>{marker});
}

TEST(SocketBatch, OversizeDatagramsAreLeftOutOthersStillCome) {
    UdpSocket server, client;
    ASSERT_TRUE(server.open(0));
    ASSERT_TRUE(client.open(0));
    const NetAddress to{0x7F000001, server.localPort()};
    const Bytes small = pattern(100, 3), exact = pattern(2048, 4), big = pattern(2049, 5);
    client.sendTo(to, small.data(), small.size());
    client.sendTo(to, big.data(), big.size());
    client.sendTo(to, exact.data(), exact.size());
    client.sendTo(to, big.data(), big.size());
    const Bytes marker = pattern(7, 99);
    client.sendTo(to, marker.data(), marker.size());
    EXPECT_EQ(receiveAll(server, 3), (std::vector<Bytes>{small, exact, marker}));
}

// Datagrams queued in two parts, in runs to one address that the kernel may
// send as one segmented write: each must still arrive as its own datagram,
// whole and in order, whatever the mix of sizes and addresses.
TEST(SocketBatch, PartedSendsArriveAsTheSameDatagramsInOrder) {
    struct Row {
        const char* what;
        std::vector<size_t> sizes;  // per datagram; the part split is its own
        int targets;                // addresses taken in turn, run by run
    };
    const Row rows[] = {
        {"one size", std::vector<size_t>(150, 1022), 1},
        {"shorter last of each run", {1022, 1022, 1022, 400, 1022, 1022, 17, 1022}, 1},
        {"longer after a run", {500, 500, 500, 1200, 1200, 3, 3, 3}, 1},
        {"runs broken by addresses", std::vector<size_t>(40, 900), 3},
        {"more than a queue's worth", std::vector<size_t>(600, 1000), 1},
        {"head only and tail only", {11, 11, 1100, 1100, 1100}, 1},
    };
    for (const Row& row : rows) {
        UdpSocket server;
        ASSERT_TRUE(server.open(0));
        std::vector<std::unique_ptr<UdpSocket>> clients;
        for (int t = 0; t < row.targets; ++t) {
            clients.push_back(std::make_unique<UdpSocket>());
            ASSERT_TRUE(clients.back()->open(0));
        }
        std::vector<std::vector<Bytes>> want(static_cast<size_t>(row.targets));
        std::vector<Bytes> kept;  // tails must live until the flush
        kept.reserve(row.sizes.size());
        for (size_t i = 0; i < row.sizes.size(); ++i) {
            const size_t target = (i / 4) % static_cast<size_t>(row.targets);
            const NetAddress to{0x7F000001, clients[target]->localPort()};
            const Bytes whole = pattern(row.sizes[i], static_cast<uint8_t>(i * 7));
            // Heads of 0, 11 or 17 bytes; the rest leaves from `kept`.
            const size_t head = std::min(whole.size(), std::vector<size_t>{0, 11, 17}[i % 3]);
            kept.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(head), whole.end());
            server.queueSendParts(to, whole.data(), head, kept.back().data(), kept.back().size());
            want[target].push_back(whole);
        }
        server.flushSends();
        for (int t = 0; t < row.targets; ++t)
            EXPECT_EQ(receiveAll(*clients[static_cast<size_t>(t)], want[static_cast<size_t>(t)].size()),
                      want[static_cast<size_t>(t)])
                << row.what << ", address " << t;
    }
}

TEST(SocketBatch, ClosedSocketSendsAndReceivesNothing) {
    UdpSocket closed;
    const Bytes b = pattern(10, 0);
    closed.queueSendTo(NetAddress{0x7F000001, 9}, b.data(), b.size());
    closed.flushSends();
    EXPECT_EQ(closed.recvBatch(2048), 0u);
}

}  // namespace
}  // namespace vyr::unit
