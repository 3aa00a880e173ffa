#pragma once
// The one Server: configuration, socket, players, vehicles, resources, the
// world clock and the main loop. Everything here runs on the main thread,
// except consoleQueue (console thread, under consoleMutex) and `running`
// (cleared by the signal handler).
#include <atomic>
#include <ctime>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/a2s.h"
#include "net/bytes.h"
#include "net/connection.h"
#include "net/socket.h"
#include "net/wait.h"
#include "server/address_index.h"
#include "server/bans.h"
#include "server/limits.h"
#include "server/player_table.h"
#include "server/no_scripts.h"
#include "server/records.h"
#include "server/resource.h"
#include "server/script_port.h"
#include "server/server_game.h"
#include "server/schedule.h"
#include "server/settings.h"
#include "server/snapshot_grid.h"
#include "server/stats.h"
#include "util/config.h"
#include "util/rate.h"
#include "util/wakeup.h"

namespace vyr {

class RemoteOps;
class ResourceWatch;

struct OutMessage;
class ConsoleReply;

// Ties a detached console reader to one server's lifetime (console.cpp):
// destroying the anchor cuts the reader off under a lock, so the reader never
// touches a server that is gone.
struct ConsoleLink;
class ConsoleAnchor {
public:
    ConsoleAnchor() = default;
    ~ConsoleAnchor();
    ConsoleAnchor(const ConsoleAnchor&) = delete;
    ConsoleAnchor& operator=(const ConsoleAnchor&) = delete;
    std::shared_ptr<ConsoleLink> link;
};

inline constexpr size_t kMaxVehicles = 4000;
inline constexpr double kSilenceTimeout = 20.0;
inline constexpr double kHeartbeatInterval = 30.0;
inline constexpr float kSnapshotRange = 550.0f;
inline constexpr float kHitRange = 400.0f;
inline constexpr unsigned short kDefaultMasterPort = 30110;

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // --- state, in declaration order ---------------------------------------
    Config config;
    // Keys scripts asked for with GetConvar: start-up does not call them unread.
    std::set<std::string> settingsReadByScripts;
    ServerSettings settings;
    UdpSocket socket;
    std::atomic<bool> running{true};
    std::string name;
    std::string gamemode;
    int maxPlayers = 64;
    int maxPerIp = 4;
    int tickrate = 20;
    PlayerTable players;
    // Looked up for every datagram that arrives.
    AddressIndex playerByAddr;
    std::map<uint16_t, Vehicle> vehicles;
    uint16_t nextVehicleId = 1;
    std::vector<Resource> resources;
    int hour = 12;
    int minute = 0;
    std::string weather = "CLEAR";
    double minuteAccum = 0.0;
    std::mutex consoleMutex;
    std::vector<std::string> consoleQueue;
    NetAddress masterAddr;
    bool listed = false;
    double nextHeartbeat = 0.0;
    double nextLogSummary = 0.0;
    ServerStats stats;
    // Bytes held in partial client messages of all players (reserved at the
    // first piece of each series), against settings.limits.fragmentBudgetBytes.
    size_t fragmentBytes = 0;
    uint16_t port = 0;
    // Ends the main loop's wait for the next datagram or tick early. Every
    // thread that leaves work for the main thread (console lines, database
    // answers, remote commands, a stop request) wakes it right after
    // queuing the work.
    Wakeup passWakeup;
    // Addresses kept out; bans.path is the file beside server.cfg that keeps
    // them across restarts.
    BanList bans;
    // Challenges of the server queries on the game port (query.cpp).
    A2sChallenges queryChallenges;

    // --- test seams ----------------------------------------------------------
    // The clock the main loop and the packet entry read once and hand down
    // as `now`; tests replace it to step time by hand.
    std::function<double()> clock;
    // Calendar time in Unix seconds, for ban ends (which outlive a restart,
    // so the monotonic clock above cannot measure them).
    std::function<int64_t()> unixClock = [] { return static_cast<int64_t>(std::time(nullptr)); };
    // Whether init starts the console thread (in-process tests turn it off).
    bool consoleEnabled = true;
    // Main-loop schedule (locals of run in spirit; members so passes can be
    // driven one at a time).
    double loopStep = 0.05;
    double nextTick = 0.0;
    double lastPass = 0.0;
    uint64_t ticksRun = 0;  // ticks since startLoop; also picks the parked vehicles' turn
    double lastTickStart = 0.0;  // the pass time the last tick started at
    bool tickStarted = false;    // since startLoop
    // The periodic jobs of a pass (declared in lifecycle.cpp); a test may
    // add its own.
    Schedule schedule;

    // --- scripts ------------------------------------------------------------------
    // What scripts may ask of this server: the port a script host is made with.
    ServerGame game{*this};
    // The scripts, called only through the port: NoScripts until main (or a
    // test) puts a script host made with `game` here, before init. ~Server
    // shuts them down first, while every record their finalizers might reach
    // still exists.
    std::unique_ptr<ScriptPort> script = std::make_unique<NoScripts>();
    // Remote console and monitoring endpoint (remote_ops.h); null until init.
    std::unique_ptr<RemoteOps> remote;
    // Restarts resources whose files changed; null unless resource_watch.
    std::unique_ptr<ResourceWatch> resourceWatch;

    // --- lifecycle (lifecycle.cpp) -------------------------------------------
    bool init(const Config& config);
    void run();
    // The pieces of run, so tests can drive single passes with chosen times.
    void startLoop(double now);      // step, nextTick, lastPass
    // Receives and handles waiting datagrams, at most settings.limits.maxDatagramsPerPass;
    // true when it stopped at that cap with more possibly waiting.
    bool drainSocket();
    void runPass(double now);        // console, clock, time-outs, heartbeat, tick
    // The loop's sleep between passes: until a datagram, passWakeup or the
    // time planWait names, whichever comes first.
    void waitForNextPass();
    // When the loop's next pass is due if no datagram or wake comes: the
    // next tick; on a server with nobody on it, the earliest wake of the
    // schedule's jobs (for the tick: the first slot a script thread waits
    // for), at most kMaxIdleWait away. The tick slots slept through are
    // skipped by the next runPass: ticks of an empty server with no thread
    // due would do nothing. Called right before the wait.
    double planWait(double now);
    void sendShutdownNotices();
    // At the start of a pass that ticks at `now`: one log line when it is late,
    // naming the resources that used the most time since the tick before.
    void reportHitch(double now);
    void startConfiguredResources(double now);
    // Reads every setting from `config` once (settings.h), into `settings`
    // and the live state that starts from them; returns the port number as
    // configured (only its low 16 bits are used).
    int readSettings();

    // --- lookups (state.cpp) --------------------------------------------------
    Player* player(int id);       // id taken modulo 65536
    Vehicle* vehicle(int id);     // id taken modulo 65536
    std::vector<Player*> playerList();  // ascending id order
    // Ascending id order. A walk over it may call handlers that delete
    // vehicles: their records stay valid until the safe point.
    std::vector<Vehicle*> vehicleList();

    // --- admission (admission.cpp) --------------------------------------------
    void handlePacket(const NetAddress& from, const uint8_t* data, size_t n);
    void handleConnect(const NetAddress& from, ByteReader& r, double now);
    // Removes the player from every table at once (its "playerDropped" event
    // raised exactly once, even when a handler drops it again) but keeps the
    // record, its connection closed, until the next safe point, so handlers
    // still running for it need no guards.
    void dropPlayer(uint16_t id, const std::string& reason, bool notify, double now);
    void kick(uint16_t id, const std::string& reason, double now);
    // Reads the ban file (at start-up); false when it exists but cannot be read.
    bool loadBans();
    // Sends a datagram to an address that has not proven it receives there
    // (Deny, InfoReply, repeated Accept), within its share of the reply
    // budget; false (and nothing sent) when over it.
    bool sendUnverified(const NetAddress& to, const uint8_t* data, size_t n, double now);
    // Tells the other players that `player` joined (PlayerJoined) once its
    // address is proven.
    void announcePlayer(Player& player);
    // The periodic checks of sessions: unproven, unacknowledging, queue
    // caps, stale partial messages. Part of runPass.
    void checkSessions(double now);
    // The safe point: frees the records of removed players and vehicles.
    // Called where no handler can hold one: after each datagram and at the
    // end of each pass.
    void releaseDeparted();

    // --- server queries (query.cpp) -------------------------------------------
    void makeQueryKey();
    void handleQuery(const NetAddress& from, const uint8_t* data, size_t n, double now);

    // --- client messages (messages.cpp) ---------------------------------------
    void handleMessage(Player& player, uint8_t id, ByteReader& r, double now);

    // --- addressed sends (sends.cpp) ------------------------------------------
    // target < 0: every player, ascending; else the player with id target & 0xFFFF.
    // Goes through queueMessage (outgoing.h): reliable messages follow the
    // large-send rule.
    void sendTo(int target, unsigned char id, const ByteWriter& payload, bool reliable);
    // One message from its encoder, reliable.
    void sendTo(int target, const OutMessage& message);
    void sendChat(int target, const std::string& text);
    void sendClientEvent(int target, const std::string& name, const ByteWriter& args);

    // --- replication (replication.cpp) ----------------------------------------
    void sendInitialState(Player& player);
    // Queues this tick's snapshots for every player: prepareSnapshots, then
    // queueSnapshotsFor each. The tick does the same, flushing each player
    // right after its snapshots while its records are still in the cache.

    void broadcastSnapshots(double now);
    // Encodes what can be seen this tick and indexes it; false when there is
    // nothing to see (nobody gets a snapshot then).
    bool prepareSnapshots();
    // Queues `recipient`'s snapshots of what prepareSnapshots found. With
    // `flushedAtOnce` the caller flushes the queue before anything else
    // happens: its slices then keep nothing alive, which saves their
    // reference counting.
    void queueSnapshotsFor(Player& recipient, bool flushedAtOnce);

    // --- vehicles and world (world.cpp) ---------------------------------------
    unsigned short createVehicle(unsigned int model, const Vec3& position, float heading,
                                 int color1, int color2, const std::string& plate,
                                 const std::string& owner);
    // Removes it from `vehicles` at once (VehicleRemoved to every player);
    // the record is freed at the next safe point (releaseDeparted).
    void deleteVehicle(unsigned short id);
    void setVehiclePos(unsigned short id, const Vec3& position, float heading);
    void setWorld(int hour, int minute, const std::string& weather);

    // --- resources (resources.cpp) --------------------------------------------
    // With `refusals`, what makes the version on disk unfit to replace a
    // running one (manifest error, a listed file missing, any server or
    // client script that does not compile) goes there, file and line named,
    // instead of the log, and the result is false when there is any.
    bool loadResource(const std::string& name, Resource& out, std::vector<std::string>* refusals = nullptr);
    bool startResource(const std::string& name, double now);
    // The restart part of startResource for a version already loaded.
    void startLoadedResource(Resource fresh, double now);
    bool stopResource(const std::string& name, double now);
    std::vector<std::string> resourceNames() const;
    std::string resourceDir(const std::string& name) const;
    // player == nullptr: every player, ascending id order.
    void sendResource(Player* player, const Resource& resource);

    // --- console (console.cpp) ------------------------------------------------
    // Starts the console reader on a detached thread that never touches this server
    // once it is destroyed.
    void startConsoleThread();
    // Runs one line typed on the server's own console.
    void consoleCommand(const std::string& line, double now);
    // Runs one line and answers through `reply` (which names where the line
    // came from and may collect the answer for a remote caller).
    void consoleCommand(const std::string& line, ConsoleReply& reply, double now);

private:
    // Stops the listed instance of `name` that is not stopping yet: its
    // scripts' stop, its removal, ResourceStop to every player. False when
    // there is none.
    bool retireResource(const std::string& name, double now);
    // Index in `resources` of the record of `name` with that stopping mark, or -1.
    int listedIndex(const std::string& name, bool stopping) const;
    uint64_t lastResourceInstance_ = 0;
    // Players already removed whose records wait for releaseDeparted.
    std::vector<std::unique_ptr<Player>> departed_;
    // Vehicles already removed, likewise.
    std::vector<std::map<uint16_t, Vehicle>::node_type> departedVehicles_;
    // No player can have been silent too long before this time: the silence
    // scan runs only from then on, or when the table changed size (a player
    // came or went), not on every pass. Kept by runPass; startLoop clears it.
    double silenceDue_ = 0.0;
    size_t silenceCount_ = 0;
    // waitForNextPass: when the last wait began, and whether it ended for
    // work rather than at its time-out.
    double lastWaitFrom_ = 0.0;
    bool lastWaitWoke_ = false;
    // planWait let the loop sleep past the next tick; the first tick slot
    // the scripts need (+infinity: none). The next runPass skips the slots
    // that went by unneeded.
    bool idleWait_ = false;
    double idleTickAt_ = 0.0;
    void skipIdleTicks(double now);
    // The jobs of `schedule` and their parts (lifecycle.cpp).
    void declareJobs();
    void advanceWorldClock(double now);
    void dropSilentPlayers(double now);
    void runTick(double now);
    // The first tick slot at or after the scripts' next wake (+infinity: none).
    double scriptTickSlot() const;
    // The time up to which minuteAccum has counted.
    double minuteFrom_ = 0.0;
    LoopWait loopWait_;
    // broadcastSnapshots' working space, kept so that ticks do not allocate.
    SnapshotScratch snapshotScratch_;
    SourceLimiter replyLimiter_;    // unverified reply bytes per address
    RateBucket replyTotal_;          // unverified reply bytes, all addresses
    SourceLimiter connectLimiter_;  // Connects handled per address
    // Declared last so it is destroyed first, before consoleQueue goes.
    ConsoleAnchor consoleAnchor_;
};

// One Deny datagram straight through the socket.
void sendDeny(UdpSocket& socket, const NetAddress& to, uint32_t token, const std::string& reason);

}  // namespace vyr
