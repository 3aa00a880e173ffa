// The grid behind the snapshot range search must never change a snapshot:
// every world below is broadcast by the server and by a plain walk over all
// players and vehicles written here, and the queued messages must agree byte
// for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "server/distance.h"
#include "server/server.h"
#include "server/snapshot_grid.h"
#include "server_support.h"

namespace vyr::unit {
namespace {

using Bytes = std::vector<uint8_t>;
using Messages = std::vector<std::pair<uint8_t, Bytes>>;

// The rule as stated: every candidate in ascending id order, sqrtf of the
// summed squares against 550, a message queued when the next entry could
// pass the 1000-byte budget.
Messages plainWalk(const Server& s, const Player& r, double) {
    Messages out;
    const bool onceASecond = s.ticksRun % static_cast<uint64_t>(s.tickrate) == 0;
    auto inRange = [&](const Vec3& a) {
        const float dx = a.x - r.state.position.x;
        const float dy = a.y - r.state.position.y;
        const float dz = a.z - r.state.position.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz) <= 550.0f;
    };
    auto close = [&](uint8_t id, ByteWriter& w, uint8_t& count) {
        if (count > 0) {
            w.buf[0] = count;
            out.emplace_back(id, w.buf);
        }
        w.buf.assign(1, 0);
        count = 0;
    };
    ByteWriter w;
    w.buf.assign(1, 0);
    uint8_t count = 0;
    for (const auto& [qid, q] : s.players) {
        if (qid == r.id || !q->hasState || !q->joined || !inRange(q->state.position)) continue;
        if (w.size() + 64 > 1000) close(MsgId::PlayerSnapshot, w, count);
        w.u16(qid);
        q->state.write(w);
        ++count;
    }
    close(MsgId::PlayerSnapshot, w, count);
    for (const auto& [vid, v] : s.vehicles) {
        if (v.driver == r.id) continue;
        if (v.driver == 0 && !onceASecond) continue;
        if (!inRange(v.state.position)) continue;
        if (w.size() + 64 > 1000) close(MsgId::VehicleSnapshot, w, count);
        w.u16(vid);
        v.state.write(w, static_cast<uint8_t>((v.state.flags & 0x7F) | (v.driver ? 0x80 : 0)));
        ++count;
    }
    close(MsgId::VehicleSnapshot, w, count);
    return out;
}

class SnapshotGridTest : public ::testing::Test {
protected:
    Player& add(uint16_t id, const Vec3& at, bool joined = true, bool hasState = true) {
        Player& p = addPlayer(server, id, "p" + std::to_string(id));
        p.state.position = at;
        p.state.vecB = Vec3{static_cast<float>(id), 0.5f, 0.25f};
        p.state.heading = static_cast<float>(id % 360);
        p.joined = joined;
        p.hasState = hasState;
        return p;
    }
    Vehicle& addVehicle(uint16_t id, const Vec3& at, uint16_t driver) {
        Vehicle& v = server.vehicles[id];
        v.id = id;
        v.state.position = at;
        v.state.flags = static_cast<uint8_t>(id * 37);
        v.driver = driver;
        return v;
    }
    // Broadcasts at `now` and compares every recipient's queue with the walk;
    // `parkedTurn` makes it the parked vehicles' once-a-second tick.
    void expectSameAsPlainWalk(double now, const std::string& world, bool parkedTurn = false) {
        for (auto& [id, p] : server.players) p->conn.unreliableQueue.clear();
        server.ticksRun = parkedTurn ? 0 : 1;
        server.broadcastSnapshots(now);
        for (const auto& [id, p] : server.players) {
            const Messages want = p->hasState ? plainWalk(server, *p, now) : Messages{};
            Messages got;
            for (const auto& m : p->conn.unreliableQueue) got.emplace_back(m.id, m.data);
            ASSERT_EQ(got, want) << world << ": recipient " << id;
        }
    }

    Server server;
};

TEST_F(SnapshotGridTest, RandomWorldsMatchThePlainWalk) {
    struct Row {
        const char* world;
        int players;
        int vehicles;
        float side;     // of the square the positions fall in
        float originX;  // its lower corner
        float originY;
    };
    const Row rows[] = {
        {"sparse city", 400, 60, 8000, -4000, -4000},
        {"crowd in a square", 120, 30, 400, 0, 0},
        {"far from the origin", 200, 20, 3000, 1.0e6f, -2.5e6f},
        {"around cell borders", 300, 40, 1800, -900, -900},
        {"tiny world", 3, 1, 10, 0, 0},
    };
    std::mt19937 rng(4242);
    for (const Row& row : rows) {
        server.players.clear();
        server.vehicles.clear();
        std::uniform_real_distribution<float> x(row.originX, row.originX + row.side);
        std::uniform_real_distribution<float> y(row.originY, row.originY + row.side);
        std::uniform_real_distribution<float> z(-40.0f, 40.0f);
        std::uniform_int_distribution<int> coin(0, 9);
        for (int i = 1; i <= row.players; ++i)
            add(static_cast<uint16_t>(i * 3), Vec3{x(rng), y(rng), z(rng)}, coin(rng) != 0, coin(rng) != 0);
        for (int i = 1; i <= row.vehicles; ++i) {
            const uint16_t driver = coin(rng) < 6 ? static_cast<uint16_t>(3 * (1 + i % row.players)) : 0;
            addVehicle(static_cast<uint16_t>(i), Vec3{x(rng), y(rng), z(rng)}, driver);
        }
        expectSameAsPlainWalk(1000.5, row.world);
        expectSameAsPlainWalk(1000.01, std::string(row.world) + ", parked vehicles' turn", true);
    }
}

TEST_F(SnapshotGridTest, EdgesOfTheRangeAndOddPositionsMatchThePlainWalk) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Recipient 1 sits on a cell corner; the others at the range and just
    // beyond it in every direction, across cell borders, in the third
    // dimension, far away, and at positions for which no range holds.
    add(1, Vec3{600.0f, 600.0f, 0});
    const float edge = 550.0f;
    const float past = std::nextafter(550.0f, 1000.0f);
    uint16_t id = 2;
    for (float d : {edge, past, 549.99f}) {
        add(id++, Vec3{600.0f + d, 600.0f, 0});
        add(id++, Vec3{600.0f - d, 600.0f, 0});
        add(id++, Vec3{600.0f, 600.0f + d, 0});
        add(id++, Vec3{600.0f, 600.0f - d, 0});
        add(id++, Vec3{600.0f, 600.0f, d});
    }
    add(id++, Vec3{600.0f + 330.0f, 600.0f + 440.0f, 0});  // 550 on the diagonal
    add(id++, Vec3{inf, 600.0f, 0});
    add(id++, Vec3{nan, 600.0f, 0});
    add(id++, Vec3{600.0f, -inf, 0});
    add(id++, Vec3{3.0e38f, 3.0e38f, 0});
    add(id++, Vec3{3.0e38f, 3.0e38f, 100.0f});
    add(id++, Vec3{-3.0e38f, 1.0f, 0});
    add(id++, Vec3{1.0e12f, 1.0e12f, 0});
    add(id++, Vec3{1.0e12f + 65536.0f, 1.0e12f, 0});
    add(id++, Vec3{nan, nan, nan});
    addVehicle(1, Vec3{600.0f + 550.0f, 600.0f, 0}, 2);
    addVehicle(2, Vec3{600.0f + past, 600.0f, 0}, 3);
    addVehicle(3, Vec3{inf, inf, inf}, 4);
    addVehicle(4, Vec3{3.0e38f, 3.0e38f, 0}, 5);
    expectSameAsPlainWalk(1000.5, "edges");
}

TEST_F(SnapshotGridTest, TwoHundredInRangeAreCutIntoMessagesOfEighteen) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0.0f, 300.0f);
    for (uint16_t i = 1; i <= 200; ++i) add(i, Vec3{pos(rng), pos(rng), 0});
    expectSameAsPlainWalk(1000.5, "crowd");
    const auto& q = server.players[1]->conn.unreliableQueue;
    ASSERT_EQ(q.size(), 12u);  // 199 others: 11 x 18 + 1
    EXPECT_EQ(q.back().data[0], 1);
}

TEST_F(SnapshotGridTest, MessagesStillQueuedKeepTheirBytesThroughTheNextBroadcast) {
    // Snapshot messages are slices of buffers that the next tick writes
    // again; a queue that was not flushed (a player gone before its flush)
    // must still hold what it was given.
    for (uint16_t i = 1; i <= 40; ++i) add(i, Vec3{static_cast<float>(i * 10), 0, 0});
    expectSameAsPlainWalk(1000.5, "first tick");
    const auto held = server.players[1]->conn.unreliableQueue;
    ASSERT_FALSE(held.empty());
    std::vector<Bytes> before;
    for (const auto& m : held) before.emplace_back(m.data);
    for (auto& [id, p] : server.players) p->state.position.y += 7.0f;
    expectSameAsPlainWalk(1000.55, "second tick");
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].data, before[i]) << "message " << i;
}

TEST(SnapshotGridCells, FindsExactlyWhatIsInRangeAcrossCellBorders) {
    // Pairs a little inside and outside the range, around cell borders,
    // compared with the range test on every candidate. Most recipients
    // stand in cells without candidates: with room for all of them, and
    // with room for few (the rest look their cells up every time).
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> pos(-6000.0f, 6000.0f);
    std::uniform_real_distribution<float> off(-560.0f, 560.0f);
    const float limit = squaredRangeLimit(550.0f);
    std::vector<SnapshotCandidate> cands;
    std::vector<Vec3> at;
    for (int i = 0; i < 2000; ++i) {
        const Vec3 a{pos(rng), pos(rng), 0};
        at.push_back(a);
        cands.push_back(SnapshotCandidate{Vec3{a.x + off(rng), a.y + off(rng), off(rng) / 8}, 0, 0, 0});
    }
    // With fewer candidates than recipients, cells without one are common.
    struct Case {
        size_t candidates;
        size_t room;
    };
    for (const Case c : {Case{2000, 0}, Case{300, 2000}, Case{300, 0}}) {
        const std::vector<SnapshotCandidate> some(cands.begin(),
                                                  cands.begin() + static_cast<std::ptrdiff_t>(c.candidates));
        SnapshotGrid grid;
        grid.build(some, c.room);
        std::vector<uint32_t> found;
        size_t pairs = 0;
        // Twice over: the second round reads what the first left behind.
        for (int round = 0; round < 2; ++round) {
            for (const Vec3& a : at) {
                ASSERT_TRUE(grid.inRange(a, limit, some, found));
                std::vector<uint32_t> want;
                for (uint32_t i = 0; i < some.size(); ++i)
                    if (squaredDistance(some[i].position, a) <= limit) want.push_back(i);
                ASSERT_EQ(found, want) << c.candidates << " candidates, room for " << c.room;
                pairs += want.size();
            }
        }
        EXPECT_GT(pairs, c.candidates);
    }
}

TEST(SnapshotGridCells, CrowdAroundTheRecipientMeansWalkEverything) {
    std::vector<SnapshotCandidate> cands(10, SnapshotCandidate{Vec3{1, 1, 1}, 0, 0, 0});
    cands.push_back(SnapshotCandidate{Vec3{5000, 5000, 0}, 0, 0, 0});
    SnapshotGrid grid;
    grid.build(cands);
    std::vector<uint32_t> found{42};
    EXPECT_FALSE(grid.inRange(Vec3{0, 0, 0}, 100.0f, cands, found));
    EXPECT_EQ(found, std::vector<uint32_t>{42});
    EXPECT_TRUE(grid.inRange(Vec3{5000, 5001, 0}, 100.0f, cands, found));
    EXPECT_EQ(found, std::vector<uint32_t>{10});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(grid.inRange(Vec3{nan, 0, 0}, 100.0f, cands, found));
    EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace vyr::unit
