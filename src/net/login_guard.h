#pragma once
// Decides which remote-console log-ins get their password checked: a budget
// of failed log-ins per address, and one for all addresses together, so that
// guessing from many addresses is as slow as from one. An address that has
// logged in before is not held to the shared budget: an attack from
// elsewhere cannot lock the operator out. Time is passed in (seconds, one
// clock); the guard writes its log lines through `Log`. One thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "net/socket.h"
#include "util/rate.h"

namespace vyr {

class LoginGuard {
public:
    struct Settings {
        // Failed log-ins per address: this many at once, then one more per
        // refill interval.
        double burst = 5.0;
        double refillSeconds = 2.0;
        // Failed log-ins from all addresses together: this many at once,
        // then `sharedPerInterval` per `intervalSeconds`. Also the interval
        // of the summary line of the attempts refused unchecked.
        double sharedBurst = 20.0;
        double sharedPerInterval = 50.0;
        double intervalSeconds = 10.0;
    };
    enum class Verdict { Accepted, Wrong, Refused };
    using Log = std::function<void(const std::string& line)>;

    // Addresses whose failures are remembered, and addresses known for a
    // successful log-in: a flood of spoofed or many addresses cannot grow
    // either table past this.
    static constexpr size_t kMaxTracked = 4096;
    static constexpr size_t kMaxKnown = 256;
    // Per-address throttle lines written in one interval; the rest are only
    // counted in the summary (7,000 addresses must not mean 7,000 lines).
    static constexpr size_t kThrottleLinesPerInterval = 5;

    // Without `log`, lines go to the server log.
    explicit LoginGuard(Settings settings, Log log = {});

    // One log-in attempt from `peer` at `now`. `matches` compares the
    // password; it is called only when the attempt is within the budgets.
    Verdict attempt(const NetAddress& peer, double now, const std::function<bool()>& matches);
    // Writes the summary of the interval that has ended by `now`, if any
    // attempt was refused in it. Call it now and then (each pass).
    void tick(double now);

    bool known(uint32_t ip) const { return known_.count(ip) != 0; }

private:
    struct Bucket {
        RateBucket allowance;    // failed log-ins; a new one starts full
        bool announced = false;  // the throttle's log line was written
    };
    Bucket* bucketOf(uint32_t ip, double now);
    void remember(uint32_t ip);
    void refuse(double now);

    Settings settings_;
    Log log_;
    std::unordered_map<uint32_t, Bucket> perAddress_;
    RateBucket shared_;
    std::unordered_set<uint32_t> known_;
    std::deque<uint32_t> knownOrder_;  // oldest first, for forgetting
    // The interval of refusals being counted: it starts at the first refusal.
    bool counting_ = false;
    double intervalStart_ = 0.0;
    size_t refused_ = 0;
    size_t throttleLines_ = 0;
    bool sharedAnnounced_ = false;
};

}  // namespace vyr
