// The life of the one Server: start-up from the configuration, the main loop
// with its tick schedule, world clock, silence time-out and heartbeat, and the
// notices that go out when it stops.
#include <algorithm>
#include <cmath>

#include "net/protocol.h"
#include "server/outgoing.h"
#include "server/remote_ops.h"
#include "server/resource_watch.h"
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

// A tick that comes more than this many tick intervals late is reported.
constexpr double kHitchIntervals = 3.0;

// How much earlier than the earliest possible silence time-out the scan
// runs, so that rounding in the sum never makes it late.
constexpr double kSilenceMargin = 0.001;

// Passes closer together than this are spaced out (see waitForNextPass).
constexpr double kMinPassGap = 0.001;

// A day: more per pass would only tell the same hours again.
constexpr double kMaxMinutesPerPass = 24.0 * 60.0;

// The longest sleep of a server with nobody on it. Everything a pass does
// without players is either woken for or due at a known time; this bound
// only keeps anything that is neither from waiting long.
constexpr double kMaxIdleWait = 1.0;

// Tick slots of a sleeping server are found by sums that may round: times
// this close count as the same.
constexpr double kSlotTolerance = 1e-6;

}  // namespace

Server::Server() : clock(nowSeconds) { bans.path = "bans.txt"; }

// The scripts go first, while every record their finalizers might reach
// still exists.
Server::~Server() { script->shutdown(); }

bool Server::loadBans() {
    std::vector<std::string> problems;
    if (!bans.load(bans.path, problems)) {
        // Starting without them would let every banned address back in.
        logf("Не удалось прочитать файл банов %s", bans.path.c_str());
        return false;
    }
    for (const std::string& problem : problems) logf("%s", problem.c_str());
    const size_t active = bans.activeCount(unixClock());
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
    readLimits();
    settings.rconPassword = config.get("rcon_password", "");
    settings.rconPort = clampInt(config.getInt("rcon_port", settings.port & 0xFFFF), 0, 0xFFFF);
    settings.rconBind = config.get("rcon_bind", kDefaultRemoteBind);
    settings.metricsPort = clampInt(config.getInt("metrics_port", 0), 0, 0xFFFF);
    settings.metricsBind = config.get("metrics_bind", kDefaultRemoteBind);
    settings.a2s = config.getInt("a2s", 1) != 0;
    settings.scriptTimeout =
        std::min(std::max(static_cast<double>(config.getFloat("script_timeout", 5.0f)), 0.0), 3600.0);
    settings.dbMaxPending = static_cast<size_t>(clampInt(config.getInt("db_max_pending", 10000), 1, 1000000));
    settings.dbMaxPendingBytes = static_cast<size_t>(clampInt(config.getInt("db_max_pending_mb", 64), 1, 65536))
                                 << 20;
    // Each resource's Lua memory, in MiB; 0 lifts the cap.
    settings.scriptMemoryBytes = static_cast<int64_t>(clampInt(config.getInt("script_memory_mb", 256), 0, 65536)) << 20;
    settings.database = config.get("database", "server.db");
    script->configure(ScriptSettings{settings.scriptTimeout, settings.scriptMemoryBytes, settings.database,
                                     settings.dbMaxPending, settings.dbMaxPendingBytes});
    settings.resourceWatch = config.getInt("resource_watch", 0) != 0;
    settings.resourceWatchQuietSeconds = clampInt(config.getInt("resource_watch_quiet_ms", 300), 20, 60000) / 1000.0;
    return settings.port;
}

bool Server::init(const Config& c) {
    config = c;
    int portNumber = readSettings();
    const auto wirePort = static_cast<unsigned short>(portNumber & 0xFFFF);

    if (!loadBans()) return false;

    if (!socket.open(wirePort)) {
        logf("Не удалось открыть UDP порт %d (занят?)", portNumber);
        return false;
    }
    // The script host logs its own reason.
    const double now = clock();
    if (!script->init(now)) return false;
    startConfiguredResources(now);
    if (settings.resourceWatch) resourceWatch = std::make_unique<ResourceWatch>(*this, settings.resourceWatchQuietSeconds);
    // The reading rules stay forgiving; these lines say what they did. Only
    // after the resources started: a key their scripts read at start is
    // theirs and no mistake, so it is not reported as read by nobody.
    Config unreadByScripts = config;
    for (const std::string& key : settingsReadByScripts) {
        const auto& own = serverConfigKeys();
        if (std::none_of(own.begin(), own.end(), [&](const ConfigKey& k) { return key == k.name; }))
            unreadByScripts.values.erase(key);
    }
    for (const std::string& warning : configWarnings(unreadByScripts)) logf("%s", warning.c_str());
    makeQueryKey();
    // Before the start line: panels take that line as "ready" and may
    // connect to the remote console at once.
    remote = std::make_unique<RemoteOps>(*this);
    if (!remote->start(now)) return false;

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

    // Without it the loop still wakes for datagrams and ticks; console
    // lines and database answers then wait for the next tick.
    if (!passWakeup.isOpen()) logf("Нет сигнала пробуждения: консоль будет отвечать с задержкой до такта");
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

void Server::readLimits() {
    // Seconds and rates as decimals; 0 turns a rate limit off where that is
    // safe to allow, never a time-out (held at its floor instead).
    auto seconds = [&](const char* key, double fallback, double lo, double hi) {
        const double v = config.getFloat(key, static_cast<float>(fallback));
        return std::min(std::max(v, lo), hi);
    };
    auto count = [&](const char* key, long long fallback, long long lo, long long hi) {
        return static_cast<size_t>(clampInt(config.getInt(key, static_cast<int>(fallback)), static_cast<int>(lo),
                                            static_cast<int>(hi)));
    };
    Limits& l = settings.limits;
    const Limits d;
    l.proofTimeout = seconds("proof_timeout", d.proofTimeout, 1.0, 60.0);
    l.ackTimeout = seconds("ack_timeout", d.ackTimeout, 2.0, 300.0);
    l.reconnectSilence = seconds("reconnect_silence", d.reconnectSilence, 0.0, 60.0);
    l.replyBytesPerSecond = seconds("reply_bytes_per_second", d.replyBytesPerSecond, 0.0, 1e9);
    l.replyBurstBytes = seconds("reply_burst_bytes", d.replyBurstBytes, 256.0, 1e9);
    l.replyTotalBytesPerSecond = seconds("reply_total_bytes_per_second", d.replyTotalBytesPerSecond, 0.0, 1e9);
    l.replyTotalBurstBytes = seconds("reply_total_burst_bytes", d.replyTotalBurstBytes, 256.0, 1e9);
    l.connectsPerSecond = seconds("connects_per_second", d.connectsPerSecond, 0.0, 1e6);
    l.connectBurst = seconds("connect_burst", d.connectBurst, 8.0, 1e6);
    l.maxDatagramsPerPass = count("max_datagrams_per_pass", static_cast<long long>(d.maxDatagramsPerPass), 64,
                                  1000000);
    l.maxReliableMessages = count("max_reliable_messages", static_cast<long long>(d.maxReliableMessages), 1024,
                                  100000000);
    l.maxReliableBytes = count("max_reliable_mb", static_cast<long long>(d.maxReliableBytes >> 20), 1, 65536) << 20;
    l.fragmentBudgetBytes =
        count("fragment_budget_mb", static_cast<long long>(d.fragmentBudgetBytes >> 20), 9, 65536) << 20;
    l.fragmentTimeout = seconds("fragment_timeout", d.fragmentTimeout, 1.0, 600.0);
    l.chatPerSecond = seconds("chat_per_second", d.chatPerSecond, 0.0, 1e6);
    l.chatBurst = seconds("chat_burst", d.chatBurst, 1.0, 1e6);
    l.commandsPerSecond = seconds("commands_per_second", d.commandsPerSecond, 0.0, 1e6);
    l.commandBurst = seconds("command_burst", d.commandBurst, 1.0, 1e6);
    l.eventsPerSecond = seconds("events_per_second", d.eventsPerSecond, 0.0, 1e6);
    l.eventBurst = seconds("event_burst", d.eventBurst, 1.0, 1e6);
    l.eventBytesPerSecond = seconds("event_bytes_per_second", d.eventBytesPerSecond, 0.0, 1e12);
    l.eventBurstBytes = seconds("event_burst_bytes", d.eventBurstBytes, 9437184.0, 1e12);
    l.floodKickSeconds = seconds("flood_kick_seconds", d.floodKickSeconds, 1.0, 3600.0);
}

void Server::checkSessions(double now) {
    // Ids first: dropping runs script events that may change the table.
    struct Drop {
        uint16_t id;
        const char* reason;
        DropReason why;
    };
    std::vector<Drop> drops;
    const Limits& l = settings.limits;
    size_t partialBytes = 0;
    for (Player* p : players.list()) {
        const uint16_t id = p->id;
        if (!p->announced) {
            // Never a Data packet: likely a Connect from a forged address.
            if (now - p->admittedAt > l.proofTimeout)
                drops.push_back({id, "нет ответа от клиента", DropReason::UnprovenSession});
            continue;
        }
        // Outstanding messages and not one acknowledged: a client that
        // ignores the channel, and its queue would only grow.
        if (p->conn.stalledFor(now, l.ackTimeout)) {
            drops.push_back({id, "клиент не подтверждает получение", DropReason::NoAcknowledgement});
            continue;
        }
        if (p->conn.reliableQueue.size() > l.maxReliableMessages ||
            p->conn.reliableBytes > l.maxReliableBytes) {
            drops.push_back({id, "переполнена очередь отправки", DropReason::SendQueueFull});
            continue;
        }
        if (!p->fragmentBuffer.empty()) {
            // A message in pieces that stopped arriving frees its bytes.
            if (now - p->fragmentLastTime > l.fragmentTimeout) {
                std::vector<uint8_t>().swap(p->fragmentBuffer);
                stats.drop(DropReason::FragmentExpired);
            } else {
                partialBytes += p->fragmentBuffer.capacity();
            }
        }
    }
    fragmentBytes = partialBytes;
    for (const Drop& d : drops) {
        if (!player(d.id)) continue;
        stats.drop(d.why);
        dropPlayer(d.id, d.reason, false, now);
    }
}

void Server::startLoop(double now) {
    loopStep = 1.0 / tickrate;
    nextTick = now;
    lastPass = now;
    ticksRun = 0;
    tickStarted = false;
    silenceDue_ = -1.0e300;
    lastWaitWoke_ = false;
    idleWait_ = false;
}

void Server::run() {
    double now = clock();
    startLoop(now);
    while (running.load()) {
        const bool more = drainSocket();
        now = clock();
        runPass(now);
        if (!running.load()) break;
        // With datagrams still waiting (the pass's receive budget ran out)
        // the next pass starts at once.
        if (!more) waitForNextPass();
    }
    sendShutdownNotices();
    // The last pass's reading: the commands still queued run in its time.
    if (remote) remote->finish(now);
}

void Server::waitForNextPass() {
    double now = clock();
    // Under a steady stream of datagrams every wait would end at once, one
    // pass (and a few system calls) per datagram. When the last wait ended
    // within kMinPassGap of its start, work was already waiting: this wait
    // starts a little later, so that the next drain takes a batch. A wait
    // that really slept does not do this, so a lone datagram wakes the loop
    // once. Nothing is relayed later for it: states leave at the tick.
    const double until = planWait(now);
    if (lastWaitWoke_ && lastPass - lastWaitFrom_ < kMinPassGap && until - now > kMinPassGap) {
        sleepMs(1);
        now += kMinPassGap;
    }
    lastWaitFrom_ = now;
    // A pass already due means no sleep at all.
    lastWaitWoke_ = loopWait_.wait(socket, passWakeup, until - now) == WaitResult::Ready;
}

double Server::planWait(double now) {
    idleWait_ = false;
    if (!players.empty() || !departed_.empty()) return nextTick;
    // A tick already due runs first: when a pass ran long (a slow
    // command), that tick is the one that reports the stall.
    if (now >= nextTick) return nextTick;
    // The first tick slot at or after the scripts' next wake. A thread
    // resumes at the first tick whose time has reached its wake, so it
    // resumes at the same slot as if every tick had run.
    // A microsecond early: a slot the sum rounds to just before the wake is
    // taken, and the tick finds nothing due and asks again, rather than a
    // slot late.
    double tickAt = nextTick;
    const double scriptDue = script->nextTickDue() - kSlotTolerance;
    if (scriptDue > nextTick) {
        tickAt = std::isfinite(scriptDue) ? nextTick + std::ceil((scriptDue - nextTick) / loopStep) * loopStep
                                          : HUGE_VAL;
    }
    double until = std::min(tickAt, now + kMaxIdleWait);
    if (settings.minuteSeconds > 0.0) until = std::min(until, lastPass + settings.minuteSeconds - minuteAccum);
    if (listed) until = std::min(until, nextHeartbeat);
    if (logSourcesPending()) until = std::min(until, nextLogSummary);
    if (remote) until = std::min(until, remote->nextDue());
    if (resourceWatch) until = std::min(until, resourceWatch->nextDue());
    if (until <= nextTick) return nextTick;
    idleWait_ = true;
    idleTickAt_ = tickAt;
    return until;
}

void Server::skipIdleTicks(double now) {
    idleWait_ = false;
    if (now < nextTick) return;
    // The latest slot that has come: it runs now when the scripts need it
    // (or one after it), else the schedule goes on from the next one.
    const double latest = nextTick + std::floor((now - nextTick + kSlotTolerance) / loopStep) * loopStep;
    nextTick = latest + kSlotTolerance >= idleTickAt_ ? std::min(latest, now) : latest + loopStep;
    // The ticks slept through were no stall: a late tick is measured from
    // the slot before the next one, as if that had ticked, so that a pass
    // that runs long from here (a slow command) is still reported.
    lastTickStart = nextTick - loopStep;
}

bool Server::drainSocket() {
    // Read in batches (one system call for many datagrams where the platform
    // allows); each datagram is handled in order of arrival. A pass takes at
    // most settings.limits.maxDatagramsPerPass: under a flood the kernel's
    // buffer absorbs (or drops) the rest, and the tick, the snapshots and
    // the console keep their schedule.
    constexpr size_t kReceiveBytes = 2048;
    size_t handled = 0;
    while (handled < settings.limits.maxDatagramsPerPass) {
        const size_t count = socket.recvBatch(kReceiveBytes);
        if (count == 0) return false;
        for (size_t i = 0; i < count; ++i) {
            NetAddress from;
            size_t n = 0;
            const uint8_t* data = socket.received(i, from, n);
            ++stats.datagramsIn;
            stats.bytesIn += n;
            handlePacket(from, data, n);
        }
        handled += count;
    }
    stats.drop(DropReason::ReceiveBudget);
    return true;
}

void Server::runPass(double now) {
    // Before anything of this pass runs: the script time a late tick names
    // is what ran between the `now` of the tick before and this one.
    if (idleWait_) skipIdleTicks(now);
    const bool tickDue = now >= nextTick;
    if (tickDue) reportHitch(now);

    // Database answers first: a thread that waited for one runs in this
    // pass, not at the next tick.
    script->deliverDbAnswers(now);

    // Console lines: the lock covers only the hand-over, so a command that
    // runs long never blocks the reader thread.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(consoleMutex);
        lines.swap(consoleQueue);
    }
    for (const std::string& line : lines) consoleCommand(line, now);
    if (remote) remote->onPass(now);
    if (resourceWatch) resourceWatch->onPass(now);

    // World clock. A pass moves it by at most the minutes of two ticks (and
    // at least one): a game minute shorter than a tick still keeps its pace
    // although passes come only about once a tick, and a long stall is
    // worked off gradually rather than jumping the clock.
    minuteAccum += now - lastPass;
    const double minuteSeconds = settings.minuteSeconds;
    if (minuteSeconds > 0.0) {
        const double perPass = std::min(1.0 + std::floor(2.0 * loopStep / minuteSeconds), kMaxMinutesPerPass);
        for (double moved = 0; moved < perPass && minuteAccum >= minuteSeconds; ++moved) {
            minuteAccum -= minuteSeconds;
            if (++minute >= 60) {
                minute = 0;
                hour = (hour + 1) % 24;
                setWorld(hour, 0, weather);
            }
        }
    }

    // Silence time-out. The scan runs only once the earliest possible
    // time-out has come (a receive only ever moves a player's further
    // away), so the passes between ticks cost nothing per player. Ids
    // first: dropping runs script events that may change the table under an
    // iterator.
    if (now >= silenceDue_ || players.size() != silenceCount_) {
        std::vector<uint16_t> silent;
        double earliest = 1.0e300;
        for (const Player* p : players.list()) {
            if (now - p->conn.lastRecvTime > kSilenceTimeout) {
                silent.push_back(p->id);
            } else {
                earliest = std::min(earliest, p->conn.lastRecvTime + kSilenceTimeout);
            }
        }
        // A little early rather than late: the exact test above decides.
        silenceDue_ = earliest - kSilenceMargin;
        for (uint16_t id : silent) dropPlayer(id, "потеря связи", false, now);
        silenceCount_ = players.size();
    }
    // The other session checks (proof of address, acknowledgements, queue
    // caps, pieces of messages) run with the tick: their limits are whole
    // seconds, and the passes between ticks cost nothing per player.
    if (now >= nextTick) checkSessions(now);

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

    if (tickDue) {
        // Late: the pass came more than a whole interval after the tick's
        // slot, so players saw a gap.
        const bool late = now - nextTick > loopStep;
        // An absolute time line keeps the rate from drifting with pass length.
        nextTick += loopStep;
        if (now - nextTick > kMaxTickBacklog) nextTick = now + loopStep;
        // Only an empty server sleeps until the scripts' next wake, so
        // only its ticks ask for it.
        script->tick(now, players.empty());
        broadcastSnapshots(now);
        // All players' packets leave together, batched into few system calls.
        for (Player* p : players.list()) {
            p->conn.flushQueued(socket, now);
            stats.reliableResends += p->conn.resends;
            p->conn.resends = 0;
        }
        socket.flushSends();
        ++ticksRun;
        stats.recordTick(clock() - now, late);
    }

    lastPass = now;
    releaseDeparted();
}

void Server::reportHitch(double now) {
    // Measured between the `now` of two passes that tick: a stall anywhere
    // since the tick before (its scripts, a long net event, a console
    // command) makes this one late, and the script time since then is what
    // the line names. The catch-up ticks after a stall come close together,
    // so one stall is one line.
    const double gap = now - lastTickStart;
    const bool first = !tickStarted;
    lastTickStart = now;
    tickStarted = true;
    ScriptUsage& usage = script->usage();
    if (!first && gap - loopStep > kHitchIntervals * loopStep) {
        std::string top;
        for (const auto& [res, seconds] : usage.windowTop(3)) {
            if (!top.empty()) top += ", ";
            top += (res.empty() ? std::string("(ядро)") : res) + " " +
                   std::to_string(static_cast<long long>(seconds * 1000.0 + 0.5)) + " мс";
        }
        if (top.empty()) top = "скрипты не работали";
        logf("Тик опоздал: %.0f мс вместо %.0f мс; больше всех: %s", gap * 1000.0,
             loopStep * 1000.0, top.c_str());
    }
    usage.clearWindow();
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
