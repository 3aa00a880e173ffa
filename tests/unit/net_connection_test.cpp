/*
 * Tests the connection layer that carries reliable and unreliable messages over datagrams:
 * queuing, packing, acknowledging, resending and receiving. parse and build code the wire format
 * by hand, so sender and receiver are each checked against an independent version of it. Time is
 * passed in as plain numbers, which lets the tests step exactly to resend and keep-alive limits
 * without waiting. Later tests join two connections through a simulated bad network, and compare
 * the flush that hands out payloads by reference with the copying one. Flushing changes a
 * connection's timers and counters, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/connection.h"

namespace vyr::unit {
namespace {

using Bytes = std::vector<uint8_t>;

// Four different bytes, D4 C3 B2 A1 on the wire, so a wrong byte order can't go unnoticed.
constexpr uint32_t kToken = 0xA1B2C3D4u;

// On the wire this is an id, a flag byte, a 16-bit seq for reliable records only, a 16-bit length
// and the payload. The overhead is thus 4 bytes, or 6 when reliable; seq means nothing if reliable
// is false.
struct Record {
    uint8_t id = 0;
    bool reliable = false;
    uint16_t seq = 0;
    Bytes payload;
};

// The header takes 11 bytes: magic 2, kind 1, token 4, packetSeq 2, ack 2. packetSeq numbers
// datagrams, while ack and the seq of a record number reliable messages; the two counters are
// independent.
struct Packet {
    uint32_t token = 0;
    uint16_t packetSeq = 0;
    uint16_t ack = 0;
    std::vector<Record> records;
};

// Does no bounds check; callers make sure that at + 1 is inside.
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Decodes a datagram the flush built, independently of the receive code, and
// fails the test on anything malformed.
Packet parse(const Bytes& d) {
    Packet p;
    EXPECT_GE(d.size(), 11u);
    EXPECT_LE(d.size(), 1200u);
    // EXPECT_GE only records a failure and goes on, so the early return is needed to keep the
    // reads below inside the buffer. The same holds for the breaks in the loop.
    if (d.size() < 11) return p;
    EXPECT_EQ(d[0], 0x56);
    EXPECT_EQ(d[1], 0x59);
    EXPECT_EQ(d[2], 0x06);
    p.token = static_cast<uint32_t>(le16(d, 3)) | (static_cast<uint32_t>(le16(d, 5)) << 16);
    p.packetSeq = le16(d, 7);
    p.ack = le16(d, 9);
    size_t at = 11;
    while (at < d.size()) {
        Record r;
        EXPECT_LE(at + 4, d.size());
        // Four bytes is the smallest possible record, an unreliable one with an empty payload.
        if (at + 4 > d.size()) break;
        r.id = d[at];
        EXPECT_TRUE(d[at + 1] == 0 || d[at + 1] == 1);
        r.reliable = d[at + 1] == 1;
        at += 2;
        if (r.reliable) {
            r.seq = le16(d, at);
            at += 2;
        }
        const size_t n = le16(d, at);
        at += 2;
        EXPECT_LE(at + n, d.size());
        if (at + n > d.size()) break;
        r.payload.assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
        at += n;
        p.records.push_back(std::move(r));
    }
    return p;
}

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The reverse of parse. The token goes out as two 16-bit halves, low half first, which gives the
// same bytes as one little-endian 32-bit value. Nothing is validated, so tests can cut or extend
// the result to make malformed packets.
Bytes build(uint32_t token, uint16_t ack, const std::vector<Record>& records = {},
            uint16_t packetSeq = 0) {
    Bytes b = {0x56, 0x59, 0x06};
    put16(b, static_cast<uint16_t>(token));
    put16(b, static_cast<uint16_t>(token >> 16));
    put16(b, packetSeq);
    put16(b, ack);
    for (const Record& r : records) {
        b.push_back(r.id);
        b.push_back(r.reliable ? 1 : 0);
        if (r.reliable) put16(b, r.seq);
        put16(b, static_cast<uint16_t>(r.payload.size()));
        b.insert(b.end(), r.payload.begin(), r.payload.end());
    }
    return b;
}

// Copies each datagram inside the callback, so the result doesn't depend on how long the sender's
// buffer lives. Each call is a real flush: it moves timers, spends a packet number and empties the
// unreliable queue.
std::vector<Bytes> flushAll(Connection& c, double now) {
    std::vector<Bytes> out;
    c.flushTo([&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); }, now);
    return out;
}

struct Delivered {
    uint8_t id;
    Bytes payload;
};

// Runs the receive step, recording every delivery.
bool receiveInto(Connection& c, const Bytes& packet, double now, std::vector<Delivered>& got) {
    return c.receive(packet.data(), packet.size(), now, [&](uint8_t id, ByteReader& r) {
        // Takes only the unread part, from r.pos to r.size, and copies it because the reader
        // points into the packet. Returning true lets the connection go on to the next record.
        got.push_back({id, Bytes(r.data + r.pos, r.data + r.size)});
        return true;
    });
}

// The start time counts as both the last receive and the last send, so keep-alive is measured from
// it.
Connection fresh(double now = 0.0) {
    Connection c;
    c.reset(NetAddress{0x7F000001u, 40000}, kToken, now);
    return c;
}

// Lists unacknowledged messages from the oldest to the newest.
std::vector<uint16_t> queuedSeqs(const Connection& c) {
    std::vector<uint16_t> seqs;
    for (const auto& m : c.reliableQueue) seqs.push_back(m.seq);
    return seqs;
}

TEST(Connection, ResetStartsAfresh) {
    Connection c = fresh();
    // The temporary vector dies at the end of this statement, so send has to keep its own copy of
    // the bytes.
    c.send(10, Bytes(3).data(), 3, true);
    c.send(14, Bytes(3).data(), 3, false);
    c.lastRecvSeq = 9;
    c.packetSeq = 9;
    c.ackPending = true;
    c.reset(NetAddress{0x0A000001u, 5}, 77, 12.5);
    EXPECT_EQ(c.address, (NetAddress{0x0A000001u, 5}));
    EXPECT_EQ(c.token, 77u);
    EXPECT_EQ(c.lastRecvTime, 12.5);
    EXPECT_EQ(c.lastSendTime, 12.5);
    EXPECT_TRUE(c.reliableQueue.empty());
    EXPECT_TRUE(c.unreliableQueue.empty());
    // Numbering starts at 1, which lets an ack of 0 mean that nothing has arrived yet.
    EXPECT_EQ(c.nextSendSeq, 1);
    EXPECT_EQ(c.lastRecvSeq, 0);
    EXPECT_EQ(c.packetSeq, 0);
    EXPECT_FALSE(c.ackPending);
}

TEST(Connection, SendAcceptsUpTo1168BytesOnBothChannels) {
    for (bool reliable : {true, false}) {
        Connection c = fresh();
        const Bytes big(1169, 0x5A);
        c.send(10, big.data(), 1168, reliable);
        // One byte over the limit is dropped without an error, and without using up a sequence
        // number. A gap in the numbers would block the peer, which takes reliable messages
        // strictly in order.
        c.send(10, big.data(), 1169, reliable);
        const size_t queued = reliable ? c.reliableQueue.size() : c.unreliableQueue.size();
        EXPECT_EQ(queued, 1u) << (reliable ? "reliable" : "unreliable");
        EXPECT_EQ(c.nextSendSeq, reliable ? 2 : 1);

        // The largest message fits one packet whatever the channel.
        const auto sent = flushAll(c, 1.0);
        ASSERT_EQ(sent.size(), 1u);
        const Packet p = parse(sent[0]);
        ASSERT_EQ(p.records.size(), 1u);
        EXPECT_EQ(p.records[0].payload.size(), 1168u);
        // The larger case is 11 + 6 + 1168 = 1185 bytes, still below the packet limit of 1200.
        EXPECT_EQ(sent[0].size(), 11u + (reliable ? 6u : 4u) + 1168u);
    }
}

TEST(Connection, SequenceNumbersWrapAt16Bits) {
    Connection c = fresh();
    // Starts at the top of the range so that the second message gets 0, an ordinary number after
    // the wrap.
    c.nextSendSeq = 65535;
    const uint8_t b = 0;
    c.send(10, &b, 1, true);
    c.send(10, &b, 1, true);
    EXPECT_EQ(queuedSeqs(c), (std::vector<uint16_t>{65535, 0}));
    // Both one-byte messages share a datagram, so one packet number is spent and the counter goes
    // from 65535 to 0.
    c.packetSeq = 65535;
    const auto sent = flushAll(c, 0.0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(parse(sent[0]).packetSeq, 65535);
    EXPECT_EQ(c.packetSeq, 0);
}

TEST(Connection, TwoLargeReliableMessagesLeaveInTwoPacketsWithTheSameAck) {
    Connection c = fresh();
    c.lastRecvSeq = 77;
    // One such message makes a packet of 11 + 6 + 1100 = 1117 bytes; a second could not be added,
    // and messages are not split.
    const Bytes a(1100, 0xAA), b(1100, 0xBB);
    c.send(18, a.data(), a.size(), true);
    c.send(19, b.data(), b.size(), true);
    const auto sent = flushAll(c, 1.0);
    ASSERT_EQ(sent.size(), 2u);
    const Packet p0 = parse(sent[0]), p1 = parse(sent[1]);
    EXPECT_EQ(p0.token, kToken);
    EXPECT_EQ(p0.packetSeq, 0);
    EXPECT_EQ(p1.packetSeq, 1);
    EXPECT_EQ(p0.ack, 77);
    EXPECT_EQ(p1.ack, 77);
    ASSERT_EQ(p0.records.size(), 1u);
    ASSERT_EQ(p1.records.size(), 1u);
    EXPECT_EQ(p0.records[0].id, 18);
    EXPECT_EQ(p0.records[0].seq, 1);
    EXPECT_EQ(p0.records[0].payload, a);
    EXPECT_EQ(p1.records[0].id, 19);
    EXPECT_EQ(p1.records[0].seq, 2);
    EXPECT_EQ(p1.records[0].payload, b);
    EXPECT_EQ(c.lastSendTime, 1.0);
}

TEST(Connection, FillsPacketsUpTo1200BytesAndPacksUnreliableBehindReliable) {
    Connection c = fresh();
    // 11 + (6 + 500) * 2 = 1023; a third reliable one would pass 1200.
    const Bytes half(500, 1);
    for (int i = 0; i < 3; ++i) c.send(10, half.data(), half.size(), true);
    // This unreliable payload fills the second packet to exactly 1200 bytes.
    const Bytes filler(1200 - 11 - 506 - 4, 2);
    c.send(14, filler.data(), filler.size(), false);
    c.send(17, half.data(), 1, false);
    const auto sent = flushAll(c, 1.0);
    // The last one-byte message needs only 5 bytes and would fit into the first packet, but goes
    // out alone: packets are filled in order, with no return to an earlier one.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 1023u);
    EXPECT_EQ(sent[1].size(), 1200u);
    EXPECT_EQ(sent[2].size(), 11u + 4u + 1u);
    const Packet p1 = parse(sent[1]);
    ASSERT_EQ(p1.records.size(), 2u);
    EXPECT_TRUE(p1.records[0].reliable);
    EXPECT_FALSE(p1.records[1].reliable);
    EXPECT_EQ(p1.records[1].id, 14);
    // Unreliable messages are forgotten once sent. Reliable ones stay queued until an ack covers
    // them, because they may have to go again.
    EXPECT_TRUE(c.unreliableQueue.empty());
    EXPECT_EQ(c.reliableQueue.size(), 3u);
}

TEST(Connection, SendsOnlyTheOldest96ReliableMessages) {
    Connection c = fresh();
    // With one-byte payloads the total stays far below the byte limit on unacknowledged data, so
    // the limit met here is the number of messages.
    for (int i = 0; i < 100; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        c.send(10, &b, 1, true);
    }
    std::vector<uint16_t> seen;
    for (const Bytes& d : flushAll(c, 1.0))
        for (const Record& r : parse(d).records) seen.push_back(r.seq);
    ASSERT_EQ(seen.size(), 96u);
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), 96);

    // Acknowledging four lets exactly the four waiting ones go, before any resend is due.
    std::vector<Delivered> got;
    // The flush at 1.1 comes only 0.1 seconds after the first sending, so messages 5 to 96 are not
    // yet due and the freed places show up alone.
    ASSERT_TRUE(receiveInto(c, build(kToken, 4), 1.05, got));
    seen.clear();
    for (const Bytes& d : flushAll(c, 1.1))
        for (const Record& r : parse(d).records) seen.push_back(r.seq);
    EXPECT_EQ(seen, (std::vector<uint16_t>{97, 98, 99, 100}));
}

TEST(Connection, APeerThatAcknowledgesNothingDrawsLittleAndThenOnlyTheOldest) {
    Connection c = fresh();
    const Bytes k(1000, 7);
    for (int i = 0; i < 20; ++i) c.send(10, k.data(), k.size(), true);
    // Counts records, not datagrams, so an empty keep-alive packet doesn't disturb the lists.
    auto seqs = [&](double now) {
        std::vector<uint16_t> seen;
        for (const Bytes& d : flushAll(c, now))
            for (const Record& r : parse(d).records) seen.push_back(r.seq);
        return seen;
    };
    // Before any acknowledgement only the first 8 KiB are in flight.
    EXPECT_EQ(seqs(1.0), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(seqs(1.25).size(), 8u) << "resent as usual at first";
    EXPECT_EQ(seqs(2.0).size(), 8u) << "a second without acknowledgement is still no back-off";
    // Then only the oldest, at 0.4, 0.8, 1.6, 2, 2... seconds.
    EXPECT_EQ(seqs(2.05), (std::vector<uint16_t>{1}));
    EXPECT_TRUE(seqs(2.4).empty());
    EXPECT_EQ(seqs(2.45), (std::vector<uint16_t>{1}));
    EXPECT_EQ(seqs(3.25), (std::vector<uint16_t>{1}));
    EXPECT_EQ(seqs(4.85), (std::vector<uint16_t>{1}));
    EXPECT_TRUE(seqs(6.8).empty());
    EXPECT_EQ(seqs(6.85), (std::vector<uint16_t>{1}));
    // The stall is counted from the first sending at 1.0, so 11.0 is exactly 10 seconds and
    // doesn't count yet. Resends don't restart this clock.
    EXPECT_FALSE(c.stalledFor(11.0, 10.0));
    EXPECT_TRUE(c.stalledFor(11.01, 10.0));

    // One acknowledgement ends it all: the whole window goes again.
    std::vector<Delivered> got;
    ASSERT_TRUE(receiveInto(c, build(kToken, 1), 7.0, got));
    EXPECT_FALSE(c.stalledFor(16.9, 10.0));
    // Messages 2 to 20 go out together: the ack ends the back-off and also lifts the 8 KiB limit
    // that had held back 9 to 20.
    EXPECT_EQ(seqs(7.0).size(), 19u);
}

TEST(Connection, CumulativeAckRemovesInWrapAroundOrder) {
    struct Row {
        const char* name;
        uint16_t firstSeq;
        uint16_t ack;
        std::vector<uint16_t> remaining;
    };
    // Each row queues four messages from firstSeq on. Numbers are compared by 16-bit distance, not
    // by size: with 65534, 65535, 0 and 1 queued, an ack of 0 confirms the first three. An ack of
    // 40000 is 39997 ahead of 3, more than half the range, so it counts as old and removes
    // nothing.
    const Row rows[] = {
        {"middle", 3, 5, {6}},
        {"all", 3, 6, {}},
        {"across the wrap", 65534, 0, {1}},
        {"older than the queue", 3, 2, {3, 4, 5, 6}},
        {"far older than the queue", 3, 40000, {3, 4, 5, 6}},
        {"zero after reset confirms nothing", 1, 0, {1, 2, 3, 4}},
    };
    for (const Row& row : rows) {
        Connection c = fresh();
        c.nextSendSeq = row.firstSeq;
        const uint8_t b = 0;
        for (int i = 0; i < 4; ++i) c.send(10, &b, 1, true);
        std::vector<Delivered> got;
        EXPECT_TRUE(receiveInto(c, build(kToken, row.ack), 1.0, got)) << row.name;
        EXPECT_EQ(queuedSeqs(c), row.remaining) << row.name;
        EXPECT_TRUE(got.empty()) << row.name;
    }
}

TEST(Connection, ResendsAfterTwoTenthsOfASecondAndNotBefore) {
    Connection c = fresh(0.0);
    const Bytes payload = {1, 2, 3};
    c.send(10, payload.data(), payload.size(), true);
    ASSERT_EQ(flushAll(c, 0.0).size(), 1u);

    struct Step {
        double now;
        size_t packets;
    };
    // Nothing else is pending, so the only reason to send is the resend.
    const Step steps[] = {{0.1, 0}, {0.19, 0}, {0.2, 1}, {0.3, 0}, {0.39, 0}, {0.41, 1}};
    EXPECT_EQ(c.resends, 0u);
    for (const Step& s : steps) {
        const auto sent = flushAll(c, s.now);
        ASSERT_EQ(sent.size(), s.packets) << "at " << s.now;
        if (s.packets == 1) {
            const Packet p = parse(sent[0]);
            ASSERT_EQ(p.records.size(), 1u);
            EXPECT_EQ(p.records[0].seq, 1);
            EXPECT_EQ(p.records[0].payload, payload);
        }
    }
    // The first sending is no resend; the two later ones are.
    EXPECT_EQ(c.resends, 2u);
}

TEST(Connection, KeepAliveOnlyAfterAQuarterSecondOfQuiet) {
    struct Row {
        double now;
        size_t packets;
    };
    // Exactly 0.25 seconds of quiet is not enough; it has to be exceeded.
    const Row rows[] = {{10.1, 0}, {10.25, 0}, {10.3, 1}};
    for (const Row& row : rows) {
        Connection c = fresh(10.0);
        c.lastRecvSeq = 42;
        const auto sent = flushAll(c, row.now);
        ASSERT_EQ(sent.size(), row.packets) << "at " << row.now;
        // A discarded empty packet still used up its packet sequence.
        EXPECT_EQ(c.packetSeq, 1) << "at " << row.now;
        if (row.packets == 1) {
            EXPECT_EQ(sent[0].size(), 11u);
            EXPECT_EQ(parse(sent[0]).ack, 42);
            EXPECT_EQ(c.lastSendTime, row.now);
        } else {
            // Dropping an empty packet must not count as sending. If it did, a caller that flushes
            // every few milliseconds would keep pushing the keep-alive back and the peer would
            // hear nothing.
            EXPECT_EQ(c.lastSendTime, 10.0);
        }
    }
    // The same rule on one connection over time: the silent flush used number 0, so the keep-alive
    // carries 1.
    Connection c = fresh(10.0);
    EXPECT_TRUE(flushAll(c, 10.1).empty());
    const auto sent = flushAll(c, 10.3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(parse(sent[0]).packetSeq, 1);
}

TEST(Connection, UnreliableMessagesGoOnceAndAlwaysFlushAPacket) {
    Connection c = fresh(5.0);
    const Bytes snap = {9, 9};
    c.send(14, snap.data(), snap.size(), false);
    // Only 0.01 seconds after the start, so the queued message is the sole reason for this packet.
    auto sent = flushAll(c, 5.01);
    ASSERT_EQ(sent.size(), 1u);
    const Packet p = parse(sent[0]);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_FALSE(p.records[0].reliable);
    EXPECT_EQ(p.records[0].id, 14);
    EXPECT_EQ(p.records[0].payload, snap);
    // An unreliable message is not kept for another try, even though no ack came.
    EXPECT_TRUE(flushAll(c, 5.02).empty());
}

TEST(Connection, ReliableRecordsAreTakenOnlyInOrderYetAlwaysAcknowledged) {
    struct Row {
        const char* name;
        uint16_t lastRecvSeq;
        uint16_t seq;
        bool delivered;
        uint16_t ackAfter;
    };
    // Only the number right after lastRecvSeq is taken, counted modulo 65536. An early record is
    // dropped and not stored; the peer resends it later, which costs bandwidth but needs no
    // reorder buffer.
    const Row rows[] = {
        {"next expected", 5, 6, true, 6},
        {"duplicate", 5, 5, false, 5},
        {"older", 5, 1, false, 5},
        {"early", 5, 7, false, 5},
        {"after 65535 comes 0", 65535, 0, true, 0},
        {"65535 after 65534", 65534, 65535, true, 65535},
        {"1 after 65535 is early", 65535, 1, false, 65535},
    };
    for (const Row& row : rows) {
        Connection c = fresh(0.0);
        c.lastRecvSeq = row.lastRecvSeq;
        std::vector<Delivered> got;
        Record rec{66, true, row.seq, {'h', 'i'}};
        ASSERT_TRUE(receiveInto(c, build(kToken, 0, {rec}), 0.05, got)) << row.name;
        EXPECT_EQ(got.size(), row.delivered ? 1u : 0u) << row.name;
        if (row.delivered) {
            EXPECT_EQ(got[0].id, 66) << row.name;
            EXPECT_EQ(got[0].payload, rec.payload) << row.name;
        }
        EXPECT_EQ(c.lastRecvSeq, row.ackAfter) << row.name;
        // Refused records ask for an ack as well. A duplicate often means that the earlier ack was
        // lost, and without a new one the peer would go on resending.
        EXPECT_TRUE(c.ackPending) << row.name;
        // Well inside the keep-alive time, so only the pending ack makes it send.
        const auto sent = flushAll(c, 0.1);
        ASSERT_EQ(sent.size(), 1u) << row.name;
        // An ack alone is a bare 11-byte header.
        EXPECT_EQ(sent[0].size(), 11u) << row.name;
        EXPECT_EQ(parse(sent[0]).ack, row.ackAfter) << row.name;
        EXPECT_FALSE(c.ackPending) << row.name;
        // The pending flag was cleared by the send, so one arrival draws one ack and not a stream
        // of them.
        EXPECT_TRUE(flushAll(c, 0.15).empty()) << row.name;
    }
}

TEST(Connection, UnreliableRecordsAreDeliveredWithoutOrderChecks) {
    Connection c = fresh();
    c.lastRecvSeq = 3;
    std::vector<Delivered> got;
    // Number 4 is expected. The early record 9 is dropped, yet the records behind it are still
    // handled, so refusing one doesn't end the packet. The two equal unreliable records both
    // arrive, since that channel has no duplicate check.
    const Bytes packet = build(kToken, 0,
                               {{64, false, 0, {1}},
                                {66, true, 9, {2}},  // early: dropped
                                {64, false, 0, {1}},
                                {65, true, 4, {3}},
                                {71, false, 0, {}}});
    ASSERT_TRUE(receiveInto(c, packet, 1.0, got));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].id, 64);
    EXPECT_EQ(got[1].id, 64);
    EXPECT_EQ(got[2].id, 65);
    EXPECT_EQ(got[2].payload, (Bytes{3}));
    EXPECT_EQ(got[3].id, 71);
    // An empty payload is a valid message and still reaches the handler.
    EXPECT_TRUE(got[3].payload.empty());
    EXPECT_EQ(c.lastRecvSeq, 4);
}

TEST(Connection, HeaderOnlyPacketIsAcceptedAndAppliesItsAck) {
    Connection c = fresh(0.0);
    const uint8_t b = 0;
    c.send(10, &b, 1, true);
    c.send(10, &b, 1, true);
    std::vector<Delivered> got;
    const Bytes packet = build(kToken, 1);
    ASSERT_EQ(packet.size(), 11u);
    EXPECT_TRUE(receiveInto(c, packet, 3.0, got));
    EXPECT_EQ(c.lastRecvTime, 3.0);
    EXPECT_EQ(queuedSeqs(c), (std::vector<uint16_t>{2}));
    EXPECT_TRUE(got.empty());
    // A packet without reliable records asks for no ack. Otherwise two idle ends would answer each
    // other's bare acks forever.
    EXPECT_FALSE(c.ackPending);
}

TEST(Connection, RejectedPacketsChangeNothing) {
    struct Row {
        const char* name;
        Bytes packet;
    };
    Bytes tenBytes = build(kToken, 1);
    tenBytes.pop_back();
    Bytes tokenOnly = build(kToken, 1);
    tokenOnly.resize(7);
    // Where an ack field is present it confirms message 1. If it were applied before the packet
    // had been fully checked, the queued message would vanish. Ten bytes lack just the ack's high
    // byte.
    const Row rows[] = {
        {"wrong token", build(kToken ^ 1u, 1, {{66, true, 1, {1}}, {64, false, 0, {2}}})},
        {"ten bytes", tenBytes},
        {"token only", tokenOnly},
        {"token cut short", Bytes{0x56, 0x59, 0x06, 0xD4, 0xC3}},
        {"header only", Bytes{0x56, 0x59, 0x06}},
    };
    for (const Row& row : rows) {
        Connection c = fresh(0.0);
        const uint8_t b = 0;
        c.send(10, &b, 1, true);
        std::vector<Delivered> got;
        EXPECT_FALSE(receiveInto(c, row.packet, 5.0, got)) << row.name;
        // A refused packet must not refresh the receive time, or stray datagrams could keep a dead
        // connection looking alive.
        EXPECT_EQ(c.lastRecvTime, 0.0) << row.name;
        EXPECT_EQ(c.reliableQueue.size(), 1u) << row.name;
        EXPECT_EQ(c.lastRecvSeq, 0) << row.name;
        EXPECT_FALSE(c.ackPending) << row.name;
        EXPECT_TRUE(got.empty()) << row.name;
    }
}

TEST(Connection, RecordCutShortEndsThePacketAfterEarlierRecords) {
    const Bytes good = build(kToken, 0, {{64, false, 0, {1, 2}}, {66, true, 1, {3}}});
    struct Row {
        const char* name;
        Bytes tail;
    };
    // The first tail announces 5 bytes and has 4. The second carries sequence 2, the next one
    // expected, but no length; lastRecvSeq must stay 1, so a number may be accepted only once the
    // whole record is known to be there. The other two break off in the middle of a 16-bit field.
    const Row rows[] = {
        {"length past the end", {65, 0, 0x05, 0x00, 1, 2, 3, 4}},
        {"reliable record without room for its length", {65, 1, 0x02, 0x00}},
        {"reliable record without its sequence", {65, 1, 0x02}},
        {"three stray bytes", {65, 0, 0x00}},
    };
    for (const Row& row : rows) {
        Connection c = fresh();
        Bytes packet = good;
        packet.insert(packet.end(), row.tail.begin(), row.tail.end());
        std::vector<Delivered> got;
        // The packet still counts as received, because its header was valid and the complete
        // records have already been delivered.
        ASSERT_TRUE(receiveInto(c, packet, 1.0, got)) << row.name;
        ASSERT_EQ(got.size(), 2u) << row.name;
        EXPECT_EQ(got[0].payload, (Bytes{1, 2})) << row.name;
        EXPECT_EQ(got[1].payload, (Bytes{3})) << row.name;
        EXPECT_EQ(c.lastRecvSeq, 1) << row.name;
    }
}

TEST(Connection, PayloadReaderCoversExactlyTheRecord) {
    Connection c = fresh();
    // The first text lacks 3 bytes, while the next record puts 5 more right behind it. A reader
    // spanning the whole packet would find enough and return bytes of the neighbour, so the
    // failure proves the boundary.
    const Bytes packet = build(kToken, 0, {{66, false, 0, {5, 0, 'a', 'b'}}, {64, false, 0, {7}}});
    std::vector<std::string> texts;
    std::vector<bool> oks;
    c.receive(packet.data(), packet.size(), 1.0, [&](uint8_t, ByteReader& r) {
        texts.push_back(r.str());  // announces 5 bytes, its record has 2
        oks.push_back(r.ok);
        return true;
    });
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "");
    EXPECT_FALSE(oks[0]);
    EXPECT_FALSE(oks[1]);  // 1 byte cannot hold a text length
}

TEST(Connection, ClosingInsideDeliverDiscardsTheRestOfThePacket) {
    auto c = std::make_unique<Connection>(fresh());
    const Bytes packet =
        build(kToken, 0, {{64, false, 0, {1}}, {66, true, 1, {2}}, {65, false, 0, {3}}});
    int calls = 0;
    const bool accepted =
        c->receive(packet.data(), packet.size(), 1.0, [&](uint8_t, ByteReader&) {
            ++calls;
            c->close();  // the handler dropped the player that owns the connection
        });
    EXPECT_TRUE(accepted);
    EXPECT_EQ(calls, 1);
}

// Two endpoints wired back to back through a lossy, duplicating, reordering
// in-memory network, with time stepped by hand.
struct Link {
    // order is the posting number and settles ties between equal arrival times.
    struct InFlight {
        double arrival;
        uint64_t order;
        Bytes bytes;
    };
    // Seeded by the test, so a failing row can be run again with the same losses and delays.
    std::mt19937 rng;
    double loss;
    double duplication;
    double maxDelay;
    std::vector<InFlight> flying;
    uint64_t counter = 0;

    Link(uint32_t seed, double lossRate, double dupRate, double delay)
        : rng(seed), loss(lossRate), duplication(dupRate), maxDelay(delay) {}

    double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

    void post(const uint8_t* d, size_t n, double now) {
        // Loss and delay are drawn for each copy separately, so one copy can be lost and the other
        // arrive, or both arrive at different times. chance() stays below 1 and is not below 0, so
        // a rate of 0.0 disables an effect completely.
        const int copies = chance() < duplication ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            if (chance() < loss) continue;
            flying.push_back({now + chance() * maxDelay, counter++, Bytes(d, d + n)});
        }
    }
    // Datagrams due by `now`, in arrival order (which reorders them).
    std::vector<Bytes> due(double now) {
        std::vector<InFlight> ready, later;
        // Splits the datagrams by arrival time. Those moved to later then replace the old list, so
        // each is handed out once.
        for (auto& f : flying) (f.arrival <= now ? ready : later).push_back(std::move(f));
        flying = std::move(later);
        std::sort(ready.begin(), ready.end(), [](const InFlight& a, const InFlight& b) {
            // With no delay, everything posted in one tick has the same arrival time, and
            // std::sort doesn't keep the order of equals. The posting number preserves it, which
            // keeps the clean row truly in order.
            return a.arrival != b.arrival ? a.arrival < b.arrival : a.order < b.order;
        });
        std::vector<Bytes> out;
        for (auto& f : ready) out.push_back(std::move(f.bytes));
        return out;
    }
};

// corrupt is set inside the delivery handler and checked after the run, since an ASSERT can't be
// used in a lambda that returns a value.
struct Endpoint {
    Connection conn;
    std::vector<uint32_t> received;  // numbers of reliable messages, in delivery order
    size_t unreliableSeen = 0;
    bool corrupt = false;
};

// The number comes first in little-endian order, so the receiver gets it back with r.u32(). The
// extra bytes only vary the size.
Bytes numbered(uint32_t n, size_t extra) {
    Bytes b = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    for (size_t i = 0; i < extra; ++i) b.push_back(static_cast<uint8_t>(n + i));
    return b;
}

TEST(ConnectionPump, DeliversReliableMessagesExactlyOnceInOrder) {
    struct Row {
        uint32_t seed;
        double loss;
        double duplication;
        double maxDelay;
    };
    const Row rows[] = {
        {1, 0.0, 0.0, 0.0},    // clean line
        {2, 0.2, 0.0, 0.03},   // loss
        {3, 0.0, 0.3, 0.0},    // duplication
        {4, 0.0, 0.0, 0.4},    // heavy reordering
        {5, 0.3, 0.2, 0.25},   // all at once
        {6, 0.5, 0.5, 0.5},    // a bad line
    };
    constexpr uint32_t kMessages = 600;
    // The resend time of 0.2 seconds is four of these ticks, so delays of up to 0.5 seconds cause
    // resends of messages that did arrive.
    constexpr double kTick = 0.05;
    for (const Row& row : rows) {
        Endpoint a, b;
        a.conn.reset(NetAddress{0x7F000001u, 1}, kToken, 0.0);
        b.conn.reset(NetAddress{0x7F000001u, 2}, kToken, 0.0);
        // Each direction has its own link and seed, so data and the acks coming back suffer
        // different losses.
        Link ab(row.seed, row.loss, row.duplication, row.maxDelay);
        Link ba(row.seed + 1000, row.loss, row.duplication, row.maxDelay);
        std::mt19937 sizes(row.seed);

        uint32_t sentA = 0, sentB = 0;
        double now = 0.0;
        int step = 0;
        const int kMaxSteps = 40000;
        auto receiveAll = [&](Endpoint& e, Link& link) {
            for (const Bytes& d : link.due(now)) {
                e.conn.receive(d.data(), d.size(), now, [&](uint8_t id, ByteReader& r) {
                    const uint32_t n = r.u32();
                    // Each message has at least four bytes, so a failed read here means that a
                    // payload was damaged or cut on the way.
                    if (!r.ok) e.corrupt = true;
                    if (id == 10) e.received.push_back(n);
                    else ++e.unreliableSeen;
                    return true;
                });
            }
        };
        auto queue = [&](Endpoint& e, uint32_t& sent) {
            // A burst now and then, so that the window and packet splitting are used.
            const uint32_t burst = std::uniform_int_distribution<uint32_t>(0, 12)(sizes);
            for (uint32_t i = 0; i < burst && sent < kMessages; ++i) {
                // At most 4 + 900 = 904 bytes, below the send limit. A larger message would be
                // dropped silently and the run could not finish.
                const Bytes p = numbered(sent++, std::uniform_int_distribution<size_t>(0, 900)(sizes));
                e.conn.send(10, p.data(), p.size(), true);
            }
            const Bytes u = numbered(0, 20);
            // The unreliable traffic has to share packets with the reliable messages without
            // disturbing their order.
            e.conn.send(14, u.data(), u.size(), false);
        };
        while ((a.received.size() < kMessages || b.received.size() < kMessages) &&
               step < kMaxSteps) {
            // Both ends receive before they flush, so acks for this tick's arrivals leave in the
            // same tick. What is posted now is seen in the next tick at the earliest.
            ++step;
            now = step * kTick;
            receiveAll(a, ba);
            receiveAll(b, ab);
            queue(a, sentA);
            queue(b, sentB);
            a.conn.flushTo([&](const uint8_t* d, size_t n) { ab.post(d, n, now); }, now);
            b.conn.flushTo([&](const uint8_t* d, size_t n) { ba.post(d, n, now); }, now);
        }
        // The step limit turns a connection that has locked up into a failure instead of an
        // endless loop; 40000 ticks are 2000 simulated seconds.
        ASSERT_LT(step, kMaxSteps) << "seed " << row.seed;
        for (const Endpoint* e : {&a, &b}) {
            EXPECT_FALSE(e->corrupt) << "seed " << row.seed;
            ASSERT_EQ(e->received.size(), kMessages) << "seed " << row.seed;
            // Comparing position with number catches gaps, duplicates and swaps together.
            for (uint32_t i = 0; i < kMessages; ++i)
                ASSERT_EQ(e->received[i], i) << "seed " << row.seed;
            // On lossy lines no arrival of unreliable messages is promised, so only loss-free rows
            // demand one.
            if (row.loss == 0.0) {
                EXPECT_GT(e->unreliableSeen, 0u) << "seed " << row.seed;
            }
        }
        // Everything delivered means everything acknowledged after a few more ticks.
        for (int extra = 0; extra < 400 && !(a.conn.reliableQueue.empty() &&
                                              b.conn.reliableQueue.empty());
             ++extra) {
            // The clock continues from the main loop, as the resend timers need. Nothing new is
            // queued, so the queues can only shrink as the last acks get through.
            ++step;
            now = step * kTick;
            receiveAll(a, ba);
            receiveAll(b, ab);
            a.conn.flushTo([&](const uint8_t* d, size_t n) { ab.post(d, n, now); }, now);
            b.conn.flushTo([&](const uint8_t* d, size_t n) { ba.post(d, n, now); }, now);
        }
        EXPECT_TRUE(a.conn.reliableQueue.empty()) << "seed " << row.seed;
        EXPECT_TRUE(b.conn.reliableQueue.empty()) << "seed " << row.seed;
        // Resends that arrived during these extra ticks must not have been delivered a second
        // time.
        EXPECT_EQ(a.received.size(), kMessages) << "seed " << row.seed;
    }
}

}  // namespace
}  // namespace vyr::unit

namespace vyr::unit {
namespace {

// Large payloads leave by reference (flushParts hands them over as the
// datagram's tail): joined, the parts must be exactly the datagrams of the
// copying flush, for any mix of sizes, kinds and resends.
TEST(ConnectionParts, HeadAndTailJoinIntoTheDatagramsOfTheCopyingFlush) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> size(0, 1168), kind(0, 3);
    // Two connections with the same start get the same messages, times and acks, so any difference
    // in output comes from the flush variant.
    Connection copying = fresh(), parted = fresh();
    size_t tails = 0;
    for (int round = 0; round < 40; ++round) {
        const double now = round * 0.1;  // resends every other round
        // Queues 0, 3, 6 or 9 messages, so some rounds consist of resends alone.
        for (int m = 0, n = kind(rng) * 3; m < n; ++m) {
            // About a quarter of the payloads may reach the full 1168 bytes, the others stay below
            // 300. That gives both packets shared by many small records and packets dominated by a
            // large one.
            Bytes payload(static_cast<size_t>(kind(rng) == 0 ? size(rng) : size(rng) % 300));
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(rng());
            const bool reliable = kind(rng) < 2;
            const uint8_t id = static_cast<uint8_t>(10 + m);
            copying.send(id, payload.data(), payload.size(), reliable);
            parted.send(id, payload.data(), payload.size(), reliable);
        }
        const std::vector<Bytes> want = flushAll(copying, now);
        std::vector<Bytes> got;
        parted.flushParts(
            [&](const uint8_t* head, size_t headBytes, const uint8_t* tail, size_t tailBytes) {
                // The parts are joined inside the callback, because the tail refers to memory that
                // belongs to the connection. A size of 0 means the head is the whole datagram.
                Bytes d(head, head + headBytes);
                if (tailBytes) {
                    d.insert(d.end(), tail, tail + tailBytes);
                    ++tails;
                }
                got.push_back(d);
            },
            now);
        // Compares the list of datagrams, so the packet boundaries must agree too, not just the
        // bytes in total.
        ASSERT_EQ(got, want) << "round " << round;
        // Acknowledge half of what is in flight, alike on both.
        if (round % 2 == 1 && !copying.reliableQueue.empty()) {
            // Acks are cumulative: with four messages queued this picks index 2 and removes three.
            // The queues hold the same numbers, so one value serves both.
            const uint16_t ack = copying.reliableQueue[copying.reliableQueue.size() / 2].seq;
            std::vector<Delivered> ignored;
            receiveInto(copying, build(kToken, ack), now, ignored);
            receiveInto(parted, build(kToken, ack), now, ignored);
        }
    }
    EXPECT_GT(tails, 10u);  // the by-reference path was taken
}

// A flush with nothing to say sends nothing, yet spends a packet number as
// a built-and-dropped packet always did: the numbers on the wire stay.
TEST(ConnectionParts, QuietFlushesStillSpendAPacketNumber) {
    struct Step {
        double now;
        bool queue;         // an unreliable message first
        int wantPacketSeq;  // of the datagram sent, -1 for none
    };
    // Each flush takes the next number, sent or not. The first two use 0 and 1 silently, so the
    // message at 0.15 goes out as 2. The flushes at 0.20 and 0.30 use 3 and 4; at 0.45 the last
    // send is 0.3 seconds back, so a keep-alive leaves as 5.
    const Step steps[] = {
        {0.05, false, -1}, {0.10, false, -1}, {0.15, true, 2},  {0.20, false, -1},
        {0.30, false, -1}, {0.45, false, 5},  {0.50, true, 6},  {0.55, false, -1},
    };
    Connection c = fresh();
    for (const Step& s : steps) {
        if (s.queue) c.send(20, Bytes{1, 2, 3}.data(), 3, false);
        const std::vector<Bytes> out = flushAll(c, s.now);
        if (s.wantPacketSeq < 0) {
            EXPECT_TRUE(out.empty()) << "at " << s.now;
        } else {
            ASSERT_EQ(out.size(), 1u) << "at " << s.now;
            EXPECT_EQ(parse(out[0]).packetSeq, s.wantPacketSeq) << "at " << s.now;
        }
    }
}

}  // namespace
}  // namespace vyr::unit
