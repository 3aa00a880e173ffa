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

// Who can be seen this tick, in ascending id order, with each entry already
// encoded: an entry does not depend on the recipient, so a tick encodes each
// player and vehicle once however many recipients see it. Positions are kept
// as packed arrays so the distance pass reads nothing else.
struct Candidates {
    std::vector<float> x, y, z;
    std::vector<uint16_t> id;      // player or vehicle id
    std::vector<uint16_t> driver;  // vehicles only
    ByteWriter encoded;            // entries back to back, `entrySize` each
    size_t entrySize = 0;

    void add(const Vec3& at, uint16_t ident, uint16_t drivenBy) {
        x.push_back(at.x);
        y.push_back(at.y);
        z.push_back(at.z);
        id.push_back(ident);
        driver.push_back(drivenBy);
    }
    size_t size() const { return id.size(); }
};

// Squared distances from `at` to every candidate, summed in the same order
// as squaredDistance so the range test rounds alike.
void squaredDistances(const Candidates& c, const Vec3& at, std::vector<float>& out) {
    const size_t n = c.size();
    out.resize(n);
    const float* xs = c.x.data();
    const float* ys = c.y.data();
    const float* zs = c.z.data();
    float* d2 = out.data();
    for (size_t i = 0; i < n; ++i) {
        const float dx = xs[i] - at.x;
        const float dy = ys[i] - at.y;
        const float dz = zs[i] - at.z;
        d2[i] = dx * dx + dy * dy + dz * dz;
    }
}

// Queues the entries of the candidates in range (d2 at most `rangeLimit`) on
// `conn` as messages of count byte plus entries, under the budget rule.
template <class Skip>
void queueSnapshots(Connection& conn, uint8_t msgId, const Candidates& c,
                    const std::vector<float>& d2, float rangeLimit, std::vector<uint8_t>& msg,
                    Skip&& skip) {
    msg.resize(1);
    uint8_t count = 0;
    const size_t n = c.size();
    for (size_t i = 0; i < n; ++i) {
        if (!(d2[i] <= rangeLimit) || skip(c, i)) continue;
        if (msg.size() + kEntryReserve > kSnapshotBudget) {
            if (count > 0) {
                msg[0] = count;
                conn.send(msgId, msg.data(), msg.size(), false);
            }
            msg.resize(1);
            count = 0;
        }
        const size_t end = msg.size();
        msg.resize(end + c.entrySize);
        std::memcpy(msg.data() + end, c.encoded.data() + i * c.entrySize, c.entrySize);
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
    // driven or whose once-a-second turn it is.
    Candidates seenPlayers;
    seenPlayers.entrySize = kPlayerEntrySize;
    for (auto& [pid, q] : players) {
        if (!q->hasState || !q->joined) continue;
        seenPlayers.add(q->state.position, pid, 0);
        seenPlayers.encoded.u16(pid);
        q->state.write(seenPlayers.encoded);
    }
    Candidates seenVehicles;
    seenVehicles.entrySize = kVehicleEntrySize;
    for (auto& [vid, v] : vehicles) {
        if (v.driver == 0 && !onceASecond) continue;
        seenVehicles.add(v.state.position, vid, v.driver);
        seenVehicles.encoded.u16(vid);
        // Bit 7 tells clients whether to interpolate or to leave it parked.
        const uint8_t flag =
            static_cast<uint8_t>((v.state.flags & 0x7F) | (v.driver != 0 ? 0x80 : 0));
        v.state.write(seenVehicles.encoded, flag);
    }
    if (seenPlayers.size() == 0 && seenVehicles.size() == 0) return;

    std::vector<uint8_t> msg;
    msg.reserve(kSnapshotBudget);
    std::vector<float> d2;
    for (auto& [rid, r] : players) {
        if (!r->hasState) continue;
        const Vec3 at = r->state.position;
        const uint16_t self = rid;
        squaredDistances(seenPlayers, at, d2);
        queueSnapshots(r->conn, MsgId::PlayerSnapshot, seenPlayers, d2, kRangeLimit, msg,
                       [self](const Candidates& c, size_t i) { return c.id[i] == self; });
        // The driver's own client is the source of its vehicle's state.
        squaredDistances(seenVehicles, at, d2);
        queueSnapshots(r->conn, MsgId::VehicleSnapshot, seenVehicles, d2, kRangeLimit, msg,
                       [self](const Candidates& c, size_t i) { return c.driver[i] == self; });
    }
}

}  // namespace vyr
