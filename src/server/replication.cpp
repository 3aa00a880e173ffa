#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "server/distance.h"
#include "server/outgoing.h"
#include "server/snapshot_grid.h"
#include "server/server.h"
#include "util/prefetch.h"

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
static_assert(kPlayerEntrySize <= kEntryReserve && kVehicleEntrySize <= kEntryReserve);

constexpr size_t kChunkBytes = 64 * 1024;
static_assert(kSnapshotBudget <= Connection::kMaxMessage && kSnapshotBudget <= kChunkBytes);

// Makes chunk `i` the one being filled: a new one when there is none yet, or
// when a queue still holds a slice of it (a player gone before its flush).
void useChunk(SnapshotScratch& s, size_t i) {
    if (i == s.chunks.size() || s.chunks[i].use_count() != 1) {
        auto chunk = std::make_shared<std::vector<uint8_t>>(kChunkBytes);
        // Aliasing an empty owner: a pointer that counts no references.
        std::shared_ptr<const std::vector<uint8_t>> view(std::shared_ptr<const std::vector<uint8_t>>(), chunk.get());
        if (i == s.chunks.size()) {
            s.chunks.push_back(std::move(chunk));
            s.views.push_back(std::move(view));
        } else {
            s.chunks[i] = std::move(chunk);
            s.views[i] = std::move(view);
        }
    }
    s.chunk = i;
    s.chunkUsed = 0;
}

// Room for one message of up to the budget's size.
uint8_t* messageRoom(SnapshotScratch& s) {
    if (kChunkBytes - s.chunkUsed < kSnapshotBudget) useChunk(s, s.chunk + 1);
    return s.chunks[s.chunk]->data() + s.chunkUsed;
}

// Queues the `used` bytes written at messageRoom for `to`.
void queueWritten(SnapshotScratch& s, Player& to, uint8_t msgId, size_t used) {
    if (s.viaViews) queueShared(to, msgId, s.views[s.chunk], s.chunkUsed, used, Delivery::Unreliable);
    else queueShared(to, msgId, s.chunks[s.chunk], s.chunkUsed, used, Delivery::Unreliable);
    s.chunkUsed += used;
}

// Writes the entries of the candidates in range of `at` as messages (count
// byte first) for `to` under the budget rule. With `subset` only those
// candidates are looked at (indices, ascending, found by the grid, already
// in range); without it, all of them. The entry size is a constant so that
// each entry's copy is a few moves rather than a call.
template <size_t entrySize, class Skip>
void queueSnapshots(Player& to, uint8_t msgId, const Vec3& at,
                    const std::vector<SnapshotCandidate>& candidates, const std::vector<uint32_t>* subset,
                    const std::vector<uint8_t>& encoded, float rangeLimit, SnapshotScratch& s, Skip&& skip) {
    // Written by hand into room of the budget's size: a message never grows
    // past it, since an entry goes in only with kEntryReserve to spare.
    uint8_t* out = nullptr;
    size_t used = 1;
    uint8_t count = 0;
    auto add = [&](const SnapshotCandidate& c) {
        if (out && used + kEntryReserve > kSnapshotBudget) {
            out[0] = count;
            queueWritten(s, to, msgId, used);
            out = nullptr;
        }
        if (!out) {
            out = messageRoom(s);
            used = 1;
            count = 0;
        }
        std::memcpy(out + used, encoded.data() + c.offset, entrySize);
        used += entrySize;
        ++count;
    };
    if (subset) {
        for (uint32_t i : *subset)
            if (!skip(candidates[i])) add(candidates[i]);
    } else {
        for (const SnapshotCandidate& c : candidates)
            if (!skip(c) && squaredDistance(c.position, at) <= rangeLimit) add(c);
    }
    if (out) {
        out[0] = count;
        queueWritten(s, to, msgId, used);
    }
}

// The candidates in range of `at`, from the grid, or null when a walk over
// all of them is the cheaper way (a crowd around `at`).
const std::vector<uint32_t>* inRangeOf(SnapshotGrid& grid, const Vec3& at, float rangeLimit,
                                       const std::vector<SnapshotCandidate>& candidates,
                                       std::vector<uint32_t>& found) {
    return grid.inRange(at, rangeLimit, candidates, found) ? &found : nullptr;
}

}  // namespace

// The tick's time is not needed: the parked turn is counted in ticks.
void Server::broadcastSnapshots(double /*now*/) {
    if (!prepareSnapshots()) return;
    for (Player* r : players.list()) queueSnapshotsFor(*r, false);
}

bool Server::prepareSnapshots() {
    if (players.empty()) return false;  // nobody to see anything

    // Every tickrate-th tick, counted rather than read off the clock: a
    // clock fraction skips the turn when a late tick straddles the second,
    // and gives it twice when two ticks fall into its first 1/tickrate.
    const bool onceASecond = tickrate > 0 ? ticksRun % static_cast<uint64_t>(tickrate) == 0 : true;

    // Who can be seen: joined players with a state, and vehicles that are
    // driven or whose once-a-second turn it is. Ascending id order is kept.
    // Entries do not depend on the recipient, so each is encoded once.
    // The block is sized for everybody first and cut to what was written.
    SnapshotScratch& s = snapshotScratch_;
    s.players.clear();
    s.playerBytes.buf.resize(players.size() * kPlayerEntrySize);
    RawWriter pw{s.playerBytes.buf.data()};
    const std::vector<Player*>& list = players.list();
    for (size_t i = 0; i < list.size(); ++i) {
        // The records lie all over the heap: the next ones are fetched
        // while this one is encoded.
        if (i + kPrefetchAhead < list.size()) prefetchLines(list[i + kPrefetchAhead], kPlayerHotBytes);
        const Player* q = list[i];
        if (!q->hasState || !q->joined) continue;
        const uint16_t pid = q->id;
        const auto offset = static_cast<uint32_t>(pw.at - s.playerBytes.buf.data());
        s.players.push_back(SnapshotCandidate{q->state.position, pid, 0, offset});
        pw.u16(pid);
        q->state.write(pw);
    }
    s.playerBytes.buf.resize(static_cast<size_t>(pw.at - s.playerBytes.buf.data()));
    s.vehicles.clear();
    s.vehicleBytes.buf.resize(vehicles.size() * kVehicleEntrySize);
    RawWriter vw{s.vehicleBytes.buf.data()};
    for (auto& [vid, v] : vehicles) {
        if (v.driver == 0 && !onceASecond) continue;
        const auto offset = static_cast<uint32_t>(vw.at - s.vehicleBytes.buf.data());
        s.vehicles.push_back(SnapshotCandidate{v.state.position, vid, v.driver, offset});
        vw.u16(vid);
        // Bit 7 tells clients whether to interpolate or to leave it parked.
        const uint8_t flag =
            static_cast<uint8_t>((v.state.flags & 0x7F) | (v.driver != 0 ? 0x80 : 0));
        v.state.write(vw, flag);
    }
    s.vehicleBytes.buf.resize(static_cast<size_t>(vw.at - s.vehicleBytes.buf.data()));
    if (s.players.empty() && s.vehicles.empty()) return false;
    s.playerGrid.build(s.players, players.size());
    s.vehicleGrid.build(s.vehicles, players.size());
    useChunk(s, 0);
    return true;
}

void Server::queueSnapshotsFor(Player& r, bool flushedAtOnce) {
    static const float kRangeLimit = squaredRangeLimit(kSnapshotRange);
    if (!r.hasState) return;
    SnapshotScratch& s = snapshotScratch_;
    s.viaViews = flushedAtOnce;
    const Vec3 at = r.state.position;
    const uint16_t self = r.id;
    if (!s.players.empty()) {
        const std::vector<uint32_t>* subset = inRangeOf(s.playerGrid, at, kRangeLimit, s.players, s.inRange);
        queueSnapshots<kPlayerEntrySize>(r, MsgId::PlayerSnapshot, at, s.players, subset, s.playerBytes.buf,
                                         kRangeLimit, s, [self](const SnapshotCandidate& c) { return c.id == self; });
    }
    if (!s.vehicles.empty()) {
        const std::vector<uint32_t>* subset = inRangeOf(s.vehicleGrid, at, kRangeLimit, s.vehicles, s.inRange);
        // The driver's own client is the source of its vehicle's state.
        queueSnapshots<kVehicleEntrySize>(r, MsgId::VehicleSnapshot, at, s.vehicles, subset, s.vehicleBytes.buf,
                                          kRangeLimit, s,
                                          [self](const SnapshotCandidate& c) { return c.driver == self; });
    }
}

}  // namespace vyr
