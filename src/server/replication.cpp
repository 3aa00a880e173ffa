#include <cmath>
#include <cstring>
#include <vector>

#include "server/distance.h"
#include "server/outgoing.h"
#include "server/snapshot_grid.h"
#include "server/server.h"

namespace vyr {

void Server::sendInitialState(Player& newcomer) {
    queueMessage(newcomer, welcomeMessage(newcomer.id, name, maxPlayers, hour, minute, weather));

    // Players still loading are announced too: they are present, only not
    // yet in snapshots.
    for (auto& [pid, other] : players) {
        // Sessions that have not proven their address are nobody's business
        // yet; they are announced to everyone once they have.
        if (pid == newcomer.id || !other->announced) continue;
        queueMessage(newcomer, playerJoinedMessage(pid, other->name));
        if (other->hasAppearance) queueMessage(newcomer, playerAppearanceMessage(pid, other->appearance));
    }

    for (auto& [vid, v] : vehicles) queueMessage(newcomer, vehicleInfoMessage(v));

    for (const Resource& res : resources) sendResource(&newcomer, res);

    // The empty name tells the client that loading is complete.
    queueMessage(newcomer, resourceStartMessage(std::string()));
    // The others hear of the newcomer from announcePlayer, once its first
    // Data packet proved its address.
}

namespace {

constexpr size_t kSnapshotBudget = 1000;
constexpr size_t kEntryReserve = 64;
constexpr size_t kPlayerEntrySize = 2 + PlayerState::kWireSize;   // 55
constexpr size_t kVehicleEntrySize = 2 + VehicleState::kWireSize;  // 51

// Fills `msg` (count byte first) with the entries of the candidates in range
// of `at` and queues full messages for `to` under the budget rule. With
// `subset` only those candidates are looked at (indices, ascending, found by
// the grid); without it, all of them.
template <class Skip>
void queueSnapshots(Player& to, uint8_t msgId, const Vec3& at,
                    const std::vector<SnapshotCandidate>& candidates, const std::vector<uint32_t>* subset,
                    const std::vector<uint8_t>& encoded, size_t entrySize, float rangeLimit,
                    std::vector<uint8_t>& msg, Skip&& skip) {
    msg.resize(1);
    uint8_t count = 0;
    auto visit = [&](const SnapshotCandidate& c) {
        if (skip(c)) return;
        if (!(squaredDistance(c.position, at) <= rangeLimit)) return;
        if (msg.size() + kEntryReserve > kSnapshotBudget) {
            if (count > 0) {
                msg[0] = count;
                queueMessage(to, msgId, msg.data(), msg.size(), Delivery::Unreliable);
            }
            msg.resize(1);
            count = 0;
        }
        const size_t at0 = msg.size();
        msg.resize(at0 + entrySize);
        std::memcpy(msg.data() + at0, encoded.data() + c.offset, entrySize);
        ++count;
    };
    if (subset) {
        for (uint32_t i : *subset) visit(candidates[i]);
    } else {
        for (const SnapshotCandidate& c : candidates) visit(c);
    }
    if (count > 0) {
        msg[0] = count;
        queueMessage(to, msgId, msg.data(), msg.size(), Delivery::Unreliable);
    }
}

// The candidates in range of `at`, from the grid, or null when a walk over
// all of them is the cheaper way (a crowd around `at`).
const std::vector<uint32_t>* inRangeOf(const SnapshotGrid& grid, const Vec3& at, float rangeLimit,
                                       const std::vector<SnapshotCandidate>& candidates,
                                       std::vector<uint32_t>& found) {
    return grid.inRange(at, rangeLimit, candidates, found) ? &found : nullptr;
}

}  // namespace

// The tick's time is not needed: the parked turn is counted in ticks.
void Server::broadcastSnapshots(double /*now*/) {
    static const float kRangeLimit = squaredRangeLimit(kSnapshotRange);

    // Every tickrate-th tick, counted rather than read off the clock: a
    // clock fraction skips the turn when a late tick straddles the second,
    // and gives it twice when two ticks fall into its first 1/tickrate.
    const bool onceASecond = tickrate > 0 ? ticksRun % static_cast<uint64_t>(tickrate) == 0 : true;

    // Who can be seen: joined players with a state, and vehicles that are
    // driven or whose once-a-second turn it is. Ascending id order is kept.
    // Entries do not depend on the recipient, so each is encoded once.
    SnapshotScratch& s = snapshotScratch_;
    s.players.clear();
    s.playerBytes.buf.clear();
    for (auto& [pid, q] : players) {
        if (!q->hasState || !q->joined) continue;
        s.players.push_back(
            SnapshotCandidate{q->state.position, pid, 0, static_cast<uint32_t>(s.playerBytes.size())});
        s.playerBytes.u16(pid);
        q->state.write(s.playerBytes);
    }
    s.vehicles.clear();
    s.vehicleBytes.buf.clear();
    for (auto& [vid, v] : vehicles) {
        if (v.driver == 0 && !onceASecond) continue;
        s.vehicles.push_back(
            SnapshotCandidate{v.state.position, vid, v.driver, static_cast<uint32_t>(s.vehicleBytes.size())});
        s.vehicleBytes.u16(vid);
        // Bit 7 tells clients whether to interpolate or to leave it parked.
        const uint8_t flag =
            static_cast<uint8_t>((v.state.flags & 0x7F) | (v.driver != 0 ? 0x80 : 0));
        v.state.write(s.vehicleBytes, flag);
    }
    if (s.players.empty() && s.vehicles.empty()) return;
    s.playerGrid.build(s.players);
    s.vehicleGrid.build(s.vehicles);

    s.message.reserve(kSnapshotBudget);
    for (auto& [rid, r] : players) {
        if (!r->hasState) continue;
        const Vec3 at = r->state.position;
        const uint16_t self = rid;
        if (!s.players.empty()) {
            const std::vector<uint32_t>* subset = inRangeOf(s.playerGrid, at, kRangeLimit, s.players, s.inRange);
            queueSnapshots(*r, MsgId::PlayerSnapshot, at, s.players, subset, s.playerBytes.buf,
                           kPlayerEntrySize, kRangeLimit, s.message,
                           [self](const SnapshotCandidate& c) { return c.id == self; });
        }
        if (!s.vehicles.empty()) {
            const std::vector<uint32_t>* subset =
                inRangeOf(s.vehicleGrid, at, kRangeLimit, s.vehicles, s.inRange);
            // The driver's own client is the source of its vehicle's state.
            queueSnapshots(*r, MsgId::VehicleSnapshot, at, s.vehicles, subset, s.vehicleBytes.buf,
                           kVehicleEntrySize, kRangeLimit, s.message,
                           [self](const SnapshotCandidate& c) { return c.driver == self; });
        }
    }
}

}  // namespace vyr
