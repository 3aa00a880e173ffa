#pragma once
// What the server tells monitoring and panels: a copy of its state that the
// main loop publishes, and its two renderings (the Prometheus text
// exposition format for /metrics, JSON for /status.json). The renderings
// are pure and run on the HTTP threads, on a published copy only.
#include <cstdint>
#include <string>
#include <vector>

#include "server/stats.h"

namespace vyr {

struct StatusPlayer {
    uint16_t id = 0;
    std::string name;
    int pingMs = 0;  // smoothed round trip; 0 until measured
    bool joined = false;
};

struct StatusReport {
    std::string name;
    std::string gamemode;
    int maxPlayers = 0;
    int tickrate = 0;
    double uptimeSeconds = 0.0;
    std::vector<std::string> resources;  // started, in start order
    std::vector<StatusPlayer> players;   // ascending id
    uint64_t luaBytes = 0;               // the whole script state
    uint64_t luaLimitBytes = 0;          // each resource's cap (0: none)
    ServerStats stats;
};

std::string renderMetrics(const StatusReport& report);
std::string renderStatusJson(const StatusReport& report);

}  // namespace vyr
