#pragma once
// Runs the real server binary for one test: a private temp folder holding a
// copy of the binary, its server.cfg and resources, a free UDP port, stdin as
// a pipe for console lines, and server.log to watch. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vyr::e2e {

using Millis = std::chrono::milliseconds;

// Destroying a running ServerProcess stops it and expects exit status 0.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server with `config` (server.cfg text) and `resources`
    // (path under resources/ -> file content). The harness appends the port
    // it picked and, unless the text names a master on 127.0.0.1, `listed = 0`.
    // Returns true once the start line is in server.log.
    bool start(const std::string& config, const std::map<std::string, std::string>& resources = {},
               Millis timeout = Millis(10000));

    uint16_t port() const { return port_; }
    const std::string& folder() const { return folder_; }
    pid_t pid() const { return pid_; }

    // The whole of server.log as it stands now (empty if not there yet).
    std::string log() const;
    // Waits until server.log, from byte `from` on, contains `needle`.
    bool waitForLog(const std::string& needle, Millis timeout, size_t from = 0) const;
    // Number of log lines (from byte `from` on) that contain `needle`.
    size_t countLog(const std::string& needle, size_t from = 0) const;

    // Types one console line (a line feed is added).
    bool typeLine(const std::string& text);

    // SIGTERM, then waits up to `timeout` for the exit. Returns the exit
    // status, or -1 when the process had to be killed or was not running.
    int stop(Millis timeout = Millis(5000));
    bool running();

private:
    bool launch();
    void killHard();

    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int exitStatus_ = -1;
};

}  // namespace vyr::e2e
