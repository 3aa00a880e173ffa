#pragma once
// What the server counts about its own work, for monitoring. One plain
// struct on the Server, written and read on the main thread only: the
// metrics thread never sees it, it reads the copy that the main loop
// publishes for it. Counters only grow; the fields marked
// "gauge" hold a current value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr {

// Why the server threw away input, a session or a reply. A new reason goes
// before Count with its metric label in kDropReasonNames (lower case, words
// joined by '_'); the metrics endpoint lists every reason, also at zero.
enum class DropReason : uint8_t {
    Malformed,          // a datagram or record that fails its format checks
    ReceiveBudget,      // a receive pass that stopped at its datagram cap (the rest waits in the kernel)
    UnverifiedRate,     // a reply to an unverified source over its rate limit
    AdmissionRate,      // a Connect over the per-address admission limit
    UnprovenSession,    // a session that never proved its address
    NoAcknowledgement,  // a player that acknowledged nothing for too long
    SendQueueFull,      // a player whose outgoing reliable queue hit its cap
    FragmentBudget,     // a fragment over the reassembly budget
    FragmentExpired,    // a fragment series that stopped arriving
    ChatRate,           // a chat line over the player's limit
    CommandRate,        // a "/" command over the player's limit
    NetEventRate,       // a net event over the player's limit
    ReconnectTooSoon,   // a Connect with another token from a live player's endpoint that was not silent
    FloodKick,          // a player kicked for staying over an inbound limit
    Count
};

inline constexpr std::array<const char*, static_cast<size_t>(DropReason::Count)> kDropReasonNames = {
    "malformed",        "receive_budget", "unverified_rate", "admission_rate",
    "unproven_session", "no_ack",         "send_queue_full", "fragment_budget",
    "fragment_expired", "chat_rate",      "command_rate",    "net_event_rate",
    "reconnect_too_soon", "flood_kick",
};

// Upper bounds (seconds) of the tick-duration histogram; one more bucket,
// above the last bound, catches the rest.
inline constexpr std::array<double, 10> kTickBucketBounds = {0.0005, 0.001, 0.002, 0.005, 0.01,
                                                             0.02,   0.05,  0.1,   0.25,  1.0};

// One resource's share of the script host, kept current by the script
// watchdog. Empty while no watchdog fills it: the metrics endpoint then
// leaves the per-resource series out rather than showing zeros.
struct ResourceStats {
    std::string name;
    double cpuSeconds = 0.0;  // counter: time spent in its handlers and threads
    uint64_t luaBytes = 0;    // gauge: Lua memory it holds
    // Its scripts' HTTP requests: counters, and the gauge of those in flight.
    uint64_t httpRequests = 0;
    uint64_t httpFailures = 0;
    uint64_t httpInFlight = 0;
    double httpSeconds = 0.0;
};

struct ServerStats {
    // UDP traffic of the game port, every datagram (queries included). The
    // outgoing pair is copied from the socket's own counters before each
    // publication (UdpSocket counts every send, whoever makes it).
    uint64_t datagramsIn = 0;
    uint64_t bytesIn = 0;
    uint64_t datagramsOut = 0;
    uint64_t bytesOut = 0;
    // Reliable messages sent again because no acknowledgement came in time.
    uint64_t reliableResends = 0;
    std::array<uint64_t, static_cast<size_t>(DropReason::Count)> drops{};
    // "[lua] ..." failures: every protected call that failed.
    uint64_t scriptErrors = 0;
    // Ticks, their duration (start of the tick's scripts to the end of its
    // flush) and those that began more than one tick interval late.
    uint64_t ticks = 0;
    uint64_t lateTicks = 0;
    double tickSecondsSum = 0.0;
    std::array<uint64_t, kTickBucketBounds.size() + 1> tickBuckets{};
    std::vector<ResourceStats> resourceUsage;

    void drop(DropReason reason, uint64_t count = 1) { drops[static_cast<size_t>(reason)] += count; }
    uint64_t dropped(DropReason reason) const { return drops[static_cast<size_t>(reason)]; }

    void recordTick(double seconds, bool late) {
        ++ticks;
        if (late) ++lateTicks;
        tickSecondsSum += seconds;
        size_t i = 0;
        while (i < kTickBucketBounds.size() && seconds > kTickBucketBounds[i]) ++i;
        ++tickBuckets[i];
    }
};

}  // namespace vyr
