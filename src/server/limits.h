#pragma once
// The limits that keep hostile clients from costing more than they send,
// stalling the loop or growing memory without bound. Every field is a
// server.cfg key of the same name, read by the table in settings.cpp.
#include <cstddef>

#include "util/rate.h"

namespace vyr {

struct Limits {
    // Sessions.
    double proofTimeout = 5.0;          // proof_timeout: s from Accept to the first Data packet
    double ackTimeout = 10.0;           // ack_timeout: s with reliable messages out and none acknowledged
    double reconnectSilence = 2.0;      // reconnect_silence: s a player must be silent before a new token may replace it
    // Unverified replies (Deny, InfoReply, repeated Accept), in bytes.
    double replyBytesPerSecond = 1024;       // reply_bytes_per_second: per address
    double replyBurstBytes = 4096;           // reply_burst_bytes: per address
    double replyTotalBytesPerSecond = 65536; // reply_total_bytes_per_second: all addresses together
    double replyTotalBurstBytes = 131072;    // reply_total_burst_bytes
    // Admission work per address.
    double connectsPerSecond = 4;       // connects_per_second
    double connectBurst = 16;           // connect_burst
    // Work per receive pass.
    size_t maxDatagramsPerPass = 256;  // max_datagrams_per_pass
    // Outgoing reliable queue per player.
    size_t maxReliableMessages = 131072;        // max_reliable_messages
    size_t maxReliableBytes = 256u << 20;       // max_reliable_mb (MiB)
    // Reassembly of client messages sent in pieces.
    size_t fragmentBudgetBytes = 64u << 20;     // fragment_budget_mb (MiB), all players together
    double fragmentTimeout = 10.0;              // fragment_timeout: s without a piece before a series is dropped
    // Per-player inbound limits: records per second and burst.
    double chatPerSecond = 5, chatBurst = 20;             // chat_per_second, chat_burst
    double commandsPerSecond = 10, commandBurst = 30;     // commands_per_second, command_burst
    double eventsPerSecond = 200, eventBurst = 400;       // events_per_second, event_burst
    double eventBytesPerSecond = 1 << 20;                 // event_bytes_per_second
    double eventBurstBytes = 9u << 20;                    // event_burst_bytes: one 8 MiB event fits
    double floodKickSeconds = 5.0;                        // flood_kick_seconds: s over a limit before the kick

    bool operator==(const Limits&) const = default;
};

// One player's inbound budget (main thread).
struct InboundBudget {
    RateBucket chat, commands, events, eventBytes;
    double overSince = -1.0;   // first drop of the current run of drops, -1 for none
    double lastDrop = -1.0;
};

}  // namespace vyr
