// The life of the one Server: start-up from the configuration, the main loop
// with its tick schedule, world clock, silence time-out and heartbeat, and the
// notices that go out when it stops.
#include <algorithm>

#include "net/protocol.h"
#include "server/outgoing.h"
#include "server/server.h"
#include "util/config.h"
#include "util/log.h"

namespace vyr {

namespace {

// A setting outside its range is held at the nearer end, never refused.
int clampInt(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// A tick schedule that fell further behind than this gives up the backlog
// instead of running a burst of ticks.
constexpr double kMaxTickBacklog = 1.0;

}  // namespace

Server::Server() : clock(nowSeconds) { bans.path = "bans.txt"; }

// The scripts go first, while every record their finalizers might reach
// still exists.
Server::~Server() { script.shutdown(); }

bool Server::loadBans() {
    std::vector<std::string> problems;
    if (!bans.load(bans.path, problems)) {
        // Starting without them would let every banned address back in.
        logf("Не удалось прочитать файл банов %s", bans.path.c_str());
        return false;
    }
    for (const std::string& problem : problems) logf("%s", problem.c_str());
    const size_t active = bans.active(unixClock()).size();
    if (active > 0) logf("Банов в силе: %zu (%s)", active, bans.path.c_str());
    return true;
}

int Server::readSettings() {
    name = config.get("name", "VYR Server");
    gamemode = config.get("gamemode", "Roleplay");
    maxPlayers = clampInt(config.getInt("maxplayers", 64), 1, 1000);
    maxPerIp = clampInt(config.getInt("max_per_ip", 4), 1, 1000);
    tickrate = clampInt(config.getInt("tickrate", 20), 5, 60);
    hour = clampInt(config.getInt("hour", 12), 0, 23);
    minute = 0;
    weather = config.get("weather", "CLEAR");
    settings.port = config.getInt("port", 30200);
    settings.minuteSeconds = config.getFloat("minute_seconds", 2.0f);
    settings.listed = config.getInt("listed", 1) != 0;
    settings.master = config.get("master", kDefaultMaster);
    settings.startList = config.get("resources", "");
    settings.logLinesPerSecond = clampInt(config.getInt("log_lines_per_second", 20), 0, 100000);
    settings.logBurst = clampInt(config.getInt("log_burst", 50), 1, 1000000);
    logSetSourceLimit(settings.logLinesPerSecond, settings.logBurst);
    return settings.port;
}

bool Server::init(const Config& c) {
    config = c;
    int portNumber = readSettings();
    // The reading rules stay forgiving; these lines say what they did.
    for (const std::string& warning : configWarnings(config)) logf("%s", warning.c_str());
    const auto wirePort = static_cast<unsigned short>(portNumber & 0xFFFF);

    if (!loadBans()) return false;

    if (!socket.open(wirePort)) {
        logf("Не удалось открыть UDP порт %d (занят?)", portNumber);
        return false;
    }
    // The script host logs its own reason.
    const double now = clock();
    if (!script.init(now)) return false;
    startConfiguredResources(now);

    logf("Сервер '%s' запущен на UDP порту %d, мест: %d", name.c_str(), portNumber, maxPlayers);
    port = wirePort;

    listed = settings.listed;
    if (listed) {
        const std::string& master = settings.master;
        if (resolveAddress(master, kDefaultMasterPort, masterAddr)) {
            logf("Сервер будет в общем списке лаунчера (мастер %s)", master.c_str());
        } else {
            listed = false;
            logf("Не найден мастер-сервер %s: сервера не будет в общем списке", master.c_str());
        }
    } else {
        logf("listed=0: сервера нет в общем списке, вход только по адресу");
    }

    if (consoleEnabled) startConsoleThread();
    return true;
}

void Server::startConfiguredResources(double now) {
    for (std::string word : splitWords(settings.startList)) {
        if (word.empty()) continue;
        // "a, b" and "a b" both list two resources; "a,b" stays one name.
        if (word.back() == ',') word.pop_back();
        if (word.empty()) continue;
        startResource(word, now);
    }
}

void Server::startLoop(double now) {
    loopStep = 1.0 / tickrate;
    nextTick = now;
    lastPass = now;
    ticksRun = 0;
}

void Server::run() {
    startLoop(clock());
    while (running.load()) {
        drainSocket();
        double now = clock();
        runPass(now);
        passWakeup.wait(2);
    }
    sendShutdownNotices();
}

void Server::drainSocket() {
    // Read in batches (one system call for many datagrams where the platform
    // allows); each datagram is handled in order of arrival.
    constexpr size_t kReceiveBytes = 2048;
    for (;;) {
        const size_t count = socket.recvBatch(kReceiveBytes);
        if (count == 0) break;
        for (size_t i = 0; i < count; ++i) {
            NetAddress from;
            size_t n = 0;
            const uint8_t* data = socket.received(i, from, n);
            handlePacket(from, data, n);
        }
    }
}

void Server::runPass(double now) {
    // Database answers first: a thread that waited for one runs in this
    // pass, not at the next tick.
    script.deliverDbAnswers(now);

    // Console lines: the lock covers only the hand-over, so a command that
    // runs long never blocks the reader thread.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(consoleMutex);
        lines.swap(consoleQueue);
    }
    for (const std::string& line : lines) consoleCommand(line, now);

    // World clock: at most one game minute per pass, so a long stall is
    // worked off gradually rather than jumping the clock.
    minuteAccum += now - lastPass;
    const double minuteSeconds = settings.minuteSeconds;
    if (minuteSeconds > 0.0 && minuteAccum >= minuteSeconds) {
        minuteAccum -= minuteSeconds;
        if (++minute >= 60) {
            minute = 0;
            hour = (hour + 1) % 24;
            setWorld(hour, 0, weather);
        }
    }

    // Silence time-out. Ids first: dropping runs script events that may
    // change the table under an iterator.
    std::vector<uint16_t> silent;
    for (const auto& [id, p] : players) {
        if (now - p->conn.lastRecvTime > kSilenceTimeout) silent.push_back(id);
    }
    for (uint16_t id : silent) dropPlayer(id, "потеря связи", false, now);

    // Summaries of log lines that noisy sources lost, about once a second.
    if (now >= nextLogSummary) {
        nextLogSummary = now + 1.0;
        logFlushSources(now);
    }

    if (listed && now >= nextHeartbeat) {
        nextHeartbeat = now + kHeartbeatInterval;
        ByteWriter w;
        writeHeartbeatPacket(w, port);
        socket.sendTo(masterAddr, w.data(), w.size());
    }

    if (now >= nextTick) {
        // An absolute time line keeps the rate from drifting with pass length.
        nextTick += loopStep;
        if (now - nextTick > kMaxTickBacklog) nextTick = now + loopStep;
        script.tick(now);
        broadcastSnapshots(now);
        // All players' packets leave together, batched into few system calls.
        for (auto& [id, p] : players) p->conn.flushQueued(socket, now);
        socket.flushSends();
        ++ticksRun;
    }

    lastPass = now;
}

void Server::sendShutdownNotices() {
    // Straight through the socket: the channel would only send at the next
    // flush, and there is none.
    for (const auto& [id, p] : players) {
        ByteWriter w;
        writeDisconnectPacket(w, p->conn.token, "сервер выключен");
        socket.sendTo(p->conn.address, w.data(), w.size());
    }
}

}  // namespace vyr
