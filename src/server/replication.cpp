#include <cmath>
#include <cstring>
#include <vector>

#include "server/distance.h"
#include "server/server.h"

namespace vyr {

void Server::sendInitialState(Player& newcomer) {
    Connection& conn = newcomer.conn;

    ByteWriter w;
    w.u16(newcomer.id);
    w.str(name);
    w.u16(static_cast<unsigned short>(maxPlayers));
    w.u8(static_cast<uint8_t>(hour));
    w.u8(static_cast<uint8_t>(minute));
    w.str(weather);
    conn.send(MsgId::Welcome, w, true);

    // Players still loading are announced too: they are present, only not
    // yet in snapshots.
    for (auto& [pid, other] : players) {
        if (pid == newcomer.id) continue;
        w.buf.clear();
        w.u16(pid);
        w.str(other->name);
        conn.send(MsgId::PlayerJoined, w, true);
        if (other->hasAppearance) {
            w.buf.clear();
            w.u16(pid);
            other->appearance.write(w);
            conn.send(MsgId::PlayerAppearance, w, true);
        }
    }

    for (auto& [vid, v] : vehicles) {
        w.buf.clear();
        v.writeInfo(w);
        conn.send(MsgId::VehicleInfo, w, true);
    }

    for (const Resource& res : resources) sendResource(&newcomer, res);

    // The empty name tells the client that loading is complete.
    w.buf.clear();
    w.str(std::string());
    conn.send(MsgId::ResourceStart, w, true);

    w.buf.clear();
    w.u16(newcomer.id);
    w.str(newcomer.name);
    for (auto& [pid, other] : players) {
        if (pid == newcomer.id) continue;
        other->conn.send(MsgId::PlayerJoined, w, true);
    }
}

namespace {

constexpr size_t kSnapshotBudget = 1000;
constexpr size_t kEntryReserve = 64;
constexpr size_t kPlayerEntrySize = 2 + PlayerState::kWireSize;   // 55
constexpr size_t kVehicleEntrySize = 2 + VehicleState::kWireSize;  // 51

// One candidate for everybody's snapshot, with its entry bytes already
// encoded: the entry does not depend on the recipient, so a tick encodes
// each player and vehicle once, however many recipients see it.
struct Candidate {
    Vec3 position;
    uint16_t id;       // player or vehicle id
    uint16_t driver;   // vehicles only
    size_t offset;     // of the entry in the encoded block
};

// Fills `msg` (count byte first) with the entries of the candidates in range
// of `at` and queues full messages on `conn` under the budget rule.
template <class Skip>
void queueSnapshots(Connection& conn, uint8_t msgId, const Vec3& at,
                    const std::vector<Candidate>& candidates, const std::vector<uint8_t>& encoded,
                    size_t entrySize, float rangeLimit, std::vector<uint8_t>& msg, Skip&& skip) {
    msg.resize(1);
    uint8_t count = 0;
    for (const Candidate& c : candidates) {
        if (skip(c)) continue;
        if (!(squaredDistance(c.position, at) <= rangeLimit)) continue;
        if (msg.size() + kEntryReserve > kSnapshotBudget) {
            if (count > 0) {
                msg[0] = count;
                conn.send(msgId, msg.data(), msg.size(), false);
            }
            msg.resize(1);
            count = 0;
        }
        const size_t at0 = msg.size();
        msg.resize(at0 + entrySize);
        std::memcpy(msg.data() + at0, encoded.data() + c.offset, entrySize);
        ++count;
    }
    if (count > 0) {
        msg[0] = count;
        conn.send(msgId, msg.data(), msg.size(), false);
    }
}

}  // namespace

void Server::broadcastSnapshots(double now) {
    static const float kRangeLimit = squaredRangeLimit(kSnapshotRange);

    // With ticks 1/tickrate apart this holds in about one tick per second.
    const bool onceASecond = tickrate > 0 ? std::fmod(now, 1.0) < 1.0 / tickrate : true;

    // Who can be seen: joined players with a state, and vehicles that are
    // driven or whose once-a-second turn it is. Ascending id order is kept.
    std::vector<Candidate> seenPlayers;
    ByteWriter playerBytes;
    for (auto& [pid, q] : players) {
        if (!q->hasState || !q->joined) continue;
        seenPlayers.push_back(Candidate{q->state.position, pid, 0, playerBytes.size()});
        playerBytes.u16(pid);
        q->state.write(playerBytes);
    }
    std::vector<Candidate> seenVehicles;
    ByteWriter vehicleBytes;
    for (auto& [vid, v] : vehicles) {
        if (v.driver == 0 && !onceASecond) continue;
        seenVehicles.push_back(Candidate{v.state.position, vid, v.driver, vehicleBytes.size()});
        vehicleBytes.u16(vid);
        // Bit 7 tells clients whether to interpolate or to leave it parked.
        const uint8_t flag =
            static_cast<uint8_t>((v.state.flags & 0x7F) | (v.driver != 0 ? 0x80 : 0));
        v.state.write(vehicleBytes, flag);
    }
    if (seenPlayers.empty() && seenVehicles.empty()) return;

    std::vector<uint8_t> msg;
    msg.reserve(kSnapshotBudget);
    for (auto& [rid, r] : players) {
        if (!r->hasState) continue;
        const Vec3 at = r->state.position;
        const uint16_t self = rid;
        queueSnapshots(r->conn, MsgId::PlayerSnapshot, at, seenPlayers, playerBytes.buf,
                       kPlayerEntrySize, kRangeLimit, msg,
                       [self](const Candidate& c) { return c.id == self; });
        // The driver's own client is the source of its vehicle's state.
        queueSnapshots(r->conn, MsgId::VehicleSnapshot, at, seenVehicles, vehicleBytes.buf,
                       kVehicleEntrySize, kRangeLimit, msg,
                       [self](const Candidate& c) { return c.driver == self; });
    }
}

}  // namespace vyr
