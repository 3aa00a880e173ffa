#pragma once
// Remote operations: the remote console (RCON over TCP) and the monitoring
// endpoint (/metrics, /status.json over HTTP), each on threads of its own,
// and their bridge to the main loop. Remote commands are queued like console
// lines and run on the main thread, which hands their output back; the HTTP
// threads read only the report the main loop publishes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_endpoint.h"
#include "net/rcon_server.h"
#include "server/status_report.h"

namespace vyr {

class Server;

struct RemoteCommand {
    uint64_t ticket = 0;
    std::string line;
    std::string origin;  // "rcon 127.0.0.1:5678"
};

// Commands on their way from the listener thread to the main loop.
class RemoteCommandQueue {
public:
    // Beyond this, commands are refused (the client hears that the server
    // is busy) rather than piling up behind a stalled main loop.
    static constexpr size_t kMaxQueued = 64;

    // Any thread; false when full. Calls `wake` after queuing.
    bool push(RemoteCommand command);
    // Main thread: everything queued, oldest first.
    std::vector<RemoteCommand> takeAll();
    // Cuts the main loop's pause short so the command runs at once. Set
    // before the listener starts.
    std::function<void()> wake = [] {};

private:
    std::mutex mutex_;
    std::vector<RemoteCommand> queued_;
};

class RemoteOps {
public:
    // The report is published this often (and at start).
    static constexpr double kPublishInterval = 1.0;

    explicit RemoteOps(Server& server);
    ~RemoteOps();
    RemoteOps(const RemoteOps&) = delete;
    RemoteOps& operator=(const RemoteOps&) = delete;

    // Opens what the settings ask for; false (logged) when a configured
    // address is invalid or its port cannot be opened. Main thread, after
    // the server's settings are read.
    bool start(double now);
    // At the end of the main loop: answers the commands still queued (a
    // "quit" over RCON gets its reply), then stops the threads.
    void finish(double now);
    // Stops the threads (the answers ready by then still go out).
    void stop();
    // Main loop, once per pass: runs queued remote commands (they wake the
    // loop themselves).
    void onPass(double now);
    // When the report is next to be published (a job of the main loop's
    // schedule); +infinity when the metrics endpoint is off.
    double nextDue() const;
    // Makes a fresh report from the server's state and publishes it.
    void publish(double now);

    uint16_t rconPort() const { return rcon_.port(); }
    uint16_t metricsPort() const { return http_.port(); }
    bool rconEnabled() const { return rconEnabled_; }
    bool metricsEnabled() const { return metricsEnabled_; }

    RemoteCommandQueue commands;

private:
    std::shared_ptr<const StatusReport> current() const;
    void runCommands(double now);

    Server& server_;
    RconServer rcon_;
    HttpEndpoint http_;
    bool rconEnabled_ = false;
    bool metricsEnabled_ = false;
    double startedAt_ = 0.0;
    double nextPublish_ = 0.0;
    mutable std::mutex reportMutex_;
    std::shared_ptr<const StatusReport> report_;
};

}  // namespace vyr
