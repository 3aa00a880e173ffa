/*
 * Connects the remote console and the metrics endpoint, whose requests arrive on threads of their
 * own, to a server whose state belongs to the main loop. A console line travels through the
 * command queue to the main thread, which runs it and hands the output back under the ticket it
 * came with. Monitoring goes the other way: the main thread builds a report and swaps it in under
 * a mutex, and the HTTP handlers render whichever report is current. The owner has to call start
 * first, then onPass and publish from its loop, and finish at the end.
 */
#include "server/remote_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "server/console.h"
#include "server/server.h"
#include "util/log.h"
#include "util/platform.h"

namespace vyr {

namespace {

bool isLoopback(const NetAddress& a) { return (a.ip >> 24) == 127; }

// Descriptors kept for the game whatever strangers do: its UDP socket, the
// log, the database and the files the scripts open. The metrics port's
// connections get at most a quarter of the rest (the library may hold a few
// more for a moment, and the remote console has its own few): a flood of
// idle connections once took every descriptor and the file natives failed.
constexpr unsigned long long kReservedDescriptors = 256;

// A limit of 1024 gives (1024 - 256) / 4 = 192 connections, if the default maximum allows that
// many. At 256 or below the room is 0, tested first because the unsigned subtraction would wrap,
// and the clamp raises it to 4. A limit of 0 keeps the defaults.
HttpEndpoint::Limits metricsLimits(unsigned long long fileLimit) {
    HttpEndpoint::Limits limits;
    if (fileLimit == 0) return limits;
    const unsigned long long room = fileLimit > kReservedDescriptors ? (fileLimit - kReservedDescriptors) / 4 : 0;
    limits.maxConnections = static_cast<size_t>(std::clamp<unsigned long long>(room, 4, limits.maxConnections));
    // One address may not be allowed more than the total just lowered.
    limits.maxPerAddress = std::min(limits.maxPerAddress, limits.maxConnections);
    return limits;
}

}  // namespace

bool RemoteCommandQueue::push(RemoteCommand command) {
    {
        // The lock ends with this block, so the wake callback runs without the mutex and a woken
        // main loop does not have to wait for it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (queued_.size() >= kMaxQueued) return false;
        queued_.push_back(std::move(command));
    }
    wake();
    return true;
}

std::vector<RemoteCommand> RemoteCommandQueue::takeAll() {
    std::vector<RemoteCommand> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping keeps the lock short and leaves the queue empty; a command pushed after this waits
    // for the next call.
    out.swap(queued_);
    return out;
}

RemoteOps::RemoteOps(Server& server) : server_(server) {
    Wakeup* wakeup = &server.passWakeup;  // declared before `remote`: outlives it
    commands.wake = [wakeup] { wakeup->wake(); };
}

// The listener and HTTP callbacks hold `this`, so they must end before the members go. After
// finish this is a second stop.
RemoteOps::~RemoteOps() { stop(); }

bool RemoteOps::start(double now) {
    const ServerSettings& cfg = server_.settings;
    startedAt_ = now;

    // Without a password the remote console stays off, and that is no failure.
    if (!cfg.rconPassword.empty()) {
        const std::string& bindText = cfg.rconBind;
        const int portNumber = cfg.rconPort;
        RconServer::Settings s;
        s.password = cfg.rconPassword;
        // The port given here only satisfies the parser; it is replaced below.
        if (!resolveAddress(bindText, 1, s.bind)) {
            logf("Неверный адрес rcon_bind: %s", bindText.c_str());
            return false;
        }
        s.bind.port = static_cast<uint16_t>(portNumber);
        // Called off the main thread: it only queues, and passes on the queue's refusal when that
        // is full.
        const bool started = rcon_.start(s, [this](uint64_t ticket, const std::string& line, const std::string& origin) {
            return commands.push(RemoteCommand{ticket, line, origin});
        });
        if (!started) {
            logf("Не удалось открыть TCP порт RCON %s:%d (занят?)", s.bind.ipString().c_str(), portNumber);
            return false;
        }
        rconEnabled_ = true;
        logf("RCON на TCP %s:%u", s.bind.ipString().c_str(), static_cast<unsigned>(rcon_.port()));
        if (!isLoopback(s.bind)) {
            logf("Внимание: RCON доступен не только с этой машины (%s). Пароль и команды идут по сети "
                 "открытым текстом; безопаснее rcon_bind = 127.0.0.1 и SSH-туннель",
                 s.bind.ipString().c_str());
        }
    }

    const int metricsPort = cfg.metricsPort;
    if (metricsPort > 0) {
        const std::string& bindText = cfg.metricsBind;
        NetAddress bind;
        if (!resolveAddress(bindText, 1, bind)) {
            logf("Неверный адрес metrics_bind: %s", bindText.c_str());
            return false;
        }
        // The handlers dereference the current report unchecked, so one must exist before the
        // endpoint starts.
        publish(now);
        http_.route("/metrics", [this](std::string& body, std::string& type) {
            body = renderMetrics(*current());
            type = "text/plain; version=0.0.4; charset=utf-8";
        });
        http_.route("/status.json", [this](std::string& body, std::string& type) {
            body = renderStatusJson(*current());
            type = "application/json; charset=utf-8";
        });
        http_.setLimits(metricsLimits(openFileLimit()));
        if (!http_.start(bind.ipString(), static_cast<uint16_t>(metricsPort))) {
            logf("Не удалось открыть TCP порт метрик %s:%d (занят?)", bind.ipString().c_str(), metricsPort);
            return false;
        }
        metricsEnabled_ = true;
        logf("Метрики на http://%s:%u/metrics и /status.json", bind.ipString().c_str(),
             static_cast<unsigned>(http_.port()));
    }
    return true;
}

void RemoteOps::finish(double now) {
    // Before the stop, since replies need the listener still running.
    if (rconEnabled_) runCommands(now);
    stop();
}

void RemoteOps::stop() {
    rcon_.stop();
    http_.stop();
}

void RemoteOps::onPass(double now) {
    if (rconEnabled_) runCommands(now);
}

double RemoteOps::nextDue() const { return metricsEnabled_ ? nextPublish_ : HUGE_VAL; }

void RemoteOps::runCommands(double now) {
    for (RemoteCommand& c : commands.takeAll()) {
        ConsoleReply reply(c.origin, true);
        server_.consoleCommand(c.line, reply, now);
        rcon_.complete(c.ticket, reply.text());
    }
}

void RemoteOps::publish(double now) {
    // Counted from now, not from the missed due time, so a late pass causes no burst of catch-up
    // reports.
    nextPublish_ = now + kPublishInterval;
    // Filled without the lock, as no other thread can see it until the pointer is swapped in at
    // the end.
    auto report = std::make_shared<StatusReport>();
    report->name = server_.name;
    report->gamemode = server_.gamemode;
    report->maxPlayers = server_.maxPlayers;
    report->tickrate = server_.tickrate;
    report->uptimeSeconds = now - startedAt_;
    for (const Resource& r : server_.resources) report->resources.push_back(r.name);
    report->players.reserve(server_.players.size());
    for (const auto& [id, p] : server_.players) {
        StatusPlayer row;
        row.id = id;
        row.name = p->name;
        // Adding 0.5 rounds to the nearest millisecond: 0.0426 s gives 43.
        row.pingMs = static_cast<int>(p->conn.rttSeconds * 1000.0 + 0.5);
        row.joined = p->joined;
        report->players.push_back(std::move(row));
    }
    report->luaBytes = server_.script->memoryBytes();
    report->luaLimitBytes = static_cast<uint64_t>(server_.script->memoryLimit());
    // Has to precede the rows and socket totals below, which this assignment would otherwise
    // overwrite.
    report->stats = server_.stats;
    // The script accounting of `perf`, the runtime's own share as "(ядро)" there too.
    for (const ScriptResourceUsage& u : server_.script->usage().snapshot(now)) {
        ResourceStats row;
        row.name = u.name.empty() ? std::string("(ядро)") : u.name;
        row.cpuSeconds = u.seconds;
        // A negative balance would turn into a huge number in the unsigned field, so it is
        // reported as 0.
        row.luaBytes = static_cast<uint64_t>(std::max<int64_t>(u.memoryBytes, 0));
        row.httpRequests = u.httpRequests;
        row.httpFailures = u.httpFailures;
        row.httpInFlight = u.httpInFlight;
        row.httpSeconds = u.httpSeconds;
        report->stats.resourceUsage.push_back(std::move(row));
    }
    report->stats.datagramsOut = server_.socket.datagramsSent;
    report->stats.bytesOut = server_.socket.bytesSent;
    std::lock_guard<std::mutex> lock(reportMutex_);
    report_ = std::move(report);
}

std::shared_ptr<const StatusReport> RemoteOps::current() const {
    // The returned copy shares ownership, so a report being rendered survives the next publish.
    std::lock_guard<std::mutex> lock(reportMutex_);
    return report_;
}

}  // namespace vyr
