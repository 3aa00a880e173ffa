#pragma once
// In-process server tests: a Server with a hand-stepped clock, clients
// admitted by feeding Connect datagrams to handlePacket from 127.0.0.x, and a
// loopback socket standing in for client endpoints to catch what the server
// sends straight through its socket. Queued game messages are read from the
// players' connection queues directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"
#include "net/socket.h"
#include "server/server.h"
#include "server_support.h"
#include "socket_support.h"
#include "util/log.h"
#include "util_test_support.h"

namespace vyr::unit {

// Sends the log to a file of its own while alive, so a test can read the
// lines it caused whatever earlier tests did to the console echo; the log is
// console-only again afterwards.
class LogCapture {
public:
    LogCapture() : path_(folder_.file("server.log")) { logOpen(path_, false); }
    ~LogCapture() { logOpen("", true); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::ifstream in(utf8Path(path_), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return fromLogText(all.str());
    }
    size_t count(const std::string& needle) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    TempFolder folder_{"vyr-log"};
    std::string path_;
};

inline std::vector<uint8_t> connectPacket(uint16_t version, uint32_t token, const std::string& nick) {
    ByteWriter w;
    writePacketHeader(w, PacketKind::Connect);
    w.u16(version);
    w.u32(token);
    w.str(nick);
    return w.buf;
}

// The ids of the reliable messages queued on a connection, oldest first.
inline std::vector<uint8_t> reliableIds(const Player& p) {
    std::vector<uint8_t> ids;
    for (const auto& m : p.conn.reliableQueue) ids.push_back(m.id);
    return ids;
}

inline std::vector<std::vector<uint8_t>> reliablePayloads(const Player& p, uint8_t id) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : p.conn.reliableQueue)
        if (m.id == id) out.push_back(m.data);
    return out;
}

inline std::vector<std::vector<uint8_t>> unreliablePayloads(const Player& p, uint8_t id) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : p.conn.unreliableQueue)
        if (m.id == id) out.push_back(m.data);
    return out;
}

inline std::string chatText(const std::vector<uint8_t>& payload) {
    ByteReader r(payload.data(), payload.size());
    std::string s = r.str();
    return r.ok ? s : std::string("<bad>");
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.consoleEnabled = false;
        server.clock = [this] { return now; };
        server.name = "Test server";
        server.gamemode = "test";
        // Reply and admission budgets are their own tests' business; the
        // others send far more markers and Connects than a second allows.
        server.settings.limits.replyBytesPerSecond = 0;
        server.settings.limits.replyTotalBytesPerSecond = 0;
        server.settings.limits.connectsPerSecond = 0;
        ASSERT_TRUE(server.socket.open(0));
        ASSERT_TRUE(peer.open());
    }

    void feed(const NetAddress& from, const std::vector<uint8_t>& bytes) {
        server.handlePacket(from, bytes.data(), bytes.size());
    }

    // The id now held by `from`, 0 for none.
    uint16_t idAt(const NetAddress& from) const {
        return server.playerByAddr.find(addressKey(from));
    }

    uint16_t connect(const NetAddress& from, const std::string& nick, uint32_t token = 0x1234,
                     uint16_t version = kProtocolVersion) {
        feed(from, connectPacket(version, token, nick));
        return idAt(from);
    }

    // A header-only Data packet from `from` with `token`: what a client
    // sends within 0.25 s of its Accept, proving its address.
    void speak(const NetAddress& from, uint32_t token, uint16_t ack = 0) {
        ByteWriter w;
        writePacketHeader(w, PacketKind::Data);
        w.u32(token);
        w.u16(0);
        w.u16(ack);
        feed(from, w.buf);
    }

    // Admits a client from 127.0.0.`last` (0: an address of its own, clear
    // of the per-address limit) on a port that nobody listens on, for players
    // whose straight-through packets don't matter.
    Player& admit(const std::string& nick, uint8_t last = 0) {
        if (last == 0) last = static_cast<uint8_t>(10 + (nextPort - 41000) % 240);
        const NetAddress from = loopback(last, nextPort++);
        const uint32_t token = 0x1000u + nextPort;
        const uint16_t id = connect(from, nick, token);
        if (id != 0) speak(from, token);
        Player* p = server.player(id);
        EXPECT_NE(p, nullptr) << "not admitted: " << nick;
        if (!p) throw std::runtime_error("admission failed");
        return *p;
    }

    static void clearQueues(Player& p) {
        p.conn.reliableQueue.clear();
        p.conn.unreliableQueue.clear();
    }
    void clearAllQueues() {
        for (auto& [id, p] : server.players) clearQueues(*p);
    }

    // Every datagram the server sent to the peer before a marker reply from
    // `from` (see sentBefore in server_support.h).
    std::vector<Datagram> sentBefore(const NetAddress& from) {
        return unit::sentBefore(server, peer, from, 0x4D41524Bu + markers++);
    }

    // Delivers one message to a player as its channel would.
    void message(Player& p, uint8_t id, const ByteWriter& payload) {
        ByteReader r(payload.data(), payload.size());
        server.handleMessage(p, id, r, now);
    }

    Server server;
    Peer peer;
    double now = 1000.0;
    uint16_t nextPort = 41000;
    uint32_t markers = 0;
};

}  // namespace vyr::unit
