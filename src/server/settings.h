#pragma once
// The server's settings: what server.cfg may say, declared once. The table
// in settings.cpp gives each key its reading, range, default, help line and
// the field it fills; start-up, the warnings about the file, the overrides
// from the environment and the documentation check all go by it.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "server/limits.h"
#include "util/config.h"

namespace vyr {

// Where heartbeats go when the configuration names no master.
inline constexpr const char* kDefaultMaster = "127.0.0.1:30110";
// Where the remote console and the metrics endpoint listen unless told
// otherwise: this machine only.
inline constexpr const char* kDefaultRemoteBind = "127.0.0.1";

// Everything the configuration says, read once and brought into range. The
// initial values are the table's defaults (a test holds them equal), so a
// server that never read a file behaves like one that read an empty file.
struct ServerSettings {
    std::string name = "VYR Server";
    std::string gamemode = "Roleplay";
    int port = 30200;            // as configured; only the low 16 bits are used
    int maxPlayers = 64;
    int maxPerIp = 4;
    int tickrate = 20;
    int hour = 12;               // the world clock at start-up
    std::string weather = "CLEAR";
    double minuteSeconds = 2.0;  // real seconds per game minute; <= 0 stops the clock
    double scriptTimeout = 5.0;  // seconds one script call may run; 0: no watchdog
    int scriptMemoryMb = 256;    // Lua memory of each resource; 0: no cap
    std::string startList;       // "resources", as written
    bool listed = true;
    std::string master = kDefaultMaster;
    std::string database = "server.db";  // the scripts' database: a SQLite file or a URL
    // Database requests one resource may have waiting at once, and their bytes.
    size_t dbMaxPending = 10000;                  // db_max_pending
    size_t dbMaxPendingBytes = size_t{64} << 20;  // db_max_pending_mb (MiB)
    size_t dbConnections = 4;                     // database_connections (PostgreSQL only)
    std::string bansStore = "file";               // bans_store: file, or database (shared)
    // Scripts' HTTP requests in flight at once, every resource together and
    // each alone, and the bytes they and their answers may hold.
    size_t httpMaxRequests = 256;                  // http_max_requests
    size_t httpMaxPerResource = 128;               // http_max_per_resource
    size_t httpMaxQueuedBytes = size_t{64} << 20;  // http_max_queued_mb (MiB)
    std::string httpCaFile;                        // http_ca_file: trusted besides the system's
    // Started resources restart by themselves when their files change
    // (resource_watch.h), once nothing changed for the quiet spell.
    bool resourceWatch = false;    // resource_watch
    int resourceWatchQuietMs = 300;  // resource_watch_quiet_ms
    // What hostile clients may cost (limits.h).
    Limits limits;
    // Log lines one client address may cause: per second, and the burst.
    int logLinesPerSecond = 20;  // 0: no limit
    int logBurst = 50;
    int logMaxMb = 100;          // server.log is rotated before it passes this; 0: never
    int logKeep = 5;             // numbered older logs kept
    // Remote operations (remote_ops.h): an empty password keeps the remote
    // console off, metrics port 0 the metrics endpoint.
    std::string rconPassword;
    int rconPort = 30200;        // TCP; the game port unless configured; 0 picks a free one
    std::string rconBind = kDefaultRemoteBind;
    int metricsPort = 0;
    std::string metricsBind = kDefaultRemoteBind;
    bool a2s = true;             // answer the standard server queries on the game port

    bool operator==(const ServerSettings&) const = default;
};

// One row of the table: the key and the field its reading goes to.
struct ServerSetting {
    ConfigKey key;
    std::function<void(ServerSettings&, const ConfigReading&)> store;
};

const std::vector<ServerSetting>& serverSettingTable();
// The keys of the table alone, for the readers that know no ServerSettings.
const std::vector<ConfigKey>& serverConfigKeys();

// Every setting of the table from `config`, brought into range.
ServerSettings readServerSettings(const Config& config);

}  // namespace vyr
