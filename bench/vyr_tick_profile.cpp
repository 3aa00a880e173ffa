// vyr-bench-ticks: the server's cost per tick in a repeatable form, for
// instruction counts under callgrind, where the machine's load does not blur
// the figures the way it blurs CPU time.
//
//   vyr-bench-ticks [--players N] [--drivers N] [--area UNITS] [--tickrate HZ]
//                   [--ticks N] [--warmup N] [--passes N]
//                   [--script-threads N] [--script-timeout S]
//
// One Server in this process with a hand-stepped clock, the city of
// bench/run in miniature: N players admitted from their own loopback
// addresses (ports nobody listens on), the first --drivers of them driving
// a vehicle each, all spread over a square of side --area. Every tick each
// player reports one state, acknowledging everything it was sent, and the
// tick interval is cut into --passes passes of the main loop with the
// reports spread over them (default: one pass per 2 ms, the loop's old
// rhythm). After --warmup ticks, --ticks ticks run inside measuredTicks(),
// so that
//
//   valgrind --tool=callgrind --toggle-collect='*measuredTicks*'
//       build/bench/vyr-bench-ticks --players 1000   (one command line)
//
// counts exactly those (the reports are made before); divide by --ticks for
// instructions per tick. What the server sends goes through its real socket
// to nobody; system calls count as calls, their kernel work is not in the
// figures.
//
// --script-threads N starts a resource whose N threads each do a few
// thousand Lua instructions of arithmetic and table work every tick, and
// raise an event with a handler: a script-heavy run to weigh the watchdog's
// hook against, with --script-timeout 0 (off) and the default 5 (on).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"
#include "script/host.h"
#include "server/resource.h"
#include "server/server.h"
#include "util/log.h"

namespace {

using namespace vyr;

constexpr double kPi = 3.14159265358979323846;

struct Options {
    int players = 1000;
    int drivers = 100;
    double area = 8000.0;
    int tickrate = 20;
    int ticks = 100;
    int warmup = 20;
    int passes = 0;  // per tick; 0: one per 2 ms
    int scriptThreads = 0;
    std::string scriptTimeout = "5";
};

struct Bot {
    NetAddress address;
    uint32_t token = 0;
    uint16_t id = 0;
    uint16_t vehicleId = 0;
    uint16_t packetSeq = 0;
    double x = 0.0, y = 0.0, heading = 0.0;
};

// A fixed sequence, so every run builds the same city.
uint32_t g_seed = 12345;
double nextRandom() {
    g_seed = g_seed * 1103515245u + 12345u;
    return static_cast<double>((g_seed >> 8) & 0xFFFFFF) / 16777216.0;
}

std::vector<uint8_t> connectPacket(const Bot& b, int index) {
    ByteWriter w;
    writePacketHeader(w, PacketKind::Connect);
    w.u16(kProtocolVersion);
    w.u32(b.token);
    w.str("bot" + std::to_string(index));
    return w.buf;
}

// One Data packet of one record; the acknowledgement is filled in when it
// is fed (ackAt).
constexpr size_t kAckAt = 9;
std::vector<uint8_t> dataPacket(Bot& b, uint8_t msgId, bool reliable, uint16_t seq, const ByteWriter& payload) {
    ByteWriter w;
    writePacketHeader(w, PacketKind::Data);
    w.u32(b.token);
    w.u16(b.packetSeq++);
    w.u16(0);
    w.u8(msgId);
    w.u8(reliable ? 1 : 0);
    if (reliable) w.u16(seq);
    w.u16(static_cast<uint16_t>(payload.size()));
    w.raw(payload.data(), payload.size());
    return w.buf;
}

std::vector<uint8_t> statePacket(Bot& b, double dt, double half) {
    // Walk (or drive) straight on, turning back at the edge of the square.
    const double speed = b.vehicleId ? 15.0 : 1.5;
    b.x += std::cos(b.heading) * speed * dt;
    b.y += std::sin(b.heading) * speed * dt;
    if (std::fabs(b.x) > half || std::fabs(b.y) > half) b.heading += kPi;
    PlayerState st;
    st.position = Vec3{static_cast<float>(b.x), static_cast<float>(b.y), 30.0f};
    st.heading = static_cast<float>(b.heading);
    ByteWriter w;
    if (b.vehicleId) {
        st.vehicleId = b.vehicleId;
        st.seat = -1;
        st.write(w);
        w.u16(b.vehicleId);
        VehicleState vs;
        vs.position = st.position;
        vs.rotation = Vec3{0.0f, 0.0f, st.heading};
        vs.write(w, 0);
    } else {
        st.write(w);
    }
    return dataPacket(b, MsgId::PlayerStateUpdate, false, 0, w);
}

// Feeds one packet as a client on a fast line would send it: acknowledging
// everything the server has queued for it so far.
void feed(Server& server, std::vector<uint8_t>& bytes, const Bot& b) {
    if (bytes.size() > kAckAt + 1 && bytes[2] == static_cast<uint8_t>(PacketKind::Data)) {
        const Player* p = server.player(b.id);
        const auto ack = static_cast<uint16_t>(p ? p->conn.nextSendSeq - 1 : 0);
        bytes[kAckAt] = static_cast<uint8_t>(ack);
        bytes[kAckAt + 1] = static_cast<uint8_t>(ack >> 8);
    }
    server.handlePacket(b.address, bytes.data(), bytes.size());
}

// Every bot's state reports for `ticks` ticks, tick by tick, made before
// the measuring starts so that the count holds the server's work only.
std::vector<std::vector<uint8_t>> reports(std::vector<Bot>& bots, const Options& o, int ticks) {
    std::vector<std::vector<uint8_t>> out;
    out.reserve(bots.size() * static_cast<size_t>(ticks));
    for (int t = 0; t < ticks; ++t)
        for (Bot& b : bots) out.push_back(statePacket(b, 1.0 / o.tickrate, o.area / 2));
    return out;
}

// Every tick each thread sums, fills a small table and raises an event
// whose handler does a little more: handlers running continuously.
const char* const kBusyScript = R"LUA(
local hits = 0
AddEventHandler('busy:tick', function(n) hits = hits + n % 3 end)
function work()
  while true do
    local t, s = {}, 0
    for i = 1, 300 do
      s = s + (i * 7) % 13
      t[#t + 1] = s
    end
    TriggerEvent('busy:tick', #t)
    Wait(0)
  end
end
)LUA";

// Kept out of line: callgrind's --toggle-collect names it.
__attribute__((noinline)) void measuredTicks(Server& server, std::vector<Bot>& bots, const Options& o,
                                             double& now, std::vector<std::vector<uint8_t>>& packets,
                                             int ticks) {
    const double step = 1.0 / o.tickrate;
    const int passes = o.passes > 0 ? o.passes : std::max(1, static_cast<int>(std::lround(step / 0.002)));
    const size_t n = bots.size();
    for (int t = 0; t < ticks; ++t) {
        for (int pass = 0; pass < passes; ++pass) {
            // This pass's share of the reports, in bot order.
            const size_t from = n * static_cast<size_t>(pass) / static_cast<size_t>(passes);
            const size_t to = n * static_cast<size_t>(pass + 1) / static_cast<size_t>(passes);
            for (size_t i = from; i < to; ++i) feed(server, packets[static_cast<size_t>(t) * n + i], bots[i]);
            // The tick comes due on the first pass of each interval.
            server.runPass(now);
            now += step / passes;
        }
    }
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--players") o.players = v;
        else if (a == "--drivers") o.drivers = v;
        else if (a == "--area") o.area = std::atof(argv[i + 1]);
        else if (a == "--tickrate") o.tickrate = v;
        else if (a == "--ticks") o.ticks = v;
        else if (a == "--warmup") o.warmup = v;
        else if (a == "--passes") o.passes = v;
        else if (a == "--script-threads") o.scriptThreads = v;
        else if (a == "--script-timeout") o.scriptTimeout = argv[i + 1];
        else return false;
    }
    return argc % 2 == 1 && o.players >= 1 && o.players <= 1000 && o.drivers >= 0 && o.drivers <= o.players &&
           o.tickrate >= 5 && o.tickrate <= 60 && o.ticks >= 1 && o.warmup >= 0 && o.area > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: vyr-bench-ticks [--players N<=1000] [--drivers N] [--area UNITS] [--tickrate HZ]\n"
                     "                       [--ticks N] [--warmup N] [--passes N]\n"
                     "                       [--script-threads N] [--script-timeout S]\n");
        return 2;
    }
    logOpen("", false);

    double now = 1000.0;
    Server server;
    server.consoleEnabled = false;
    server.clock = [&now] { return now; };
    server.script = std::make_unique<ScriptHost>(server.game);
    server.config.set("maxplayers", std::to_string(o.players));
    server.config.set("max_per_ip", "1000");
    server.config.set("tickrate", std::to_string(o.tickrate));
    server.config.set("script_timeout", o.scriptTimeout);
    server.readSettings();
    if (!server.socket.open(0) || !server.script->init(now)) {
        std::fprintf(stderr, "vyr-bench-ticks: no socket or no script host\n");
        return 1;
    }
    if (o.scriptThreads > 0) {
        Resource busy;
        busy.name = "busy";
        busy.serverFiles.push_back(ResourceFile{"main.lua", kBusyScript});
        busy.serverFiles.push_back(ResourceFile{"start.lua", "for _ = 1, " + std::to_string(o.scriptThreads) +
                                                                 " do CreateThread(work) end\n"});
        server.script->startResource(busy, now);
    }

    std::vector<Bot> bots(static_cast<size_t>(o.players));
    for (int i = 0; i < o.players; ++i) {
        Bot& b = bots[static_cast<size_t>(i)];
        // 127.1.x.y: every bot an address of its own, clear of 127.0.0.1.
        b.address = NetAddress{0x7F010000u + static_cast<uint32_t>(i) + 1u, 40000};
        b.token = 0x5A000000u ^ (static_cast<uint32_t>(i) * 2654435761u);
        b.x = (nextRandom() - 0.5) * o.area;
        b.y = (nextRandom() - 0.5) * o.area;
        b.heading = nextRandom() * 2 * kPi;
        if (i < o.drivers) {
            b.vehicleId = server.createVehicle(1, Vec3{static_cast<float>(b.x), static_cast<float>(b.y), 30.0f},
                                               0.0f, 0, 0, "", "bench");
        }
    }
    for (int i = 0; i < o.players; ++i) {
        Bot& b = bots[static_cast<size_t>(i)];
        std::vector<uint8_t> hello = connectPacket(b, i);
        feed(server, hello, b);
        b.id = server.playerByAddr.find(addressKey(b.address));
        if (b.id == 0) {
            std::fprintf(stderr, "vyr-bench-ticks: bot %d was not admitted\n", i);
            return 1;
        }
    }
    server.startLoop(now);
    for (Bot& b : bots) {
        std::vector<uint8_t> ready = dataPacket(b, MsgId::ClientReady, true, 1, ByteWriter());
        feed(server, ready, b);
    }

    std::vector<std::vector<uint8_t>> warm = reports(bots, o, o.warmup);
    measuredTicks(server, bots, o, now, warm, o.warmup);
    std::vector<std::vector<uint8_t>> measured = reports(bots, o, o.ticks);
    const uint64_t ticks0 = server.ticksRun;
    const auto wall0 = std::chrono::steady_clock::now();
    measuredTicks(server, bots, o, now, measured, o.ticks);
    const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const uint64_t ran = server.ticksRun - ticks0;

    size_t joined = 0;
    for (auto& [id, p] : server.players) joined += p->joined ? 1 : 0;
    std::printf("players %zu (joined %zu), vehicles %zu, ticks measured %llu, wall %.3f ms per tick\n",
                server.players.size(), joined, server.vehicles.size(), static_cast<unsigned long long>(ran),
                ran ? wallS * 1000.0 / static_cast<double>(ran) : 0.0);
    server.script->shutdown();
    return ran == static_cast<uint64_t>(o.ticks) && joined == server.players.size() ? 0 : 1;
}
