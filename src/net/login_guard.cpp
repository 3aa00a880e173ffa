/*
 * Gates remote-console password checks with token budgets that only wrong passwords spend. An
 * attempt first closes any finished refusal interval, then must pass its address's bucket and,
 * unless the address is known, the shared budget, before the password is compared. A success makes
 * the address known, while refusals are merely counted until tick writes one summary line.
 */
#include "net/login_guard.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "util/log.h"

namespace vyr {

LoginGuard::LoginGuard(Settings settings, Log log) : settings_(settings), log_(std::move(log)) {
    if (!log_) log_ = [](const std::string& line) { logf("%s", line.c_str()); };
}

// The pointer stays valid while other addresses are inserted, but a later call's sweep may erase
// its entry, so use it at once and don't keep it. With the default settings the rate is 0.5 tokens
// a second, so a drained bucket is full again after 10 seconds.
LoginGuard::Bucket* LoginGuard::bucketOf(uint32_t ip, double now) {
    const double rate = 1.0 / settings_.refillSeconds;
    auto it = perAddress_.find(ip);
    if (it == perAddress_.end()) {
        if (perAddress_.size() >= kMaxTracked) {
            // Forget addresses whose allowance has refilled: they lose
            // nothing by it. If none has, the table is full of attackers
            // and the newcomer is treated as out of attempts.
            for (auto e = perAddress_.begin(); e != perAddress_.end();) {
                e->second.allowance.refill(now, rate, settings_.burst);
                e = e->second.allowance.tokens >= settings_.burst ? perAddress_.erase(e) : std::next(e);
            }
            if (perAddress_.size() >= kMaxTracked) return nullptr;
        }
        it = perAddress_.emplace(ip, Bucket{}).first;
    }
    Bucket& b = it->second;
    b.allowance.refill(now, rate, settings_.burst);
    return &b;
}

// The set and the queue hold the same addresses. A repeated log-in returns early and keeps its old
// place, so the address forgotten is the one added earliest, not the one least recently used.
void LoginGuard::remember(uint32_t ip) {
    if (!known_.insert(ip).second) return;
    knownOrder_.push_back(ip);
    if (knownOrder_.size() > kMaxKnown) {
        known_.erase(knownOrder_.front());
        knownOrder_.pop_front();
    }
}

void LoginGuard::refuse(double now) {
    if (!counting_) {
        counting_ = true;
        intervalStart_ = now;
        refused_ = 0;
    }
    ++refused_;
}

// With a 10 second interval and a first refusal at 100, a call at 107 does nothing and one at 113
// reports 13 seconds.
void LoginGuard::tick(double now) {
    if (!counting_ || now - intervalStart_ < settings_.intervalSeconds) return;
    char line[512];
    std::snprintf(line, sizeof line,
                  "RCON: за %.0f с отклонено без проверки пароля попыток входа: %zu (слишком много неверных "
                  "паролей; адреса, с которых уже входили, не ограничены общим пределом)",
                  now - intervalStart_, refused_);
    log_(line);
    counting_ = false;
    throttleLines_ = 0;
}

LoginGuard::Verdict LoginGuard::attempt(const NetAddress& peer, double now, const std::function<bool()>& matches) {
    tick(now);
    Bucket* b = bucketOf(peer.ip, now);
    if (b == nullptr) {
        refuse(now);
        return Verdict::Refused;
    }
    if (b->allowance.tokens < 1.0) {
        if (!b->announced && throttleLines_ < kThrottleLinesPerInterval) {
            log_("RCON: слишком много неверных паролей с " + peer.ipString() +
                 ", попытки входа временно отклоняются");
            ++throttleLines_;
        }
        // Set even when the line cap kept the message back, so this address stays quiet until
        // another wrong password is checked.
        b->announced = true;
        refuse(now);
        return Verdict::Refused;
    }
    const double sharedRate = settings_.sharedPerInterval / settings_.intervalSeconds;
    // Guesses spread over many addresses meet the shared budget; an address
    // that has proved it knows the password is not held to it.
    const bool isKnown = known(peer.ip);
    if (!isKnown) {
        shared_.refill(now, sharedRate, settings_.sharedBurst);
        if (shared_.tokens < 1.0) {
            refuse(now);
            return Verdict::Refused;
        }
    }
    if (matches()) {
        log_("RCON: вход с " + peer.toString());
        remember(peer.ip);
        return Verdict::Accepted;
    }
    b->allowance.tokens -= 1.0;
    b->announced = false;
    shared_.take(now, sharedRate, settings_.sharedBurst);
    log_("RCON: неверный пароль с " + peer.toString());
    return Verdict::Wrong;
}

}  // namespace vyr
