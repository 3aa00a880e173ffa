/*
 * Checks the UDP socket wrapper on real loopback sockets, then the formatting, splitting and
 * resolving of addresses from tables of cases. Sockets are opened on port 0 so that the system
 * picks a free port, which the tests read back with localPort when they need a target or a
 * conflict. Most of the sending tests use a pair of sockets in which the first sends to the
 * second. A read of zero bytes can have several causes, so those tests send a recognisable
 * datagram afterwards and check that it arrives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/socket.h"
#include "socket_support.h"

namespace vyr::unit {
namespace {

// Addresses are held as numbers with the first octet in the top byte, so 0x7F is the 127 of
// 127.0.0.1.
constexpr uint32_t kLoopback = 0x7F000001u;

// Two open sockets and the address that reaches the second. gtest's ASSERT macros cannot be used
// in a constructor, so the outcome goes into `ok`, which each test must assert before it sends.
struct Pair {
    UdpSocket a, b;
    NetAddress toB;
    bool ok = false;
    Pair() {
        // Must come before `toB` is built, since the port of `b` is known only once it is open.
        ok = a.open(0) && b.open(0);
        toB = NetAddress{kLoopback, b.localPort()};
    }
};

TEST(UdpSocket, CarriesADatagramOverLoopbackWithTheSendersAddress) {
    Pair p;
    ASSERT_TRUE(p.ok);
    const std::string text = "VY ping";
    ASSERT_EQ(p.a.sendTo(p.toB, text.data(), text.size()), static_cast<int>(text.size()));
    Datagram d;
    ASSERT_TRUE(receiveDatagram(p.b, d));
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), text);
    EXPECT_EQ(d.from.ip, kLoopback);
    // The system chose this port, so the match shows that the address came with the datagram.
    EXPECT_EQ(d.from.port, p.a.localPort());
    uint8_t buf[2048];
    EXPECT_EQ(p.b.recvFrom(d.from, buf, sizeof buf), 0);  // nothing else waiting
}

TEST(UdpSocket, OversizeDatagramReadsAsZeroAndTheNextOneStillArrives) {
    Pair p;
    ASSERT_TRUE(p.ok);
    const std::vector<uint8_t> big(3000, 0xAB);
    const std::vector<uint8_t> small = {1, 2, 3};
    ASSERT_EQ(p.a.sendTo(p.toB, big.data(), big.size()), 3000);
    ASSERT_EQ(p.a.sendTo(p.toB, small.data(), small.size()), 3);
    // Read with 2048 bytes of room: no read may ever pass off the first
    // 2048 bytes of the big one.
    Datagram d;
    // The first datagram handed over is the 3-byte one, sent second.
    ASSERT_TRUE(receiveDatagram(p.b, d));
    EXPECT_EQ(d.bytes.size(), 3u);
    EXPECT_EQ(d.bytes[0], 1);
    // The big datagram was consumed, not left blocking the queue.
    ASSERT_EQ(p.a.sendTo(p.toB, small.data(), 2), 2);
    ASSERT_TRUE(receiveDatagram(p.b, d));
    // Two bytes instead of three, so this cannot be the earlier small datagram read again.
    EXPECT_EQ(d.bytes.size(), 2u);
}

// The boundary case: a full buffer alone must not be taken as a sign that the datagram was cut
// off.
TEST(UdpSocket, DatagramExactlyTheBufferSizeIsReadWhole) {
    Pair p;
    ASSERT_TRUE(p.ok);
    const std::vector<uint8_t> exact(2048, 0x5C);
    ASSERT_EQ(p.a.sendTo(p.toB, exact.data(), exact.size()), 2048);
    Datagram d;  // read with 2048 bytes of room
    ASSERT_TRUE(receiveDatagram(p.b, d));
    EXPECT_EQ(d.bytes.size(), 2048u);
}

TEST(UdpSocket, EmptyDatagramReadsAsZero) {
    Pair p;
    ASSERT_TRUE(p.ok);
    const uint8_t marker = 0x42;
    // Sending nothing succeeds with 0, which differs from the -1 of a closed socket.
    EXPECT_EQ(p.a.sendTo(p.toB, &marker, 0), 0);
    ASSERT_EQ(p.a.sendTo(p.toB, &marker, 1), 1);
    Datagram d;
    // The empty datagram is ahead in the queue and must not keep the marker from being read.
    ASSERT_TRUE(receiveDatagram(p.b, d));
    EXPECT_EQ(d.bytes.size(), 1u);
    EXPECT_EQ(d.bytes[0], 0x42);
}

TEST(UdpSocket, SecondOpenReleasesTheFirstSocket) {
    UdpSocket s;
    ASSERT_TRUE(s.open(0));
    const unsigned short first = s.localPort();
    ASSERT_NE(first, 0);
    ASSERT_TRUE(s.open(0));
    EXPECT_TRUE(s.isOpen());
    // Only possible when the first binding is gone.
    UdpSocket other;
    EXPECT_TRUE(other.open(first));
    EXPECT_EQ(other.localPort(), first);
    // Frees the port again; otherwise the next open would fail.
    other.close();
    ASSERT_TRUE(s.open(first));
    EXPECT_EQ(s.localPort(), first);
}

TEST(UdpSocket, PortInUseMakesOpenFail) {
    UdpSocket a;
    ASSERT_TRUE(a.open(0));
    UdpSocket b;
    EXPECT_FALSE(b.open(a.localPort()));
    EXPECT_FALSE(b.isOpen());
    // Port 0 stands for "not bound".
    EXPECT_EQ(b.localPort(), 0);
    // A failed reopen leaves the object closed even if it was open before.
    UdpSocket c;
    // Here the object holds a working socket first, so the failed open must also give that one up
    // rather than fall back to it.
    ASSERT_TRUE(c.open(0));
    EXPECT_FALSE(c.open(a.localPort()));
    EXPECT_FALSE(c.isOpen());
}

// An object that was never opened and one closed after use must behave alike: sending gives -1,
// receiving gives 0, the same as when nothing is waiting.
TEST(UdpSocket, ClosedSocketSendsAndReceivesNothing) {
    UdpSocket s;
    const uint8_t byte = 1;
    uint8_t buf[16];
    NetAddress from{123, 45};
    NetAddress to{kLoopback, 9};
    EXPECT_EQ(s.sendTo(to, &byte, 1), -1);
    EXPECT_EQ(s.recvFrom(from, buf, sizeof buf), 0);
    EXPECT_EQ(s.localPort(), 0);
    ASSERT_TRUE(s.open(0));
    s.close();
    // A second close must do no harm.
    s.close();
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.sendTo(to, &byte, 1), -1);
    EXPECT_EQ(s.recvFrom(from, buf, sizeof buf), 0);
}

TEST(NetAddress, FormatsDottedQuadAndPort) {
    struct Row {
        NetAddress addr;
        const char* ip;
        const char* full;
    };
    const Row rows[] = {
        {{kLoopback, 30200}, "127.0.0.1", "127.0.0.1:30200"},
        {{0, 0}, "0.0.0.0", "0.0.0.0:0"},
        {{0xFFFFFFFFu, 65535}, "255.255.255.255", "255.255.255.255:65535"},
        {{0x7FA80A01u, 80}, "127.168.10.1", "127.168.10.1:80"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.addr.ipString(), row.ip);
        EXPECT_EQ(row.addr.toString(), row.full);
    }
    // The address sits above the 16 bits of the port, so different pairs cannot share a key.
    // Widening to 64 bits before the shift keeps the upper octets: the result here is
    // 0x7F00000175F8.
    EXPECT_EQ(addressKey(NetAddress{kLoopback, 30200}), (uint64_t{kLoopback} << 16) | 30200u);
}

TEST(SplitHostPort, SplitsAtTheLastColonAndReadsThePortLikeAtoi) {
    struct Row {
        const char* text;
        bool ok;
        const char* host;
        unsigned short port;
    };
    // Without a colon the default port 30100 applies. Digits are read up to the first other
    // character, so "80abc" gives 80, while "abc" and an empty port give 0 and fail like a written
    // 0. Ports from 1 to 65535 pass, and an empty host fails even with a good port.
    const Row rows[] = {
        {"master-host", true, "master-host", 30100},
        {"127.0.0.1:80", true, "127.0.0.1", 80},
        {"127.0.0.1:80abc", true, "127.0.0.1", 80},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"127.0.0.1:1", true, "127.0.0.1", 1},
        {"a:b:8080", true, "a:b", 8080},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-80", false, "", 0},
        {"127.0.0.1:abc", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:99999999999999999999", false, "", 0},
        {":80", false, "", 0},
        {"", false, "", 0},
    };
    for (const Row& row : rows) {
        std::string host;
        unsigned short port = 0;
        EXPECT_EQ(splitHostPort(row.text, 30100, host, port), row.ok) << row.text;
        // Host and port are compared only on success; this test sets no rule for what a failure
        // leaves in them.
        if (row.ok) {
            EXPECT_EQ(host, row.host) << row.text;
            EXPECT_EQ(port, row.port) << row.text;
        }
    }
}

TEST(ResolveAddress, ResolvesLoopbackNamesAndRejectsBadPorts) {
    struct Row {
        const char* text;
        bool ok;
        unsigned short port;
    };
    const Row rows[] = {
        {"127.0.0.1", true, 30100},
        {"localhost", true, 30100},
        {"127.0.0.1:80", true, 80},
        {"localhost:30110", true, 30110},
        {"127.0.0.1:80abc", true, 80},
        {"127.0.0.1:0", false, 0},
        {"127.0.0.1:65536", false, 0},
        {"localhost:abc", false, 0},
        {":80", false, 0},
        // Split at the last colon: the port 0 fails, although "127.0.0.1" with
        // "80:0" read from the first colon would have given port 80.
        {"127.0.0.1:80:0", false, 0},
        // Split at the last colon: "127.0.0.1:80" is no host name.
        {"127.0.0.1:80:90", false, 0},
    };
    for (const Row& row : rows) {
        // Filled with a value no row resolves to, so that a failed call which wrote even part of
        // the result would be noticed.
        NetAddress out{0xDEADBEEFu, 7};
        EXPECT_EQ(resolveAddress(row.text, 30100, out), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(out.ip, kLoopback) << row.text;
            EXPECT_EQ(out.port, row.port) << row.text;
        } else {
            EXPECT_EQ(out, (NetAddress{0xDEADBEEFu, 7})) << row.text << ": left untouched";
        }
    }
    // Called after the lookups above have already run, and must still report success.
    EXPECT_TRUE(netInit());
}

}  // namespace
}  // namespace vyr::unit
