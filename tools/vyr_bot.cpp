// vyr-bot: one process that plays many clients at once, for load
// measurements. Each bot has its own loopback address (127.0.0.2, .3, ...),
// does the whole handshake, acknowledges the reliable channel, waits for the
// empty ResourceStart, sends ClientReady and then reports its state at a
// fixed rate while walking (or driving) a straight line that bends back at
// the edge of the area. Into vecB.x of every state it writes its send time
// (ms since the run's start), which the server relays unchanged, so every
// snapshot entry that comes back tells how fresh the relayed state is.
//
// The per-bot channel is deliberately minimal: in-order acceptance of
// reliable records and cumulative acks; the bot never joins Fragment pieces,
// it only counts them.
//
// With --raw the bots skip the protocol altogether and just send the same
// state packets at the same rate; that is how the bare relay baseline gets
// identical inbound traffic.
//
// For script authors it can also type chat lines (--chat) and raise network
// events with arguments (--event, --arg) once each bot is in the game, and it
// says goodbye (Disconnect) when the run ends, so a quick test leaves the
// server as it found it.
//
// Bots are named PREFIX00000, PREFIX00001, ... (--name, "bot" by default), so
// several runs against one server need not collide on nicknames. A refused
// bot counts under the reason the server gave ("denied_reasons").
//
// Output: one JSON object on stdout (or --json FILE). Every wait is bounded by
// --timeout. Exit status: 0 every bot got in, 3 some did not, 2 bad options.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data_messages.h"
#include "net/protocol.h"

namespace {

// ---- clock -------------------------------------------------------------------

// Wall clock in ms: the kernel's receive timestamps (SO_TIMESTAMPNS) use it
// too, so a busy bot loop does not inflate the measured latencies.
double wallMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of process `pid` (0: this one), all its threads, in seconds.
// The scheduler's per-thread run time (/proc/PID/task/*/schedstat, in ns)
// is read where the kernel keeps it, so that the few milliseconds of an idle
// server are measurable; otherwise utime + stime from /proc/PID/stat, in
// clock ticks of usually 10 ms.
double processCpuSeconds(int pid) {
    const std::string base = pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    if (DIR* dir = opendir((base + "/task").c_str())) {
        double sum = 0.0;
        bool any = false;
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream in(base + "/task/" + e->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (in >> ns) {
                sum += static_cast<double>(ns) / 1e9;
                any = true;
            }
        }
        closedir(dir);
        if (any) return sum;
    }
    // utime and stime are fields 14 and 15; the command name may hold blanks,
    // so counting starts after its closing parenthesis.
    std::ifstream in(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User-space CPU time of process `pid`, all its threads, in seconds: utime
// from /proc/PID/stat, in clock ticks of usually 10 ms. What a server costs
// beyond the socket work a bare relay does too lies here. -1 when unknown.
double processUserSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 14 && rest >> field; ++i)
        if (i == 14) return static_cast<double>(std::strtoull(field.c_str(), nullptr, 10)) /
                            static_cast<double>(sysconf(_SC_CLK_TCK));
    return -1.0;
}

// ---- wire --------------------------------------------------------------------

// Values from the server's own protocol header, so the bot cannot drift
// from the wire it measures; short local names keep the code below terse.
using vyr::kMagic0;
using vyr::kMagic1;
constexpr uint8_t kind(vyr::PacketKind k) { return static_cast<uint8_t>(k); }
constexpr uint8_t kConnect = kind(vyr::PacketKind::Connect);
constexpr uint8_t kAccept = kind(vyr::PacketKind::Accept);
constexpr uint8_t kDeny = kind(vyr::PacketKind::Deny);
constexpr uint8_t kData = kind(vyr::PacketKind::Data);
constexpr uint8_t kDisconnect = kind(vyr::PacketKind::Disconnect);
constexpr uint8_t kPlayerSnapshot = vyr::MsgId::PlayerSnapshot;
constexpr uint8_t kVehicleInfo = vyr::MsgId::VehicleInfo;
constexpr uint8_t kVehicleSnapshot = vyr::MsgId::VehicleSnapshot;
constexpr uint8_t kResourceStart = vyr::MsgId::ResourceStart;

// Reasons of refusals the server did not word itself.
constexpr const char* kNoAnswer = "нет ответа на подключение";
constexpr const char* kNoReason = "отказ без причины";
constexpr uint8_t kPlayerStateUpdate = vyr::MsgId::PlayerStateUpdate;
constexpr uint8_t kChatInput = vyr::MsgId::ChatInput;
constexpr uint8_t kNetEvent = vyr::MsgId::NetEvent;
constexpr uint8_t kClientReady = vyr::MsgId::ClientReady;
constexpr size_t kPlayerEntry = 2 + vyr::kPlayerStateBytes;
constexpr size_t kMaxDatagram = 1200;  // the server's packet budget
constexpr size_t kMaxPayload = 1168;   // largest message the server accepts
constexpr size_t kVecBOffset = 2 + 12;  // in an entry: id, position, then vecB

struct Out {
    uint8_t b[kMaxDatagram];
    size_t n = 0;
    void u8(uint8_t v) { b[n++] = v; }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void vec3(float x, float y, float z) {
        f32(x);
        f32(y);
        f32(z);
    }
    void bytes(const std::vector<uint8_t>& v) {
        // An empty vector may have no storage at all, and memcpy from null is undefined.
        if (v.empty()) return;
        std::memcpy(b + n, v.data(), v.size());
        n += v.size();
    }
};

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) { return static_cast<uint32_t>(rd16(p)) | (static_cast<uint32_t>(rd16(p + 2)) << 16); }
float rdf(const uint8_t* p) {
    const uint32_t bits = rd32(p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// ---- options -------------------------------------------------------------------

struct Options {
    std::string serverIp = "127.0.0.1";
    uint16_t serverPort = 30200;
    int bots = 10;
    int drivers = 0;
    double area = 1000.0;       // side of the square, centred on 0,0
    double walkSpeed = 1.5;     // units per second
    double driveSpeed = 15.0;
    double joinWindow = 2.0;    // seconds over which the connects are spread
    double warmup = 2.0;
    double duration = 10.0;     // the measurement window
    double rate = 20.0;         // state updates per second
    double tickrate = 20.0;     // the server's, to tell ticks apart
    double timeout = 120.0;     // the whole run, whatever happens
    int threads = 1;
    int serverPid = 0;
    bool raw = false;
    bool joinOnly = false;      // stop once every bot has its ResourceStart
    uint32_t firstIp = 0x7F000002;  // 127.0.0.2
    uint32_t seed = 1;
    std::string jsonPath;
    std::string profileOut;
    bool serverGiven = false;
    std::string namePrefix = "bot";  // bot i is namePrefix + i in five digits
    // Chat lines and network events every bot sends, in this order, right
    // after its ClientReady: reliable messages with sequence 2, 3, ...
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> actions;
};

// ---- script actions ------------------------------------------------------------

void putU16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void putU32(std::vector<uint8_t>& v, uint32_t x) {
    putU16(v, static_cast<uint16_t>(x));
    putU16(v, static_cast<uint16_t>(x >> 16));
}

void putStr(std::vector<uint8_t>& v, const std::string& s) {
    putU16(v, static_cast<uint16_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}

// One --arg in the script value encoding: nil, true, false, an integer, a
// float, else a string; "s:" in front keeps the rest a string ("s:42").
void putScriptValue(std::vector<uint8_t>& v, const std::string& text) {
    auto put64 = [&](uint64_t bits) {
        putU32(v, static_cast<uint32_t>(bits));
        putU32(v, static_cast<uint32_t>(bits >> 32));
    };
    if (text.rfind("s:", 0) != 0 && !text.empty()) {
        if (text == "nil") return v.push_back(0);
        if (text == "false") return v.push_back(1);
        if (text == "true") return v.push_back(2);
        char* end = nullptr;
        errno = 0;
        const long long i = std::strtoll(text.c_str(), &end, 10);
        if (errno == 0 && *end == '\0') {
            v.push_back(3);
            return put64(static_cast<uint64_t>(i));
        }
        const double d = std::strtod(text.c_str(), &end);
        if (*end == '\0' && std::isfinite(d)) {
            v.push_back(4);
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return put64(bits);
        }
    }
    const std::string s = text.rfind("s:", 0) == 0 ? text.substr(2) : text;
    v.push_back(5);
    putU32(v, static_cast<uint32_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}

void printHelp(FILE* to) {
    std::fprintf(to,
        "Использование: vyr-bot --server IP:ПОРТ [параметры]\n"
        "Боты подключаются к серверу по-настоящему (каждый со своего адреса 127.0.0.2, .3, ...),\n"
        "входят в игру, ходят по прямой и шлют своё состояние; в конце прощаются (Disconnect)\n"
        "и печатают итоги одной строкой JSON.\n"
        "\n"
        "  --server IP:ПОРТ      адрес сервера (обязателен)\n"
        "  --bots N              сколько ботов (по умолчанию 10)\n"
        "  --drivers N           сколько из них садятся за руль машин, о которых узнают (0)\n"
        "  --area МЕТРЫ          сторона квадрата с центром в 0,0, где ходят боты (1000)\n"
        "  --walk-speed М/С      скорость пешком (1.5)\n"
        "  --drive-speed М/С     скорость за рулём (15)\n"
        "  --join-window С       за сколько секунд распределить подключения (2)\n"
        "  --warmup С            пауза после входа всех ботов до замера (2)\n"
        "  --duration С          длительность замера (10)\n"
        "  --rate ГЦ             сколько раз в секунду бот шлёт состояние (20)\n"
        "  --tickrate ГЦ         частота тиков сервера, для подсчёта тиков (20)\n"
        "  --timeout С           предел всего прогона, что бы ни случилось (120)\n"
        "  --threads N           потоков с ботами (1)\n"
        "  --server-pid PID      процесс сервера: замерить его процессорное время\n"
        "  --raw                 без протокола: только пакеты состояния (для эталонного ретранслятора)\n"
        "  --join-only           закончить, когда все боты вошли\n"
        "  --first-ip IP         адрес первого бота (127.0.0.2)\n"
        "  --name ПРЕФИКС        имена ботов: ПРЕФИКС00000, ПРЕФИКС00001, ... (bot)\n"
        "  --seed N              начальное число для мест и направлений (1)\n"
        "  --json ФАЙЛ           итоги в файл, а не на экран\n"
        "  --profile-out ФАЙЛ    трафик каждого бота за тик (для эталонного ретранслятора)\n"
        "  --chat ТЕКСТ          войдя в игру, каждый бот пишет в чат эту строку (или команду /...);\n"
        "                        можно несколько раз, строки уходят по порядку\n"
        "  --event ИМЯ           войдя в игру, каждый бот шлёт серверу сетевое событие ИМЯ\n"
        "  --arg ЗНАЧЕНИЕ        аргумент последнего --event: nil, true, false, целое, дробное,\n"
        "                        иначе строка; s:ТЕКСТ всегда строка (s:42)\n"
        "  --help, -h            эта справка\n"
        "\n"
        "Пример быстрой проверки скрипта:\n"
        "  vyr-bot --server 127.0.0.1:30200 --bots 1 --warmup 0 --duration 2 \\\n"
        "          --chat \"/car adder\" --event shop:buy --arg s:bread --arg 2\n"
        "Код выхода: 0 все боты вошли в игру, 3 не все, 2 ошибка в параметрах.\n");
}

// The five digits of the index follow the prefix.
constexpr size_t kMaxNamePrefix = 64;

// What parseOptions found: go on, print the help, or stop with a usage error.
enum class Parsed { Run, Help, Bad };

Parsed parseOptions(int argc, char** argv, Options& o) {
    // Index of the --event whose --arg values are being collected, and how
    // many it has so far (the count byte is patched in at the end).
    long eventAction = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](std::string& v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") return Parsed::Help;
        if (a == "--raw") { o.raw = true; continue; }
        if (a == "--join-only") { o.joinOnly = true; continue; }
        static const char* const kValued[] = {
            "--server", "--chat", "--event", "--arg", "--bots", "--drivers", "--area", "--walk-speed",
            "--drive-speed", "--join-window", "--warmup", "--duration", "--rate", "--tickrate", "--timeout",
            "--threads", "--server-pid", "--seed", "--json", "--profile-out", "--first-ip", "--name"};
        if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued)) {
            std::fprintf(stderr, "vyr-bot: неизвестный параметр %s\n", a.c_str());
            return Parsed::Bad;
        }
        if (!next(v)) {
            std::fprintf(stderr, "vyr-bot: у %s нет значения\n", a.c_str());
            return Parsed::Bad;
        }
        if (a == "--server") {
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "vyr-bot: --server ждёт IP:ПОРТ, а не %s\n", v.c_str());
                return Parsed::Bad;
            }
            o.serverIp = v.substr(0, colon);
            o.serverPort = static_cast<uint16_t>(std::atoi(v.c_str() + colon + 1));
            o.serverGiven = true;
        } else if (a == "--chat") {
            std::vector<uint8_t> payload;
            putStr(payload, v);
            o.actions.emplace_back(kChatInput, std::move(payload));
            eventAction = -1;
        } else if (a == "--event") {
            std::vector<uint8_t> payload;
            putStr(payload, v);
            payload.push_back(0);  // argument count, raised by each --arg
            o.actions.emplace_back(kNetEvent, std::move(payload));
            eventAction = static_cast<long>(o.actions.size()) - 1;
        } else if (a == "--arg") {
            if (eventAction < 0) {
                std::fprintf(stderr, "vyr-bot: --arg относится к --event, а его перед ним нет\n");
                return Parsed::Bad;
            }
            std::vector<uint8_t>& payload = o.actions[static_cast<size_t>(eventAction)].second;
            const size_t countAt = 2 + (payload[0] | (payload[1] << 8));
            if (payload[countAt] == 255) {
                std::fprintf(stderr, "vyr-bot: у события не больше 255 аргументов\n");
                return Parsed::Bad;
            }
            ++payload[countAt];
            putScriptValue(payload, v);
        } else if (a == "--bots") o.bots = std::atoi(v.c_str());
        else if (a == "--drivers") o.drivers = std::atoi(v.c_str());
        else if (a == "--area") o.area = std::atof(v.c_str());
        else if (a == "--walk-speed") o.walkSpeed = std::atof(v.c_str());
        else if (a == "--drive-speed") o.driveSpeed = std::atof(v.c_str());
        else if (a == "--join-window") o.joinWindow = std::atof(v.c_str());
        else if (a == "--warmup") o.warmup = std::atof(v.c_str());
        else if (a == "--duration") o.duration = std::atof(v.c_str());
        else if (a == "--rate") o.rate = std::atof(v.c_str());
        else if (a == "--tickrate") o.tickrate = std::atof(v.c_str());
        else if (a == "--timeout") o.timeout = std::atof(v.c_str());
        else if (a == "--threads") o.threads = std::max(1, std::atoi(v.c_str()));
        else if (a == "--server-pid") o.serverPid = std::atoi(v.c_str());
        else if (a == "--seed") o.seed = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--json") o.jsonPath = v;
        else if (a == "--profile-out") o.profileOut = v;
        else if (a == "--name") {
            // The nickname goes out with a 16-bit length; the server holds
            // names far shorter, so a long prefix only gets every bot refused.
            if (v.size() > kMaxNamePrefix) {
                std::fprintf(stderr, "vyr-bot: --name длиннее %zu байт\n", kMaxNamePrefix);
                return Parsed::Bad;
            }
            o.namePrefix = v;
        }
        else if (a == "--first-ip") {
            in_addr addr;
            if (inet_pton(AF_INET, v.c_str(), &addr) != 1) {
                std::fprintf(stderr, "vyr-bot: --first-ip ждёт адрес IPv4, а не %s\n", v.c_str());
                return Parsed::Bad;
            }
            o.firstIp = ntohl(addr.s_addr);
        } else {
            std::fprintf(stderr, "vyr-bot: неизвестный параметр %s\n", a.c_str());
            return Parsed::Bad;
        }
    }
    if (!o.serverGiven) {
        std::fprintf(stderr, "vyr-bot: не задан --server IP:ПОРТ (адрес сервера)\n");
        return Parsed::Bad;
    }
    for (const auto& action : o.actions) {
        if (action.second.size() > kMaxPayload) {
            std::fprintf(stderr, "vyr-bot: строка чата или событие длиннее %zu байт\n", kMaxPayload);
            return Parsed::Bad;
        }
    }
    if (o.bots < 1 || o.bots > 60000 || o.drivers < 0 || o.drivers > o.bots || o.rate <= 0 ||
        o.tickrate <= 0 || o.area <= 0) {
        std::fprintf(stderr, "vyr-bot: значение вне допустимых пределов\n");
        return Parsed::Bad;
    }
    return Parsed::Run;
}

// Bot i's address: consecutive loopback addresses, skipping .0 and .255 of
// every /24 so that no bot ever sits on a network or broadcast address.
uint32_t botIp(uint32_t first, int index) {
    uint32_t ip = first;
    for (int i = 0; i < index; ++i) {
        ++ip;
        while ((ip & 0xFF) == 0 || (ip & 0xFF) == 0xFF) ++ip;
    }
    return ip;
}

std::string dotted(uint32_t ip) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return buf;
}

// ---- statistics ---------------------------------------------------------------------

// Latencies in 0.1 ms bins up to 5 s; later ones land in the last bin and
// still count for the maximum.
struct Histogram {
    static constexpr int kBins = 50000;
    std::vector<uint64_t> bins = std::vector<uint64_t>(kBins, 0);
    uint64_t count = 0;
    double maxMs = 0.0;
    double sumMs = 0.0;
    void add(double ms) {
        if (ms < 0) ms = 0;  // clock granularity between send and receive stamps
        int b = static_cast<int>(ms * 10.0);
        if (b >= kBins) b = kBins - 1;
        ++bins[static_cast<size_t>(b)];
        ++count;
        sumMs += ms;
        maxMs = std::max(maxMs, ms);
    }
    void merge(const Histogram& o) {
        for (int i = 0; i < kBins; ++i) bins[static_cast<size_t>(i)] += o.bins[static_cast<size_t>(i)];
        count += o.count;
        sumMs += o.sumMs;
        maxMs = std::max(maxMs, o.maxMs);
    }
    double quantile(double q) const {
        if (count == 0) return 0.0;
        const uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count)));
        uint64_t seen = 0;
        for (int i = 0; i < kBins; ++i) {
            seen += bins[static_cast<size_t>(i)];
            if (seen >= want && seen > 0) return (i + 1) / 10.0;  // upper edge of the bin
        }
        return maxMs;
    }
};

struct Counters {
    uint64_t datagramsIn = 0, bytesIn = 0;    // server -> bots
    uint64_t datagramsOut = 0, bytesOut = 0;  // bots -> server
    uint64_t snapshotEntries = 0;
    uint64_t vehicleEntries = 0;
    // Reliable messages the bots passed over: sent again, or behind a loss.
    vyr::tools::SkippedReliable skipped;
    void merge(const Counters& o) {
        skipped.again += o.skipped.again;
        skipped.ahead += o.skipped.ahead;
        datagramsIn += o.datagramsIn;
        bytesIn += o.bytesIn;
        datagramsOut += o.datagramsOut;
        bytesOut += o.bytesOut;
        snapshotEntries += o.snapshotEntries;
        vehicleEntries += o.vehicleEntries;
    }
};

// ---- one bot -----------------------------------------------------------------------

enum class Phase { Idle, Connecting, Loading, Ready, Denied };

struct Bot {
    int fd = -1;
    uint32_t ip = 0;
    int index = 0;
    bool driver = false;
    Phase phase = Phase::Idle;
    uint32_t token = 0;
    uint16_t playerId = 0;
    // Our end of the channel.
    uint16_t lastRecvSeq = 0;
    uint16_t packetSeq = 0;
    uint16_t peerAck = 0;
    bool readyQueued = false;
    double readySentAt = -1e18;
    int connectTries = 0;
    double nextConnectAt = 0.0;
    double nextUpdateAt = 0.0;
    double joinStartMs = 0.0;
    double joinDoneMs = -1.0;
    int vehicleInfos = 0;
    uint16_t vehicleId = 0;
    // Path.
    double x = 0.0, y = 0.0, heading = 0.0, lastMoveMs = 0.0;
    // Ticks as seen here: snapshot-bearing datagrams further apart than a
    // fraction of the tick period start a new tick.
    double lastSnapMs = -1e18;
    uint64_t ticksInWindow = 0;
    uint64_t datagramsInWindow = 0, bytesInWindow = 0;
};

struct Shared {
    const Options* opt = nullptr;
    double startMs = 0.0;
    sockaddr_in server{};
    std::atomic<double> windowStart{1e300};
    std::atomic<double> windowEnd{1e300};
    std::atomic<bool> stop{false};
    std::atomic<int> readyCount{0};
    std::atomic<int> deniedCount{0};
    // Refusals by the reason the server gave; bots of every thread add here.
    std::mutex deniedMutex;
    std::map<std::string, int> deniedReasons;

    void denied(const std::string& reason) {
        deniedCount.fetch_add(1);
        std::lock_guard<std::mutex> lock(deniedMutex);
        ++deniedReasons[reason];
    }
};

class Group {
public:
    Group(Shared& sh, int firstIndex, int count) : sh_(sh), opt_(*sh.opt) {
        bots_.resize(static_cast<size_t>(count));
        std::mt19937 rng(opt_.seed * 7919u + static_cast<uint32_t>(firstIndex));
        std::uniform_real_distribution<double> pos(-opt_.area / 2, opt_.area / 2);
        std::uniform_real_distribution<double> angle(0.0, 2 * M_PI);
        for (int i = 0; i < count; ++i) {
            Bot& b = bots_[static_cast<size_t>(i)];
            b.index = firstIndex + i;
            b.ip = botIp(opt_.firstIp, b.index);
            b.driver = b.index < opt_.drivers;
            b.x = pos(rng);
            b.y = pos(rng);
            b.heading = angle(rng);
            b.token = 0x5A000000u ^ (static_cast<uint32_t>(b.index) * 2654435761u) ^ opt_.seed;
            const double joinAt = opt_.joinWindow * b.index / std::max(1, opt_.bots);
            b.nextConnectAt = sh_.startMs + joinAt * 1000.0;
            const double period = 1000.0 / opt_.rate;
            b.nextUpdateAt = sh_.startMs + period * b.index / std::max(1, opt_.bots);
        }
    }
    ~Group() {
        for (Bot& b : bots_)
            if (b.fd >= 0) ::close(b.fd);
        if (ep_ >= 0) ::close(ep_);
    }

    bool open() {
        ep_ = epoll_create1(0);
        if (ep_ < 0) return false;
        for (size_t i = 0; i < bots_.size(); ++i) {
            Bot& b = bots_[i];
            b.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (b.fd < 0) {
                std::perror("vyr-bot: socket");
                return false;
            }
            const int on = 1;
            setsockopt(b.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            const int bufBytes = 1048576;
            setsockopt(b.fd, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(b.ip);
            if (::bind(b.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                std::fprintf(stderr, "vyr-bot: bind %s: %s\n", dotted(b.ip).c_str(), std::strerror(errno));
                return false;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, b.fd, &ev) != 0) return false;
        }
        return true;
    }

    void run() {
        std::vector<epoll_event> events(256);
        const double deadline = sh_.startMs + opt_.timeout * 1000.0;
        while (!sh_.stop.load(std::memory_order_relaxed)) {
            double now = wallMs();
            if (now > deadline) break;
            const double nextDue = schedule(now);
            int waitMs = static_cast<int>(std::ceil(nextDue - now));
            waitMs = std::clamp(waitMs, 0, 5);
            const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), waitMs);
            for (int i = 0; i < n; ++i) drain(bots_[events[static_cast<size_t>(i)].data.u64]);
        }
    }

    // Called after run() has returned, on the same thread.
    void disconnectAll() {
        for (Bot& b : bots_) sendDisconnect(b);
    }

    Histogram latency;
    Counters counters;
    std::vector<Bot>& bots() { return bots_; }

private:
    bool inWindow(double ms) const {
        return ms >= sh_.windowStart.load(std::memory_order_relaxed) &&
               ms < sh_.windowEnd.load(std::memory_order_relaxed);
    }

    void send(Bot& b, const uint8_t* data, size_t n, double now) {
        const ssize_t r = ::sendto(b.fd, data, n, 0, reinterpret_cast<const sockaddr*>(&sh_.server),
                                   sizeof sh_.server);
        if (r > 0 && inWindow(now)) {
            ++counters.datagramsOut;
            counters.bytesOut += n;
        }
    }

    // Puts the bot's next update on its own phase of the update period. A
    // bot becomes ready on a packet that the server sent in its tick, so
    // without this every bot would report right after a tick and the
    // measured freshness would show one whole tick period for everybody.
    void alignUpdates(Bot& b, double now) {
        const double period = 1000.0 / opt_.rate;
        const double phase = sh_.startMs + period * b.index / std::max(1, opt_.bots);
        b.nextUpdateAt = phase + std::ceil((now - phase) / period) * period;
    }

    void dataHeader(Bot& b, Out& o) {
        o.u8(kMagic0);
        o.u8(kMagic1);
        o.u8(kData);
        o.u32(b.token);
        o.u16(b.packetSeq++);
        o.u16(b.lastRecvSeq);
    }

    void sendConnect(Bot& b, double now) {
        Out o;
        o.u8(kMagic0);
        o.u8(kMagic1);
        o.u8(kConnect);
        o.u16(1);
        o.u32(b.token);
        char digits[16];
        std::snprintf(digits, sizeof digits, "%05d", b.index);
        const std::string name = opt_.namePrefix + digits;
        o.u16(static_cast<uint16_t>(name.size()));
        for (const char c : name) o.u8(static_cast<uint8_t>(c));
        send(b, o.b, o.n, now);
    }

    // Our reliable messages: ClientReady (sequence 1), then the --chat and
    // --event actions (2, 3, ...). They ride along in order until the server
    // has acknowledged them, repeated at most every 200 ms like the server's
    // own resends; the server takes only the next sequence number, so a
    // record that does not fit waits, and so do those behind it.
    // `room` keeps space for what the caller still appends.
    void appendReliable(Bot& b, Out& o, double now, size_t room) {
        if (!b.readyQueued || now - b.readySentAt < 200.0) return;
        const int last = 1 + static_cast<int>(opt_.actions.size());
        bool wrote = false;
        for (int seq = b.peerAck + 1; seq <= last; ++seq) {
            static const std::vector<uint8_t> kNoPayload;
            uint8_t id = kClientReady;
            const std::vector<uint8_t>* payload = &kNoPayload;
            if (seq > 1) {
                const auto& action = opt_.actions[static_cast<size_t>(seq - 2)];
                id = action.first;
                payload = &action.second;
            }
            if (o.n + 6 + payload->size() + room > kMaxDatagram) break;
            o.u8(id);
            o.u8(1);
            o.u16(static_cast<uint16_t>(seq));
            o.u16(static_cast<uint16_t>(payload->size()));
            o.bytes(*payload);
            wrote = true;
        }
        if (wrote) b.readySentAt = now;
    }

    void sendAck(Bot& b, double now) {
        Out o;
        dataHeader(b, o);
        appendReliable(b, o, now, 0);
        send(b, o.b, o.n, now);
    }

    // Goodbye, so the server frees the slot at once instead of after the
    // silence time-out.
    void sendDisconnect(Bot& b) {
        if (b.phase != Phase::Loading && b.phase != Phase::Ready) return;
        if (opt_.raw) return;
        Out o;
        o.u8(kMagic0);
        o.u8(kMagic1);
        o.u8(kDisconnect);
        o.u32(b.token);
        send(b, o.b, o.n, wallMs());
    }

    void move(Bot& b, double now) {
        const double dt = (now - b.lastMoveMs) / 1000.0;
        b.lastMoveMs = now;
        if (dt <= 0 || dt > 1.0) return;
        const double speed = b.driver ? opt_.driveSpeed : opt_.walkSpeed;
        b.x += std::cos(b.heading) * speed * dt;
        b.y += std::sin(b.heading) * speed * dt;
        const double half = opt_.area / 2;
        // Turn back inside at the edge: the density stays uniform.
        if (b.x < -half || b.x > half) {
            b.heading = M_PI - b.heading;
            b.x = std::clamp(b.x, -half, half);
        }
        if (b.y < -half || b.y > half) {
            b.heading = -b.heading;
            b.y = std::clamp(b.y, -half, half);
        }
    }

    void sendState(Bot& b, double now) {
        move(b, now);
        const bool driving = b.driver && b.vehicleId != 0;
        Out o;
        dataHeader(b, o);
        appendReliable(b, o, now, 4 + 53 + (driving ? 51 : 0));
        o.u8(kPlayerStateUpdate);
        o.u8(0);
        o.u16(static_cast<uint16_t>(53 + (driving ? 51 : 0)));
        const float sentMs = static_cast<float>(now - sh_.startMs);
        o.vec3(static_cast<float>(b.x), static_cast<float>(b.y), 30.0f);  // position
        o.vec3(sentMs, 0.0f, 0.0f);                                         // vecB: freshness stamp
        o.f32(static_cast<float>(b.heading * 180.0 / M_PI));
        o.u16(0);    // status
        o.u16(200);  // health
        o.u16(0);    // armour
        o.u32(0);    // weapon
        o.vec3(0, 0, 0);
        o.u16(driving ? b.vehicleId : 0);
        o.u8(static_cast<uint8_t>(driving ? -1 : -2));
        if (driving) {
            o.u16(b.vehicleId);
            o.vec3(static_cast<float>(b.x), static_cast<float>(b.y), 30.0f);
            o.vec3(0, 0, static_cast<float>(b.heading));
            o.vec3(static_cast<float>(std::cos(b.heading) * opt_.driveSpeed),
                   static_cast<float>(std::sin(b.heading) * opt_.driveSpeed), 0);
            o.f32(1000.0f);
            o.f32(1000.0f);
            o.u16(1000);
            o.u16(1000);
            o.u8(0);
        }
        send(b, o.b, o.n, now);
    }

    // Starts connects, resends what needs it and sends due state updates.
    // Returns the time of the next thing due.
    double schedule(double now) {
        const double period = 1000.0 / opt_.rate;
        double nextDue = now + 5.0;
        for (Bot& b : bots_) {
            switch (b.phase) {
                case Phase::Idle:
                    if (now >= b.nextConnectAt) {
                        b.joinStartMs = now;
                        if (opt_.raw) {
                            b.phase = Phase::Ready;
                            b.lastMoveMs = now;
                            alignUpdates(b, now);
                            sh_.readyCount.fetch_add(1);
                        } else {
                            b.phase = Phase::Connecting;
                        }
                    } else {
                        nextDue = std::min(nextDue, b.nextConnectAt);
                    }
                    break;
                case Phase::Connecting:
                    if (now >= b.nextConnectAt) {
                        if (++b.connectTries > 10) {
                            b.phase = Phase::Denied;
                            sh_.denied(kNoAnswer);
                            break;
                        }
                        sendConnect(b, now);
                        b.nextConnectAt = now + 1000.0;
                    }
                    nextDue = std::min(nextDue, b.nextConnectAt);
                    break;
                case Phase::Loading:
                    break;
                case Phase::Ready:
                    if (now >= b.nextUpdateAt) {
                        sendState(b, now);
                        b.nextUpdateAt += period;
                        // A stalled loop gives up the backlog, never bursts.
                        if (now - b.nextUpdateAt > period) b.nextUpdateAt = now + period;
                    }
                    nextDue = std::min(nextDue, b.nextUpdateAt);
                    break;
                case Phase::Denied:
                    break;
            }
        }
        return nextDue;
    }

    // Reads everything waiting on the bot's socket, many datagrams per call,
    // and answers with one acknowledgement for the lot: acking every packet
    // would double the traffic the server has to take in.
    void drain(Bot& b) {
        constexpr size_t kBatch = 32;
        bool reliableSeen = false;
        for (int guard = 0; guard < 64; ++guard) {
            for (size_t i = 0; i < kBatch; ++i) {
                iov_[i] = {rbuf_.data() + i * 2048, 2048};
                std::memset(&msgs_[i], 0, sizeof msgs_[i]);
                msgs_[i].msg_hdr.msg_iov = &iov_[i];
                msgs_[i].msg_hdr.msg_iovlen = 1;
                msgs_[i].msg_hdr.msg_control = control_[i];
                msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
            }
            const int got = recvmmsg(b.fd, msgs_, kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            for (int i = 0; i < got; ++i) {
                msghdr& msg = msgs_[i].msg_hdr;
                const size_t n = msgs_[i].msg_len;
                double at = -1.0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        at = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
                    }
                }
                if (at < 0) at = wallMs();
                if (inWindow(at)) {
                    ++counters.datagramsIn;
                    counters.bytesIn += n;
                    ++b.datagramsInWindow;
                    b.bytesInWindow += n;
                }
                if (!opt_.raw && handle(b, rbuf_.data() + static_cast<size_t>(i) * 2048, n, at)) reliableSeen = true;
            }
            if (static_cast<size_t>(got) < kBatch) break;
        }
        // Acks go at once: the server's window moves only as fast as they do.
        if (reliableSeen) sendAck(b, wallMs());
    }

    // True when a reliable record came, which wants an acknowledgement.
    bool handle(Bot& b, const uint8_t* d, size_t n, double at) {
        if (n < 3 || d[0] != kMagic0 || d[1] != kMagic1) return false;
        switch (d[2]) {
            case kAccept:
                if (b.phase == Phase::Connecting && n >= 9 && rd32(d + 3) == b.token) {
                    b.playerId = rd16(d + 7);
                    b.phase = Phase::Loading;
                    // Speak at once, as a game client does: the server sends
                    // nothing more until a Data packet proves our address.
                    return true;
                }
                return false;
            case kDeny:
                if (b.phase == Phase::Connecting && n >= 7 && rd32(d + 3) == b.token) {
                    b.phase = Phase::Denied;
                    // The reason follows as a text with a 16-bit length.
                    const size_t len = n >= 9 ? rd16(d + 7) : 0;
                    sh_.denied(n >= 9 && 9 + len <= n ? std::string(reinterpret_cast<const char*>(d + 9), len)
                                                      : std::string(kNoReason));
                }
                return false;
            case kData:
                return n >= 11 && rd32(d + 3) == b.token && data(b, d, n, at);
            default:
                return false;
        }
    }

    bool data(Bot& b, const uint8_t* d, size_t n, double at) {
        b.peerAck = rd16(d + 9);
        bool snapshotSeen = false;
        const bool reliableSeen = vyr::tools::forEachDataMessage(d, n, b.lastRecvSeq, [&](uint8_t id, const uint8_t* p, size_t len) {
            message(b, id, p, len, at, snapshotSeen);
        }, &counters.skipped);
        if (snapshotSeen) {
            if (at - b.lastSnapMs > 400.0 / opt_.tickrate && inWindow(at)) ++b.ticksInWindow;
            b.lastSnapMs = at;
        }
        return reliableSeen;
    }

    void message(Bot& b, uint8_t id, const uint8_t* p, size_t len, double at, bool& snapshotSeen) {
        switch (id) {
            case kVehicleInfo:
                // Driver k takes the k-th vehicle it hears of: every bot hears
                // of them in the same order, so no two drivers pick one.
                if (b.driver && len >= 2 && b.vehicleId == 0 && b.vehicleInfos++ == b.index)
                    b.vehicleId = rd16(p);
                return;
            case kResourceStart:
                if (len == 2 && rd16(p) == 0 && b.phase == Phase::Loading) {
                    b.phase = Phase::Ready;
                    b.joinDoneMs = at;
                    b.readyQueued = true;
                    b.lastMoveMs = at;
                    alignUpdates(b, at);
                    sh_.readyCount.fetch_add(1);
                }
                return;
            case kPlayerSnapshot: {
                snapshotSeen = true;
                if (len < 1) return;
                const size_t count = p[0];
                if (1 + count * kPlayerEntry > len) return;
                if (!inWindow(at)) return;
                const double startMs = sh_.startMs;
                for (size_t i = 0; i < count; ++i) {
                    const double sent = rdf(p + 1 + i * kPlayerEntry + kVecBOffset);
                    latency.add(at - startMs - sent);
                }
                counters.snapshotEntries += count;
                return;
            }
            case kVehicleSnapshot:
                if (len >= 1 && inWindow(at)) counters.vehicleEntries += p[0];
                return;
            default:
                return;
        }
    }

    Shared& sh_;
    const Options& opt_;
    std::vector<Bot> bots_;
    int ep_ = -1;
    // Receive batch, reused for every socket of the group.
    std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(32 * 2048);
    iovec iov_[32];
    mmsghdr msgs_[32];
    alignas(cmsghdr) char control_[32][64];
};

// A JSON string literal of UTF-8 text, control bytes escaped.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

void raiseFileLimit(int need) {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t want = static_cast<rlim_t>(need) + 64;
    if (lim.rlim_cur >= want) return;
    lim.rlim_cur = std::min(want, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
}

void sleepUntil(double ms) {
    for (;;) {
        const double left = ms - wallMs();
        if (left <= 0) return;
        usleep(static_cast<useconds_t>(std::min(left, 100.0) * 1000.0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    switch (parseOptions(argc, argv, opt)) {
        case Parsed::Help:
            printHelp(stdout);
            return 0;
        case Parsed::Bad:
            std::fprintf(stderr, "Справка: vyr-bot --help\n");
            return 2;
        case Parsed::Run:
            break;
    }
    raiseFileLimit(opt.bots);

    Shared sh;
    sh.opt = &opt;
    sh.server.sin_family = AF_INET;
    sh.server.sin_port = htons(opt.serverPort);
    if (inet_pton(AF_INET, opt.serverIp.c_str(), &sh.server.sin_addr) != 1) {
        std::fprintf(stderr, "vyr-bot: не удалось разобрать адрес сервера %s\n", opt.serverIp.c_str());
        return 2;
    }
    sh.startMs = wallMs();

    const int groups = std::min(opt.threads, opt.bots);
    std::vector<std::unique_ptr<Group>> parts;
    for (int g = 0; g < groups; ++g) {
        const int first = opt.bots * g / groups;
        const int last = opt.bots * (g + 1) / groups;
        parts.push_back(std::make_unique<Group>(sh, first, last - first));
        if (!parts.back()->open()) return 1;
    }
    const double selfCpu0 = processCpuSeconds(0);
    std::vector<std::thread> threads;
    for (auto& p : parts) threads.emplace_back([&p] {
        p->run();
        p->disconnectAll();
    });

    // Everyone in (or the join window plus a grace period over), then warm up,
    // then measure.
    const double deadline = sh.startMs + opt.timeout * 1000.0;
    // Loading may take long in the join scenario; otherwise a minute past the
    // join window is plenty.
    const double joinGiveUp =
        opt.joinOnly ? deadline : std::min(deadline, sh.startMs + (opt.joinWindow + 60.0) * 1000.0);
    // Meanwhile the server's CPU is sampled once a second: the join is a
    // burst whose busiest second says more than its mean.
    const double joinCpu0 = opt.serverPid > 0 ? processCpuSeconds(opt.serverPid) : -1.0;
    double sampleMs = wallMs(), sampleCpu = joinCpu0, busiestShare = -1.0;
    while (wallMs() < joinGiveUp && sh.readyCount.load() + sh.deniedCount.load() < opt.bots) {
        usleep(2000);
        const double t = wallMs();
        if (joinCpu0 >= 0 && t - sampleMs >= 1000.0) {
            const double cpu = processCpuSeconds(opt.serverPid);
            busiestShare = std::max(busiestShare, (cpu - sampleCpu) / ((t - sampleMs) / 1000.0));
            sampleMs = t;
            sampleCpu = cpu;
        }
    }
    const double allReadyMs = wallMs();
    double joinCpuShare = -1.0;
    if (joinCpu0 >= 0 && allReadyMs > sh.startMs) {
        const double cpu = processCpuSeconds(opt.serverPid);
        joinCpuShare = (cpu - joinCpu0) / ((allReadyMs - sh.startMs) / 1000.0);
        // A join shorter than a second has only the one sample.
        if (busiestShare < 0) busiestShare = joinCpuShare;
    }
    const bool allReady = sh.readyCount.load() == opt.bots;

    double windowStart = allReadyMs, windowEnd = allReadyMs;
    double serverCpu = -1.0, serverUser = -1.0, selfCpu = -1.0;
    if (!opt.joinOnly) {
        windowStart = std::min(allReadyMs + opt.warmup * 1000.0, deadline);
        windowEnd = std::min(windowStart + opt.duration * 1000.0, deadline);
        sleepUntil(windowStart);
        const double srv0 = opt.serverPid > 0 ? processCpuSeconds(opt.serverPid) : -1.0;
        const double user0 = opt.serverPid > 0 ? processUserSeconds(opt.serverPid) : -1.0;
        const double me0 = processCpuSeconds(0);
        sh.windowStart.store(windowStart);
        sh.windowEnd.store(windowEnd);
        sleepUntil(windowEnd);
        const double srv1 = opt.serverPid > 0 ? processCpuSeconds(opt.serverPid) : -1.0;
        const double user1 = opt.serverPid > 0 ? processUserSeconds(opt.serverPid) : -1.0;
        if (user0 >= 0 && user1 >= 0) serverUser = user1 - user0;
        const double me1 = processCpuSeconds(0);
        if (srv0 >= 0 && srv1 >= 0) serverCpu = srv1 - srv0;
        selfCpu = me1 - me0;
    } else {
        selfCpu = processCpuSeconds(0) - selfCpu0;
    }
    sh.stop.store(true);
    for (auto& t : threads) t.join();

    Histogram lat;
    Counters c;
    std::vector<double> tickRates;
    std::vector<double> joinTimes;  // per bot: connect to empty ResourceStart, ms
    double lastJoin = 0.0, sumJoin = 0.0;
    int joined = 0, silent = 0;
    const double windowS = (windowEnd - windowStart) / 1000.0;
    std::ofstream profile;
    if (!opt.profileOut.empty()) profile.open(opt.profileOut);
    for (auto& p : parts) {
        lat.merge(p->latency);
        c.merge(p->counters);
        for (const Bot& b : p->bots()) {
            if (b.joinDoneMs >= 0) {
                ++joined;
                lastJoin = std::max(lastJoin, b.joinDoneMs - sh.startMs);
                sumJoin += b.joinDoneMs - b.joinStartMs;
                joinTimes.push_back(b.joinDoneMs - b.joinStartMs);
            }
            if (windowS > 0) {
                if (b.ticksInWindow == 0) ++silent;
                else tickRates.push_back(static_cast<double>(b.ticksInWindow) / windowS);
            }
            if (profile.is_open() && windowS > 0) {
                // What the bare relay must send this bot per tick to match us.
                const double ticks = windowS * opt.tickrate;
                const double perTick = static_cast<double>(b.datagramsInWindow) / ticks;
                const double mean = b.datagramsInWindow
                                        ? static_cast<double>(b.bytesInWindow) / static_cast<double>(b.datagramsInWindow)
                                        : 0.0;
                profile << dotted(b.ip) << ' ' << perTick << ' ' << mean << '\n';
            }
        }
    }
    std::sort(tickRates.begin(), tickRates.end());
    std::sort(joinTimes.begin(), joinTimes.end());
    const double joinP50 = joinTimes.empty() ? 0.0 : joinTimes[(joinTimes.size() - 1) / 2];
    const double joinMax = joinTimes.empty() ? 0.0 : joinTimes.back();
    double meanTick = 0.0;
    for (double t : tickRates) meanTick += t;
    if (!tickRates.empty()) meanTick /= static_cast<double>(tickRates.size());
    const double minTick = tickRates.empty() ? 0.0 : tickRates.front();
    const double p1Tick = tickRates.empty() ? 0.0 : tickRates[tickRates.size() / 100];

    auto perS = [&](uint64_t v) { return windowS > 0 ? static_cast<double>(v) / windowS : 0.0; };
    char out[2048];
    std::snprintf(
        out, sizeof out,
        "{\"bots\": %d, \"ready\": %d, \"denied\": %d, \"all_ready\": %s, \"window_s\": %.3f,\n"
        " \"ticks_per_s_mean\": %.3f, \"ticks_per_s_min\": %.3f, \"ticks_per_s_p1\": %.3f, \"bots_without_snapshots\": %d,\n"
        " \"latency_ms_p50\": %.2f, \"latency_ms_p99\": %.2f, \"latency_ms_max\": %.2f, \"latency_samples\": %llu,\n"
        " \"server_in_datagrams_per_s\": %.1f, \"server_in_bytes_per_s\": %.1f,\n"
        " \"server_out_datagrams_per_s\": %.1f, \"server_out_bytes_per_s\": %.1f,\n"
        " \"player_entries_per_s\": %.1f, \"vehicle_entries_per_s\": %.1f,\n"
        " \"server_cpu_s\": %.3f, \"server_cpu_share\": %.4f, \"server_user_share\": %.4f,\n"
        " \"bot_cpu_s\": %.3f, \"bot_cpu_share\": %.4f,\n"
        " \"join_last_ms\": %.1f, \"join_mean_ms\": %.1f, \"join_p50_ms\": %.1f, \"join_max_ms\": %.1f,\n"
        " \"joined\": %d, \"join_window_s\": %.3f,\n"
        " \"reliable_seen_again\": %llu, \"reliable_behind_loss\": %llu,\n"
        " \"join_server_cpu_share\": %.4f, \"join_server_cpu_busiest_share\": %.4f}\n",
        opt.bots, sh.readyCount.load(), sh.deniedCount.load(), allReady ? "true" : "false", windowS, meanTick,
        minTick, p1Tick, silent, lat.quantile(0.5), lat.quantile(0.99), lat.maxMs,
        static_cast<unsigned long long>(lat.count), perS(c.datagramsOut), perS(c.bytesOut), perS(c.datagramsIn),
        perS(c.bytesIn), perS(c.snapshotEntries), perS(c.vehicleEntries), serverCpu,
        windowS > 0 && serverCpu >= 0 ? serverCpu / windowS : -1.0,
        windowS > 0 && serverUser >= 0 ? serverUser / windowS : -1.0, selfCpu,
        windowS > 0 ? selfCpu / windowS : -1.0, lastJoin, joined ? sumJoin / joined : 0.0, joinP50, joinMax, joined,
        opt.joinWindow, static_cast<unsigned long long>(c.skipped.again),
        static_cast<unsigned long long>(c.skipped.ahead), joinCpuShare, busiestShare);
    // The reasons come from the server: written as JSON strings, and each
    // told on stderr too, where a person running the tool looks.
    std::string text(out);
    std::string reasons;
    {
        std::lock_guard<std::mutex> lock(sh.deniedMutex);
        for (const auto& [reason, count] : sh.deniedReasons) {
            reasons += reasons.empty() ? "" : ", ";
            reasons += jsonString(reason) + ": " + std::to_string(count);
            std::fprintf(stderr, "vyr-bot: отказано ботам: %d: %s\n", count, jsonString(reason).c_str());
        }
    }
    text.insert(text.rfind('}'), ",\n \"denied_reasons\": {" + reasons + "}");
    if (opt.jsonPath.empty()) {
        std::fputs(text.c_str(), stdout);
    } else {
        std::ofstream f(opt.jsonPath);
        f << text;
    }
    return allReady ? 0 : 3;
}
