#pragma once
// Runs the real server binary for one test: a private temp folder holding a
// copy of the binary, its server.cfg and resources, a free UDP port, stdin as
// a pipe for console lines, and server.log to watch. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace vyr::e2e {

using Millis = std::chrono::milliseconds;

// How the server under test is started. By default the Linux binary of this
// build. VYR_SERVER_CMD replaces it with "launcher... /path/server-file":
// the last word is the file to copy into each test folder (keeping its name,
// e.g. vyr-server.exe) and the words before it run that copy (e.g. wine64).
struct ServerCommand {
    std::vector<std::string> launcher;  // empty: the copy runs by itself
    std::string binary;                 // the file to copy
    std::string fileName;               // its name in the test folder
};
const ServerCommand& serverCommand();
// True when VYR_SERVER_CMD is set (the server runs under an emulator).
bool emulatedServer();
// Copies the server into `folder`; the path of the copy, empty on failure.
std::string copyServerInto(const std::string& folder);
// argv for running the copy at `copy` with `args`, launcher words first.
std::vector<std::string> serverArgv(const std::string& copy, const std::vector<std::string>& args = {});
// The signal that asks the server for an orderly stop. Under Wine SIGTERM
// ends the process at once; only SIGINT reaches the Ctrl+C handler.
int stopSignal();
// `wanted`, or longer for an emulated server: its start alone takes seconds.
Millis startTimeout(Millis wanted);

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
    // Returns true once the start line is in server.log. The timeout is
    // raised to what an emulated server needs (startTimeout).
    bool start(const std::string& config, const std::map<std::string, std::string>& resources = {},
               Millis timeout = Millis(10000));

    // The name of the temp folder starts with `prefix` (UTF-8); set before start.
    void setFolderPrefix(const std::string& prefix) { folderPrefix_ = prefix; }

    uint16_t port() const { return port_; }
    // The temp folder (UTF-8), empty before start.
    const std::string& folder() const;
    pid_t pid() const { return pid_; }

    // The whole of server.log as it stands now (empty if not there yet).
    std::string log() const;
    // Waits until server.log, from byte `from` on, contains `needle`.
    bool waitForLog(const std::string& needle, Millis timeout, size_t from = 0) const;
    // Number of log lines (from byte `from` on) that contain `needle`.
    size_t countLog(const std::string& needle, size_t from = 0) const;

    // Types one console line (a line feed is added).
    bool typeLine(const std::string& text);

    // stopSignal() (SIGTERM, or SIGINT under Wine), then waits up to
    // `timeout` (longer for an emulated server) for the exit. Returns the
    // exit status, or -1 when the process had to be killed or was not running.
    int stop(Millis timeout = Millis(5000));
    bool running();
    // Waits up to `timeout` for a process that is ending by itself (after
    // "quit") to be gone; true once it is. Its status is then what stop()
    // returns.
    bool waitForExit(Millis timeout);
    // SIGKILL, as a crash of the process would end it: no stop, nothing
    // flushed. Waits until the process is gone.
    void crash() { killHard(); }

private:
    bool launch();
    void killHard();

    // Removed, with all the run left in it, after the destructor's stop.
    std::optional<test::TempFolder> folder_;
    std::string folderPrefix_ = "vyr-e2e";
    std::string binary_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int exitStatus_ = -1;
};

}  // namespace vyr::e2e
