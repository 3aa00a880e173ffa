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
#include "util/prefetch.h"

namespace vyr {

namespace {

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

Server::Server() : clock(nowSeconds) {
    bans.path = "bans.txt";
    declareJobs();
}

// Every periodic job of the main loop, in the order a pass runs them. A job
// added here is run when due and woken for by an idle server (planWait);
// nothing else needs to know of it.
void Server::declareJobs() {
    schedule.add({"published report", [this] { return remote ? remote->nextDue() : HUGE_VAL; },
                  [this](double now) { remote->publish(now); }, {}});
    // Every pass takes the changes the watcher saw; a sleeping server wakes
    // when a changed folder's quiet spell ends.
    schedule.add({"resource watch", [this] { return resourceWatch ? -HUGE_VAL : HUGE_VAL; },
                  [this](double now) { resourceWatch->onPass(now); },
                  [this] { return resourceWatch ? resourceWatch->nextDue() : HUGE_VAL; }});
    // The world clock's next minute.
    schedule.add({"world minute",
                  [this] {
                      return settings.minuteSeconds > 0.0 ? minuteFrom_ + settings.minuteSeconds - minuteAccum
                                                          : HUGE_VAL;
                  },
                  [this](double now) { advanceWorldClock(now); }, {}});
    // The scan runs only once the earliest possible time-out has come (a
    // receive only ever moves a player's further away) or the table changed
    // size, so the passes between ticks cost nothing per player. An empty
    // server has nobody to time out.
    schedule.add({"silence time-out",
                  [this] { return players.size() != silenceCount_ ? -HUGE_VAL : silenceDue_; },
                  [this](double now) { dropSilentPlayers(now); }, [] { return HUGE_VAL; }});
    // The other session checks (proof of address, acknowledgements, queue
    // caps, pieces of messages) run with the tick: their limits are whole
    // seconds. They never wake an empty server: it has no sessions.
    schedule.add({"session checks", [this] { return nextTick; }, [this](double now) { checkSessions(now); },
                  [] { return HUGE_VAL; }});
    // Summaries of log lines that noisy sources lost, about once a second;
    // worth waking for only when a source lost some.
    schedule.add({"log summaries", [this] { return nextLogSummary; },
                  [this](double now) {
                      nextLogSummary = now + 1.0;
                      logFlushSources(now);
                  },
                  [this] { return logSourcesPending() ? nextLogSummary : HUGE_VAL; }});
    schedule.add({"heartbeat", [this] { return listed ? nextHeartbeat : HUGE_VAL; },
                  [this](double now) {
                      nextHeartbeat = now + kHeartbeatInterval;
                      ByteWriter w;
                      writeHeartbeatPacket(w, port);
                      socket.sendTo(masterAddr, w.data(), w.size());
                  },
                  {}});
    // Last: it sends what the jobs before it changed. An empty server wakes
    // only for the slot its scripts wait for.
    schedule.add({"tick", [this] { return nextTick; }, [this](double now) { runTick(now); },
                  [this] { return players.empty() && departed_.empty() ? scriptTickSlot() : nextTick; }});
}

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
    settings = readServerSettings(config);
    name = settings.name;
    gamemode = settings.gamemode;
    maxPlayers = settings.maxPlayers;
    maxPerIp = settings.maxPerIp;
    tickrate = settings.tickrate;
    hour = settings.hour;
    minute = 0;
    weather = settings.weather;
    logSetSourceLimit(settings.logLinesPerSecond, settings.logBurst);
    script->configure(ScriptSettings{settings.scriptTimeout, static_cast<int64_t>(settings.scriptMemoryMb) << 20,
                                     settings.database, settings.dbMaxPending, settings.dbMaxPendingBytes,
                                     settings.dbConnections, settings.httpMaxRequests, settings.httpMaxPerResource,
                                     settings.httpMaxQueuedBytes, settings.httpCaFile});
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
    if (settings.resourceWatch) resourceWatch = std::make_unique<ResourceWatch>(*this, settings.resourceWatchQuietMs / 1000.0);
    // The reading rules stay forgiving; these lines say what they did. Only
    // after the resources started: a key their scripts read at start is
    // theirs and no mistake, so it is not reported as read by nobody.
    Config unreadByScripts = config;
    for (const std::string& key : settingsReadByScripts) {
        const auto& own = serverConfigKeys();
        if (std::none_of(own.begin(), own.end(), [&](const ConfigKey& k) { return key == k.name; }))
            unreadByScripts.values.erase(key);
    }
    for (const std::string& warning : configWarnings(unreadByScripts, serverConfigKeys())) logf("%s", warning.c_str());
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
    const std::vector<Player*>& list = players.list();
    for (size_t i = 0; i < list.size(); ++i) {
        if (i + kPrefetchAhead < list.size()) prefetchLines(list[i + kPrefetchAhead], kPlayerHotBytes);
        Player* p = list[i];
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
    minuteFrom_ = now;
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
    const double until = std::min(schedule.nextWake(), now + kMaxIdleWait);
    if (until <= nextTick) return nextTick;
    idleWait_ = true;
    idleTickAt_ = scriptTickSlot();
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
            // The sender's record is a cache miss away: the records of the
            // datagrams a few places on are fetched meanwhile.
            if (i + kPrefetchAhead < count) {
                NetAddress ahead;
                size_t aheadBytes = 0;
                socket.received(i + kPrefetchAhead, ahead, aheadBytes);
                if (const Player* p = player(playerByAddr.find(addressKey(ahead)))) prefetchLines(p, kPlayerHotBytes);
            }
            NetAddress from;
            size_t n = 0;
            const uint8_t* data = socket.received(i, from, n);
            ++stats.datagramsIn;
            stats.bytesIn += n;
            handlePacket(from, data, n);
        }
        handled += count;
        // A short batch emptied the socket's queue: asking again would only
        // cost a system call that finds nothing. What arrived meanwhile ends
        // the wait at once.
        if (count < UdpSocket::kBatch) return false;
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
    script->deliverAnswers(now);

    // Console lines: the lock covers only the hand-over, so a command that
    // runs long never blocks the reader thread.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(consoleMutex);
        lines.swap(consoleQueue);
    }
    for (const std::string& line : lines) consoleCommand(line, now);
    if (remote) remote->onPass(now);

    schedule.runDue(now);

    lastPass = now;
    releaseDeparted();
}

void Server::advanceWorldClock(double now) {
    // A pass moves the clock by at most the minutes of two ticks (and at
    // least one): a game minute shorter than a tick still keeps its pace
    // although passes come only about once a tick, and a long stall is
    // worked off gradually rather than jumping the clock.
    minuteAccum += now - minuteFrom_;
    minuteFrom_ = now;
    const double minuteSeconds = settings.minuteSeconds;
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

void Server::dropSilentPlayers(double now) {
    // Ids first: dropping runs script events that may change the table
    // under an iterator.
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

void Server::runTick(double now) {
    // Late: the pass came more than a whole interval after the tick's
    // slot, so players saw a gap.
    const bool late = now - nextTick > loopStep;
    // An absolute time line keeps the rate from drifting with pass length.
    nextTick += loopStep;
    if (now - nextTick > kMaxTickBacklog) nextTick = now + loopStep;
    // Only an empty server sleeps until the scripts' next wake, so
    // only its ticks ask for it.
    script->tick(now, players.empty());
    // Each player's snapshots are queued and its packets built in one go,
    // while its records are in the cache; the packets of all players leave
    // together, batched into few system calls.
    const bool snapshots = prepareSnapshots();
    const std::vector<Player*>& list = players.list();
    for (size_t i = 0; i < list.size(); ++i) {
        if (i + kPrefetchAhead < list.size()) prefetchLines(list[i + kPrefetchAhead], kPlayerHotBytes);
        // Its snapshots go into the queue's storage, on the heap apart: its
        // address is known once the record has come in.
        if (i + 2 < list.size()) prefetchLines(list[i + 2]->conn.unreliableQueue.data(), kCacheLine);
        Player& p = *list[i];
        if (snapshots) queueSnapshotsFor(p, true);
        p.conn.flushQueued(socket, now);
        stats.reliableResends += p.conn.resends;
        p.conn.resends = 0;
    }
    socket.flushSends();
    ++ticksRun;
    stats.recordTick(clock() - now, late);
}

double Server::scriptTickSlot() const {
    // The first tick slot at or after the scripts' next wake. A thread
    // resumes at the first tick whose time has reached its wake, so it
    // resumes at the same slot as if every tick had run.
    // A microsecond early: a slot the sum rounds to just before the wake is
    // taken, and the tick finds nothing due and asks again, rather than a
    // slot late.
    const double scriptDue = script->nextTickDue() - kSlotTolerance;
    if (scriptDue <= nextTick) return nextTick;
    return std::isfinite(scriptDue) ? nextTick + std::ceil((scriptDue - nextTick) / loopStep) * loopStep : HUGE_VAL;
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
