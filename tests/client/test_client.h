#pragma once
// A game client for end-to-end tests: handshake, the reliable message channel
// (numbered from 1, cumulative acks, in-order acceptance only, resends after
// 0.2 s, keep-alives), fragment joining and typed decoding of every message.
// Nothing here sleeps blindly: every wait polls the socket up to a deadline.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"
#include "udp_endpoint.h"

namespace vyr::testclient {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// One message delivered by the channel, in delivery order: reliable ones in
// channel order, unreliable ones as they arrived.
struct Message {
    uint8_t id = 0;
    bool reliable = false;
    bool fromFragments = false;
    size_t datagram = 0;  // index into TestClient::datagrams
    Bytes payload;
    bool wellFormed = false;
    ServerMessage body;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&body);
    }
};

// Every datagram the socket received, from anyone, in arrival order.
struct Datagram {
    Endpoint from;
    Bytes bytes;
    Clock::time_point at;
};

struct Notice {
    uint32_t token = 0;
    std::string reason;
};

struct ConnectResult {
    enum class Outcome { Accepted, Denied, NoReply };
    Outcome outcome = Outcome::NoReply;
    uint16_t playerId = 0;
    std::string reason;
    bool accepted() const { return outcome == Outcome::Accepted; }
    bool denied() const { return outcome == Outcome::Denied; }
};

class TestClient {
public:
    // Binds a socket to ip:localPort (0 = ephemeral). Several loopback
    // addresses (127.0.0.2, 127.0.0.3, ...) let one test act from several IPs.
    explicit TestClient(const std::string& ip = "127.0.0.2", uint16_t localPort = 0);

    bool isOpen() const { return socket_.isOpen(); }
    Endpoint local() const { return socket_.local(); }
    void setServer(uint16_t port, const std::string& ip = "127.0.0.1") { server_ = {ip, port}; }
    Endpoint server() const { return server_; }

    // Sends Connect and waits for the Accept or Deny that carries `token`,
    // repeating the Connect once a second while nothing comes. On Accept the
    // channel starts afresh (a reconnect from the same socket is the same
    // call with a new token).
    ConnectResult connect(uint16_t serverPort, const std::string& name, uint32_t token, Millis timeout = Millis(3000),
                          uint16_t version = kProtocolVersion);
    // connect, then wait for the end of the initial transfer and send
    // ClientReady. False if any step fails.
    bool join(uint16_t serverPort, const std::string& name, uint32_t token, Millis timeout = Millis(5000));
    // Tells the server we leave and forgets the connection.
    void disconnect();
    bool connected() const { return connected_; }
    uint16_t playerId() const { return playerId_; }
    uint32_t token() const { return token_; }

    // Sends an InfoQuery of `queryBytes` bytes and waits for the reply that
    // echoes `queryId`; returns the whole reply datagram.
    std::optional<Bytes> queryInfo(uint32_t queryId, size_t queryBytes = kInfoQueryMinBytes,
                                   Millis timeout = Millis(2000));

    // Queues a message and sends it at once (with anything else queued).
    void send(uint8_t id, const Bytes& payload, bool reliable = true);
    // Queues without sending; `flush` packs everything queued into packets.
    void queue(uint8_t id, const Bytes& payload, bool reliable = true);
    void flush();
    // Cuts a payload into Fragment pieces of `chunk` bytes, reliably.
    void sendFragmented(uint8_t id, const Bytes& payload, size_t chunk = kFragmentChunk);

    void sendRaw(const Bytes& datagram) { socket_.sendTo(server_, datagram); }
    void sendRawTo(const Endpoint& to, const Bytes& datagram) { socket_.sendTo(to, datagram); }

    // Receives, acknowledges, resends and keeps alive until `until`.
    void pumpUntil(Clock::time_point until);
    void pumpFor(Millis duration) { pumpUntil(Clock::now() + duration); }
    // Pumps until `done()` holds or `timeout` passes; returns done().
    bool waitFor(const std::function<bool()>& done, Millis timeout);

    // A copy of the first delivered message of type T at index >= from that
    // satisfies `match` (copies, since later pumps grow `received`).
    template <class T>
    std::optional<T> find(const std::function<bool(const T&)>& match = nullptr, size_t from = 0) const {
        for (size_t i = from; i < received.size(); ++i)
            if (const T* m = received[i].as<T>(); m && (!match || match(*m))) return *m;
        return std::nullopt;
    }
    template <class T>
    std::optional<T> waitForMessage(Millis timeout, const std::function<bool(const T&)>& match = nullptr,
                                    size_t from = 0) {
        waitFor([&] { return find<T>(match, from).has_value(); }, timeout);
        return find<T>(match, from);
    }
    template <class T>
    size_t count(const std::function<bool(const T&)>& match = nullptr, size_t from = 0) const {
        size_t n = 0;
        for (size_t i = from; i < received.size(); ++i)
            if (const T* m = received[i].as<T>(); m && (!match || match(*m))) ++n;
        return n;
    }
    template <class T>
    std::vector<T> all(size_t from = 0) const {
        std::vector<T> out;
        for (size_t i = from; i < received.size(); ++i)
            if (const T* m = received[i].as<T>()) out.push_back(*m);
        return out;
    }
    // The initial transfer of the current connection ended (ResourceStart
    // with the empty name).
    bool loaded() const;
    // Index into `received` where the current connection's messages begin.
    size_t connectedAt() const { return connectedAt_; }

    // Logs of what arrived.
    std::vector<Message> received;
    std::vector<Datagram> datagrams;
    std::vector<Notice> disconnects;  // Disconnect packets from the server
    std::vector<Notice> denies;
    std::vector<std::pair<uint32_t, uint16_t>> accepts;  // token, player id
    size_t malformedMessages = 0;  // decoded messages that broke their layout
    size_t badDataPackets = 0;     // data packets too short, cut, or with a foreign token
    size_t droppedReliable = 0;    // duplicates or out-of-order reliable records

    // Behaviour switches for tests of the server's channel.
    bool autoAck = true;     // acknowledge received reliable messages
    bool keepAlive = true;   // send header-only packets when quiet
    bool autoResend = true;  // resend unacknowledged messages

    uint16_t nextSendSeq() const { return nextSendSeq_; }
    uint16_t lastRecvSeq() const { return lastRecvSeq_; }
    size_t unacknowledged() const { return outgoing_.size(); }

private:
    struct Outgoing {
        uint16_t seq = 0;
        uint8_t id = 0;
        Bytes payload;
        std::optional<Clock::time_point> lastSent;
    };
    struct Unreliable {
        uint8_t id = 0;
        Bytes payload;
    };

    void resetChannel();
    // Waits up to maxWait for a datagram, then handles all that are there.
    void pumpOnce(Millis maxWait);
    void handleDatagram(const Endpoint& from, const Bytes& bytes);
    void handleData(const Bytes& bytes, size_t datagramIndex);
    void deliver(uint8_t id, bool reliable, Bytes payload, size_t datagramIndex, bool fromFragments);
    void joinFragment(const Bytes& piece, size_t datagramIndex);
    void service(Clock::time_point now, bool force);
    void emit(const Bytes& packet, Clock::time_point now);
    Bytes startPacket();

    UdpEndpoint socket_;
    Endpoint server_{"127.0.0.1", 0};

    bool connected_ = false;
    uint32_t token_ = 0;
    uint16_t playerId_ = 0;
    size_t connectedAt_ = 0;
    std::optional<uint32_t> pendingToken_;  // Connect sent, no answer yet
    std::optional<ConnectResult> connectAnswer_;

    std::deque<Outgoing> outgoing_;
    std::vector<Unreliable> unreliable_;
    uint16_t nextSendSeq_ = 1;
    uint16_t lastRecvSeq_ = 0;
    uint16_t packetSeq_ = 0;
    bool ackPending_ = false;
    Clock::time_point lastSend_{};

    Bytes fragmentBuffer_;
    uint8_t fragmentId_ = 0;
    uint32_t fragmentTotal_ = 0;
    bool fragmentActive_ = false;
};

}  // namespace vyr::testclient
