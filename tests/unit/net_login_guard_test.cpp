// The remote console's log-in budgets, stepped by hand: per address, for all
// addresses together, and the exemption of addresses that have logged in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/login_guard.h"

namespace vyr::unit {
namespace {

NetAddress from(uint32_t n) { return NetAddress{0x0A000000u + n, 40000}; }

class LoginGuardTest : public ::testing::Test {
protected:
    LoginGuardTest() : guard(LoginGuard::Settings{}, [this](const std::string& line) { lines.push_back(line); }) {}

    LoginGuard::Verdict wrong(uint32_t n, double now) {
        return guard.attempt(from(n), now, [this] {
            ++checked;
            return false;
        });
    }
    LoginGuard::Verdict right(uint32_t n, double now) {
        return guard.attempt(from(n), now, [this] {
            ++checked;
            return true;
        });
    }
    size_t linesWith(const std::string& text) const {
        size_t n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }

    std::vector<std::string> lines;
    size_t checked = 0;
    LoginGuard guard;
};

TEST_F(LoginGuardTest, GuessesFromManyAddressesAreCheckedAtTheSharedRate) {
    const LoginGuard::Settings s;
    // 16,384 guesses from 7,000 addresses in 8 seconds, then quiet.
    const int guesses = 16384;
    const double seconds = 8.0;
    for (int i = 0; i < guesses; ++i) {
        const double now = 100.0 + seconds * i / guesses;
        wrong(static_cast<uint32_t>(i % 7000), now);
        guard.tick(now);
    }
    const double allowed = s.sharedBurst + s.sharedPerInterval / s.intervalSeconds * seconds;
    EXPECT_LE(checked, static_cast<size_t>(allowed) + 1);
    EXPECT_GE(checked, static_cast<size_t>(s.sharedBurst));
    EXPECT_EQ(linesWith("неверный пароль"), checked);
    // Quiet again: the interval's refusals are told in one line.
    guard.tick(100.0 + s.intervalSeconds + 1.0);
    guard.tick(100.0 + 3 * s.intervalSeconds);
    ASSERT_EQ(linesWith("отклонено без проверки"), 1u);
    EXPECT_NE(lines.back().find(std::to_string(guesses - checked)), std::string::npos) << lines.back();
}

TEST_F(LoginGuardTest, AnAddressThatLoggedInBeforeIsNotLockedOutByOthers) {
    ASSERT_EQ(right(1, 0.0), LoginGuard::Verdict::Accepted);
    for (uint32_t n = 100; n < 200; ++n) wrong(n, 1.0);
    struct Case {
        uint32_t address;
        LoginGuard::Verdict expected;
    };
    const std::vector<Case> cases = {
        {1, LoginGuard::Verdict::Accepted},  // known: still gets in
        {2, LoginGuard::Verdict::Refused},   // unknown: waits out the flood, unchecked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const size_t before = checked;
        EXPECT_EQ(right(c.address, 1.0), c.expected);
        EXPECT_EQ(checked - before, c.expected == LoginGuard::Verdict::Refused ? 0u : 1u);
    }
    // Once the shared budget has refilled, a new address gets in too.
    EXPECT_EQ(right(2, 1.0 + LoginGuard::Settings{}.intervalSeconds), LoginGuard::Verdict::Accepted);
}

TEST_F(LoginGuardTest, AKnownAddressKeepsItsOwnLimit) {
    const LoginGuard::Settings s;
    ASSERT_EQ(right(1, 0.0), LoginGuard::Verdict::Accepted);
    for (int i = 0; i < static_cast<int>(s.burst); ++i) EXPECT_EQ(wrong(1, 1.0), LoginGuard::Verdict::Wrong);
    EXPECT_EQ(right(1, 1.0), LoginGuard::Verdict::Refused);
    EXPECT_EQ(linesWith("временно отклоняются"), 1u);
    EXPECT_EQ(right(1, 1.0 + s.refillSeconds), LoginGuard::Verdict::Accepted);
}

}  // namespace
}  // namespace vyr::unit
