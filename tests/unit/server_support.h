#pragma once
// Pieces every in-process server test shares, whatever its fixture: a player
// record put straight into a Server, and the marker that proves what the
// server sent through its socket without a timed wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"
#include "server/server.h"
#include "socket_support.h"

namespace vyr::unit {

// A player record as admission leaves it, put into `server` without a
// socket or an event: connected from `address` with `token` since `now`, and
// found by that address. The caller sets the rest (joined, state, ...).
inline Player& addPlayer(Server& server, uint16_t id, const std::string& name, const NetAddress& address,
                         uint32_t token, double now = 0.0) {
    auto p = std::make_unique<Player>();
    p->id = id;
    p->name = name;
    p->conn.reset(address, token, now);
    Player& ref = *p;
    server.playerByAddr.set(addressKey(address), id);
    server.players[id] = std::move(p);
    return ref;
}

// The same at an address and with a token of its own, derived from the id
// (127.0.0.id, port 40000 + id, token 0x1000 + id), for tests that never
// send to it.
inline Player& addPlayer(Server& server, uint16_t id, const std::string& name) {
    return addPlayer(server, id, name, NetAddress{0x7F000000u | id, static_cast<uint16_t>(40000u + id)},
                     0x1000u + id);
}

inline std::vector<uint8_t> infoQuery(uint32_t queryId, size_t totalBytes) {
    ByteWriter w;
    writePacketHeader(w, PacketKind::InfoQuery);
    w.u32(queryId);
    while (w.size() < totalBytes) w.u8(0xAB);
    w.buf.resize(totalBytes);
    return w.buf;
}

// Every datagram the server sent to `peer` before a marker reply: the marker
// is an info query with id `marker` from `from` (an address `peer` receives
// for), whose reply leaves after anything sent earlier, so no timed wait is
// needed to prove that nothing came.
inline std::vector<Datagram> sentBefore(Server& server, Peer& peer, const NetAddress& from, uint32_t marker) {
    const std::vector<uint8_t> query = infoQuery(marker, 64);
    server.handlePacket(from, query.data(), query.size());
    std::vector<Datagram> got;
    Datagram d;
    while (peer.next(d)) {
        if (d.kind() == static_cast<uint8_t>(PacketKind::InfoReply) && d.bytes.size() >= 7) {
            ByteReader r(d.bytes.data(), d.bytes.size(), 3);
            if (r.u32() == marker) return got;
        }
        got.push_back(d);
    }
    ADD_FAILURE() << "marker reply never arrived";
    return got;
}

}  // namespace vyr::unit
