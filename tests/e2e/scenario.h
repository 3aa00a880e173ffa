#pragma once
// Small helpers shared by the end-to-end tests: configurations, states and
// the barrier that proves the server has handled everything sent before it.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

#include "harness.h"
#include "test_client.h"

namespace vyr::e2e {

using namespace vyr::testclient;

// The world clock stands still so that Welcome and WorldSettings are
// predictable; everything else is at its default unless a test adds lines
// (a later line wins).
inline std::string quietConfig(const std::string& extra = {}) {
    return "name = E2E\nminute_seconds = 0\n" + extra;
}

inline PlayerStateBlock stateAt(float x, float y, float z) {
    PlayerStateBlock s;
    s.position = {x, y, z};
    return s;
}

// A state whose every field differs from its default, to catch a codec that
// drops or reorders a field.
inline PlayerStateBlock distinctiveState(float x, float y, float z) {
    PlayerStateBlock s;
    s.position = {x, y, z};
    s.vecB = {1.5f, -2.25f, 3.125f};
    s.heading = 271.5f;
    s.status = 0x1234;
    s.health = 187;
    s.armour = 42;
    s.weapon = 0xA2719263u;
    s.vecC = {-7.0f, 8.5f, -9.75f};
    s.vehicleId = 0;
    s.seat = -2;
    return s;
}

// A table case's name as a test name: its words run together.
inline std::string caseName(const char* words) {
    std::string name;
    for (const char* p = words; *p; ++p)
        if (*p != ' ') name += *p;
    return name;
}

// Joins a viewer and a mover near each other, each with a state, so that
// snapshots flow to the viewer; true once the first one is in. What the
// tests of runaway scripts watch to see the tick stall and come back.
inline bool startSnapshots(const ServerProcess& server, TestClient& viewer, TestClient& mover, Millis timeout) {
    if (!viewer.join(server.port(), "Viewer", 1) || !mover.join(server.port(), "Mover", 2)) return false;
    // Snapshots go to players with a state, about players with one.
    viewer.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(0, 0, 0)), true);
    mover.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(1, 1, 0)), true);
    return viewer.waitForMessage<PlayerSnapshotMsg>(timeout).has_value();
}

// The line the server sends everyone when player `name` says `text`.
inline std::string chatLine(const std::string& name, const std::string& text) {
    return "~b~" + name + "~s~: " + text;
}

// Waits for the chat line `text` at `c`, at or after `from` in c.received.
inline std::optional<ChatLineMsg> waitChat(TestClient& c, const std::string& text, size_t from = 0,
                                           Millis timeout = Millis(5000)) {
    return c.waitForMessage<ChatLineMsg>(timeout, [&](const ChatLineMsg& m) { return m.text == text; }, from);
}

// The clients that one test joins to its server (Connect, the initial
// transfer, ClientReady), each on the loopback address it names; they live
// as long as this set. A join that fails ends the test as an ASSERT would:
// the failure is recorded and gtest reports the exception that ends it.
class JoinedClients {
public:
    explicit JoinedClients(const ServerProcess& server) : server_(server) {}
    TestClient& join(const std::string& ip, const std::string& name, uint32_t token) {
        TestClient& c = clients_.emplace_back(ip);
        if (!c.join(server_.port(), name, token)) {
            ADD_FAILURE() << name << " did not join from " << ip;
            throw std::runtime_error("join failed");
        }
        return c;
    }

private:
    const ServerProcess& server_;
    std::deque<TestClient> clients_;  // a deque: references stay valid as it grows
};

// The server handles datagrams from one socket in arrival order and never
// answers a broken one, so once the reply to this query is in, every earlier
// datagram from `c` has been handled. Returns the player count it reports.
inline int barrier(TestClient& c, uint32_t queryId) {
    auto reply = c.queryInfo(queryId);
    if (!reply) {
        ADD_FAILURE() << "no info reply to barrier query " << queryId;
        return -1;
    }
    return decodeInfoReply(*reply).players;
}

}  // namespace vyr::e2e
