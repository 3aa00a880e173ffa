/*
 * Drives one client connection over a UDP socket, single-threaded: network work happens only while
 * a caller pumps, waits or sends. Incoming datagrams go through handleDatagram, handleData and
 * deliver, which log them and append decoded messages to received, with fragments joined on the
 * way. Outgoing messages wait in outgoing_ or unreliable_ until service packs them into packets,
 * which also carry the ack for what has arrived. Reliable messages stay queued until acknowledged.
 * An Accept that answers connect resets this channel state, so messages queued before it are lost.
 */
#include "test_client.h"

#include <algorithm>

namespace vyr::testclient {

namespace {

constexpr size_t kMaxDatagram = 1200;
// Three header bytes, a 4-byte token, and two bytes each for packet counter and ack.
constexpr size_t kDataHeaderBytes = 11;
constexpr size_t kSendWindow = 96;
constexpr auto kResendInterval = Millis(200);
constexpr auto kKeepAlive = Millis(250);
constexpr auto kConnectRetry = Millis(1000);
// Longest single wait inside a pump, so timers keep running while idle.
constexpr auto kPollSlice = Millis(20);

// A time already past becomes 0, a poll that doesn't block. Fractions of a millisecond are cut
// off.
int toMillis(Clock::duration d) {
    auto ms = std::chrono::duration_cast<Millis>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

}  // namespace

TestClient::TestClient(const std::string& ip, uint16_t localPort) { socket_.open(ip, localPort); }

// Sequence numbers start at 1 while lastRecvSeq_ starts at 0, so an ack of 0 means nothing has
// arrived yet. The logs of datagrams and messages are left alone.
void TestClient::resetChannel() {
    outgoing_.clear();
    unreliable_.clear();
    nextSendSeq_ = 1;
    lastRecvSeq_ = 0;
    packetSeq_ = 0;
    ackPending_ = false;
    lastSend_ = Clock::now();
    fragmentBuffer_.clear();
    fragmentActive_ = false;
}

ConnectResult TestClient::connect(uint16_t serverPort, const std::string& name, uint32_t token, Millis timeout,
                                  uint16_t version) {
    server_.port = serverPort;
    connected_ = false;
    // Must be set before the first packet leaves, because handleDatagram accepts an answer only
    // while its token is pending.
    pendingToken_ = token;
    connectAnswer_.reset();
    const Bytes packet = makeConnect(version, token, name);
    const auto deadline = Clock::now() + timeout;
    auto nextAttempt = Clock::now();
    // The same packet is repeated once a second until an answer with this token arrives. On a
    // timeout the caller gets a default-constructed result.
    while (!connectAnswer_ && Clock::now() < deadline) {
        if (Clock::now() >= nextAttempt) {
            sendRaw(packet);
            nextAttempt = Clock::now() + kConnectRetry;
        }
        pumpOnce(std::min<Millis>(kPollSlice, std::chrono::duration_cast<Millis>(deadline - Clock::now())));
    }
    pendingToken_.reset();
    ConnectResult result = connectAnswer_.value_or(ConnectResult{});
    connectAnswer_.reset();
    return result;
}

// Connecting and loading share one deadline: if connecting uses 1200 ms of a 5000 ms timeout, 3800
// ms remain for the resources. ClientReady is sent only after the initial transfer is complete.
bool TestClient::join(uint16_t serverPort, const std::string& name, uint32_t token, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!connect(serverPort, name, token, timeout).accepted()) return false;
    if (!waitFor([&] { return loaded(); }, std::chrono::duration_cast<Millis>(deadline - Clock::now()))) return false;
    send(msg::ClientReady, encodeClientReady(), true);
    return true;
}

void TestClient::disconnect() {
    if (!connected_) return;
    sendRaw(makeDisconnect(token_));
    connected_ = false;
}

// Starts at connectedAt_ so that the end marker of an earlier connection, still in the log,
// doesn't count for this one.
bool TestClient::loaded() const {
    for (size_t i = connectedAt_; i < received.size(); ++i)
        if (const auto* m = received[i].as<ResourceStartMsg>(); m && m->resource.empty()) return true;
    return false;
}

// Replies are found in the datagram log, since handleDatagram does nothing else with them. The
// scan begins at the mark, so an older reply with the same id is not returned.
std::optional<Bytes> TestClient::queryInfo(uint32_t queryId, size_t queryBytes, Millis timeout) {
    const size_t mark = datagrams.size();
    sendRaw(makeInfoQuery(queryId, queryBytes));
    std::optional<Bytes> reply;
    waitFor(
        [&] {
            for (size_t i = mark; i < datagrams.size(); ++i) {
                const Datagram& d = datagrams[i];
                // Seven bytes are the header plus the query id, the least needed for the
                // comparison below.
                if (d.from.port != server_.port || d.bytes.size() < 7 || d.bytes[2] != uint8_t(Kind::InfoReply))
                    continue;
                WireReader r(d.bytes.data() + 3, d.bytes.size() - 3);
                if (r.u32() == queryId) {
                    reply = d.bytes;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return reply;
}

void TestClient::queue(uint8_t id, const Bytes& payload, bool reliable) {
    if (reliable) {
        // The sequence number is fixed here and kept across resends, so queue order is delivery
        // order.
        outgoing_.push_back({nextSendSeq_, id, payload, std::nullopt});
        ++nextSendSeq_;
    } else {
        unreliable_.push_back({id, payload});
    }
}

void TestClient::send(uint8_t id, const Bytes& payload, bool reliable) {
    queue(id, payload, reliable);
    flush();
}

void TestClient::flush() { service(Clock::now(), false); }

// Each piece repeats the inner id and the full size but has no offset, so the receiver relies on
// reliable ordering. With 2500 bytes and a chunk of 1000 the pieces hold 1000, 1000 and 500 bytes.
// The chunk must be above 0, or the loop would not advance.
void TestClient::sendFragmented(uint8_t id, const Bytes& payload, size_t chunk) {
    const size_t total = payload.size();
    size_t offset = 0;
    // The body runs at least once, so an empty payload still sends one piece, with a total of 0.
    do {
        const size_t n = std::min(chunk, total - offset);
        WireWriter w;
        w.u8(id).u32(static_cast<uint32_t>(total));
        w.bytes.insert(w.bytes.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                       payload.begin() + static_cast<std::ptrdiff_t>(offset + n));
        queue(msg::Fragment, w.bytes, true);
        offset += n;
    } while (offset < total);
    flush();
}

void TestClient::pumpOnce(Millis maxWait) {
    Bytes buffer;
    Endpoint from;
    // Only the first receive may block; the rest drain what is already there. Timers and acks are
    // served once afterwards, so one packet can acknowledge the whole batch.
    if (socket_.receive(buffer, from, static_cast<int>(std::max<long long>(0, maxWait.count())))) {
        handleDatagram(from, buffer);
        while (socket_.receive(buffer, from, 0)) handleDatagram(from, buffer);
    }
    service(Clock::now(), false);
}

void TestClient::pumpUntil(Clock::time_point until) {
    do {
        pumpOnce(Millis(toMillis(std::min<Clock::duration>(until - Clock::now(), kPollSlice))));
    } while (Clock::now() < until);
}

// The condition is tested before any pumping, so one that already holds returns at once even with
// a zero or negative timeout. It may run many times and should tolerate that.
bool TestClient::waitFor(const std::function<bool()>& done, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline) return done();
        pumpOnce(Millis(toMillis(std::min<Clock::duration>(deadline - now, kPollSlice))));
    }
    return true;
}

void TestClient::handleDatagram(const Endpoint& from, const Bytes& bytes) {
    // Position this datagram gets in the log; messages store it to point back to their source.
    const size_t index = datagrams.size();
    datagrams.push_back({from, bytes, Clock::now()});
    // Only the server's port speaks the protocol to us; anything else is
    // kept in the log for tests that listen as someone else.
    if (from.port != server_.port) return;
    if (bytes.size() < 3 || bytes[0] != kMagic0 || bytes[1] != kMagic1) return;
    WireReader r(bytes.data() + 3, bytes.size() - 3);
    switch (static_cast<Kind>(bytes[2])) {
    case Kind::Accept: {
        const uint32_t token = r.u32();
        const uint16_t id = r.u16();
        if (!r.exact()) return;
        accepts.emplace_back(token, id);
        // A repeated Accept, as a connect retry can cause, must not get past this test: it would
        // reset the sequence numbers in the middle of the session.
        if (pendingToken_ && *pendingToken_ == token && !connectAnswer_) {
            connectAnswer_ = ConnectResult{ConnectResult::Outcome::Accepted, id, {}};
            // Switch now: the first data packet may sit right behind the
            // Accept in the same drain of the socket.
            resetChannel();
            connected_ = true;
            token_ = token;
            playerId_ = id;
            connectedAt_ = received.size();
        }
        return;
    }
    case Kind::Deny: {
        Notice n;
        n.token = r.u32();
        n.reason = r.str();
        if (!r.exact()) return;
        denies.push_back(n);
        if (pendingToken_ && *pendingToken_ == n.token && !connectAnswer_)
            connectAnswer_ = ConnectResult{ConnectResult::Outcome::Denied, 0, n.reason};
        return;
    }
    case Kind::Disconnect: {
        Notice n;
        n.token = r.u32();
        n.reason = r.str();
        if (!r.exact()) return;
        disconnects.push_back(n);
        // A notice for another token is logged but doesn't end the current connection.
        if (connected_ && n.token == token_) connected_ = false;
        return;
    }
    case Kind::Data:
        handleData(bytes, index);
        return;
    default:
        return;
    }
}

void TestClient::handleData(const Bytes& bytes, size_t datagramIndex) {
    WireReader r(bytes.data() + 3, bytes.size() - 3);
    const uint32_t token = r.u32();
    r.u16();  // the sender's packet counter carries nothing we need
    const uint16_t ack = r.u16();
    if (!r.ok || !connected_ || token != token_) {
        ++badDataPackets;
        return;
    }
    // The ack is cumulative and is compared as a signed 16-bit distance, so it survives
    // wraparound. Ack 2 against seq 65535 gives 3 and removes the message; ack 5 against seq 6
    // gives -1 and keeps it.
    while (!outgoing_.empty() && static_cast<int16_t>(static_cast<uint16_t>(ack - outgoing_.front().seq)) >= 0)
        outgoing_.pop_front();
    // Four bytes are the smallest record: id, flags and a zero length. A reliable one needs six,
    // and the r.ok test below catches it when cut short.
    while (r.remaining() >= 4) {
        const uint8_t id = r.u8();
        const uint8_t flags = r.u8();
        const bool reliable = (flags & 1) != 0;
        const uint16_t seq = reliable ? r.u16() : 0;
        const uint16_t length = r.u16();
        if (!r.ok || r.remaining() < length) {
            ++badDataPackets;
            return;
        }
        std::string payload = r.chunk(length);
        if (reliable) {
            // Set for duplicates too: a repeat can mean that the earlier ack was lost, and it has
            // to be sent again.
            ackPending_ = true;
            // Only the direct successor is taken. After 4, a 6 is dropped and the ack stays at 4,
            // so the sender has to repeat from 5. The cast makes 0 follow 65535.
            if (seq != static_cast<uint16_t>(lastRecvSeq_ + 1)) {
                ++droppedReliable;
                continue;
            }
            lastRecvSeq_ = seq;
        }
        deliver(id, reliable, Bytes(payload.begin(), payload.end()), datagramIndex, false);
        if (!connected_) return;
    }
    // The server never pads packets; stray bytes mean a framing fault.
    if (r.remaining() != 0) ++badDataPackets;
}

// Pieces are not logged as messages; the joined whole comes back here with fromFragments set and
// the index of its last datagram. Malformed messages are logged as well, with the flag cleared.
void TestClient::deliver(uint8_t id, bool reliable, Bytes payload, size_t datagramIndex, bool fromFragments) {
    if (id == msg::Fragment && !fromFragments) {
        joinFragment(payload, datagramIndex);
        return;
    }
    DecodedMessage decoded = decodeServerMessage(id, payload);
    if (!decoded.wellFormed) ++malformedMessages;
    Message m;
    m.id = id;
    m.reliable = reliable;
    m.fromFragments = fromFragments;
    m.datagram = datagramIndex;
    m.payload = std::move(payload);
    m.wellFormed = decoded.wellFormed;
    m.body = std::move(decoded.body);
    received.push_back(std::move(m));
}

void TestClient::joinFragment(const Bytes& piece, size_t datagramIndex) {
    WireReader r(piece);
    const uint8_t inner = r.u8();
    const uint32_t total = r.u32();
    if (!r.ok || total > kFragmentLimit) {
        fragmentBuffer_.clear();
        fragmentActive_ = false;
        ++malformedMessages;
        return;
    }
    if (!fragmentActive_) {
        fragmentActive_ = true;
        fragmentId_ = inner;
        fragmentTotal_ = total;
    } else if (inner != fragmentId_ || total != fragmentTotal_) {
        fragmentBuffer_.clear();
        fragmentActive_ = false;
        ++malformedMessages;
        return;
    }
    const Bytes chunk = r.rest();
    // Pieces carry 1 to 1000 bytes; only an empty whole message has an empty piece.
    if (chunk.size() > kFragmentChunk || (chunk.empty() && total != 0)) ++malformedMessages;
    fragmentBuffer_.insert(fragmentBuffer_.end(), chunk.begin(), chunk.end());
    // For a total of 2500, sizes 1000 and 2000 return here and 2500 goes on. An empty message
    // completes with its single piece, since 0 < 0 is false.
    if (fragmentBuffer_.size() < fragmentTotal_) return;
    Bytes whole;
    whole.swap(fragmentBuffer_);
    fragmentActive_ = false;
    // An overrun fails the size test, and a fragment inside a fragment is refused instead of being
    // joined again.
    if (whole.size() != fragmentTotal_ || fragmentId_ == msg::Fragment) {
        ++malformedMessages;
        return;
    }
    deliver(fragmentId_, true, std::move(whole), datagramIndex, true);
}

Bytes TestClient::startPacket() {
    WireWriter w;
    writeHeader(w, Kind::Data);
    // The latest ack travels in each data packet, even when autoAck is off.
    w.u32(token_).u16(packetSeq_).u16(lastRecvSeq_);
    ++packetSeq_;
    return w.bytes;
}

void TestClient::emit(const Bytes& packet, Clock::time_point now) {
    socket_.sendTo(server_, packet);
    lastSend_ = now;
}

// Starts a packet before knowing whether there is anything to send; the end of the function sends
// it or takes back its number.
void TestClient::service(Clock::time_point now, bool force) {
    if (!connected_) return;
    Bytes packet = startPacket();
    bool wroteReliable = false;
    size_t looked = 0;
    for (auto& m : outgoing_) {
        // Skipped entries count too, so only the 96 oldest unacknowledged messages are considered.
        if (looked++ >= kSendWindow) break;
        // A message never sent goes out regardless; autoResend controls only repeats, which wait
        // at least 200 ms.
        if (m.lastSent && (!autoResend || now - *m.lastSent < kResendInterval)) continue;
        // The 6 bytes are id, flags, sequence and length. The second test keeps a bare header from
        // being sent ahead of an oversized record, which then gets a packet to itself. After a
        // 1000-byte fragment the packet holds 11 + 6 + 1005 = 1022 bytes, so another one starts a
        // new packet.
        if (packet.size() + m.payload.size() + 6 > kMaxDatagram && packet.size() > kDataHeaderBytes) {
            emit(packet, now);
            packet = startPacket();
        }
        WireWriter w;
        w.u8(m.id).u8(1).u16(m.seq).u16(static_cast<uint16_t>(m.payload.size())).raw(m.payload);
        packet.insert(packet.end(), w.bytes.begin(), w.bytes.end());
        m.lastSent = now;
        wroteReliable = true;
    }
    const bool hadUnreliable = !unreliable_.empty();
    for (const auto& m : unreliable_) {
        if (packet.size() + m.payload.size() + 4 > kMaxDatagram && packet.size() > kDataHeaderBytes) {
            emit(packet, now);
            packet = startPacket();
        }
        WireWriter w;
        w.u8(m.id).u8(0).u16(static_cast<uint16_t>(m.payload.size())).raw(m.payload);
        packet.insert(packet.end(), w.bytes.begin(), w.bytes.end());
    }
    unreliable_.clear();
    // Measured after the loops, so a packet emitted there already counts as recent traffic.
    const bool quiet = now - lastSend_ > kKeepAlive;
    if (hadUnreliable || wroteReliable || force || (ackPending_ && autoAck) || (keepAlive && quiet))
        emit(packet, now);
    else
        --packetSeq_;  // nothing left; keep the counter dense
    // Cleared even when autoAck held the ack back, so turning autoAck on later doesn't send a
    // packet for old messages.
    ackPending_ = false;
}

}  // namespace vyr::testclient
