#pragma once
// The remote console's listener: its own thread accepts TCP connections,
// runs the protocol of net/rcon.h on each, checks passwords and throttles
// failed log-ins per address and for all addresses together
// (net/login_guard.h). Commands leave through `submit` (which queues
// them for the main loop); their output comes back through complete(). The
// thread never touches game state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace vyr {

class RconServer {
public:
    struct Settings {
        NetAddress bind;  // ip 0: every address
        std::string password;
        // Connections beyond this push out the oldest one that has not
        // logged in; when all have, the newcomer is closed.
        size_t maxConnections = 8;
        // A connection must log in within this time, and one that did is
        // closed after this long without a request.
        double loginSeconds = 10.0;
        double idleSeconds = 600.0;
        // Failed log-ins per address: this many at once, then one more
        // per refill interval. Attempts beyond are refused unchecked, and
        // so are those beyond the budget of all addresses together.
        double loginBurst = 5.0;
        double loginRefillSeconds = 2.0;
        // The grace a held chunk waits for the client (net/rcon.h).
        double holdSeconds = 0.3;
    };

    // Called on the listener thread for each command of a logged-in client:
    // the line and who sent it ("rcon 127.0.0.1:5678"). Returns false when the
    // command cannot be queued (the client is told the server is busy).
    using Submit = std::function<bool(uint64_t ticket, const std::string& line, const std::string& origin)>;

    RconServer();
    ~RconServer();
    RconServer(const RconServer&) = delete;
    RconServer& operator=(const RconServer&) = delete;

    // Binds and starts the thread; false (and nothing started) when the
    // address cannot be bound. `submit` must stay callable until stop().
    bool start(const Settings& settings, Submit submit);
    // Sends what is ready (for at most a second), closes every connection
    // and joins the thread. Safe to call twice.
    void stop();
    // The port bound; 0 before start.
    uint16_t port() const { return port_; }

    // The output of the command with this ticket. Any thread.
    void complete(uint64_t ticket, std::string output);

    // Constant-time comparison: the time taken does not depend on where the
    // texts differ, so it does not reveal the password byte by byte.
    static bool samePassword(const std::string& given, const std::string& expected);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    uint16_t port_ = 0;
};

}  // namespace vyr
