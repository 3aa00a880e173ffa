// Batched sends and receives on the server socket: same datagrams, same
// order, same senders as one call per datagram.
#include <gtest/gtest.h>

#include <vector>

#include "net/socket.h"
#include "util/log.h"

namespace vyr {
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
    const double deadline = nowSeconds() + 2.0;
    while (got.size() < want && nowSeconds() < deadline) {
        const size_t n = s.recvBatch(2048);
        if (n == 0) {
            sleepMs(1);
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            NetAddress a;
            size_t len = 0;
            const uint8_t* d = s.received(i, a, len);
            got.emplace_back(d, d + len);
            if (from) from->push_back(a);
        }
    }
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

TEST(SocketBatch, ClosedSocketSendsAndReceivesNothing) {
    UdpSocket closed;
    const Bytes b = pattern(10, 0);
    closed.queueSendTo(NetAddress{0x7F000001, 9}, b.data(), b.size());
    closed.flushSends();
    EXPECT_EQ(closed.recvBatch(2048), 0u);
}

}  // namespace
}  // namespace vyr
