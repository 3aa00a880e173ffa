// vyr-query: asks a server for its information reply and prints it.
//
//   vyr-query [--json] [--timeout MS] HOST[:PORT]
//
// Exit status: 0 answered, 1 no answer in time, 2 bad arguments or address.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "net/bytes.h"
#include "net/protocol.h"
#include "net/socket.h"
#include "util/log.h"
#include "util/text.h"

namespace {

constexpr unsigned short kDefaultPort = 30200;
constexpr int kDefaultTimeoutMs = 2000;
constexpr long kMaxTimeoutMs = 600000;
// The server cuts its reply to the query's length, so a generous query
// gets the whole reply even for long server names.
constexpr size_t kQueryBytes = 1024;
// A lost datagram is asked for again; each try carries its own id so that
// the round trip is measured from the send that was actually answered.
constexpr double kResendSeconds = 0.5;
constexpr int kMaxTries = 64;
// Longest text shown from a reply, in code points.
constexpr size_t kTextLimit = 256;

struct Info {
    uint16_t version = 0;
    std::string name;
    uint16_t players = 0;
    uint16_t slots = 0;
    std::string gamemode;
    bool complete = false;
};

// The reply comes from whoever answers on that address: its texts may hold
// broken UTF-8 or control characters (terminal escape sequences included).
// Keep valid characters only, without C0 and C1 controls.
std::string printable(const std::string& remote) {
    const std::string valid = vyr::utf8Sanitize(remote, kTextLimit);
    std::string out;
    for (size_t i = 0; i < valid.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(valid[i]);
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            ++i;
            continue;
        }
        out += valid[i];
    }
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;  // printable() left no control characters
        }
    }
    return out + "\"";
}

void printUsage(FILE* to) {
    std::fprintf(to,
                 "Использование: vyr-query [--json] [--timeout МС] АДРЕС[:ПОРТ]\n"
                 "  --json        ответ одной строкой JSON\n"
                 "  --timeout МС  сколько ждать ответа, 1..%ld мс (по умолчанию %d)\n"
                 "Порт по умолчанию %u. Код выхода: 0 ответ получен, 1 нет ответа, 2 ошибка "
                 "в аргументах.\n",
                 kMaxTimeoutMs, kDefaultTimeoutMs, static_cast<unsigned>(kDefaultPort));
}

int usageError(const char* what, const std::string& arg) {
    std::fprintf(stderr, "vyr-query: %s: %s\n", what, arg.c_str());
    printUsage(stderr);
    return 2;
}

bool parseTimeout(const std::string& text, int& ms) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxTimeoutMs) return false;
    ms = static_cast<int>(value);
    return true;
}

Info readInfo(vyr::ByteReader& r) {
    Info info;
    info.version = r.u16();
    info.name = r.str();
    info.players = r.u16();
    info.slots = r.u16();
    info.gamemode = r.str();
    info.complete = r.ok;
    return info;
}

void printInfo(const Info& info, const vyr::NetAddress& server, double rttMs, bool json) {
    const std::string name = printable(info.name);
    const std::string gamemode = printable(info.gamemode);
    if (json) {
        std::printf("{\"address\":%s,\"name\":%s,\"players\":%u,\"slots\":%u,\"gamemode\":%s,"
                    "\"protocol\":%u,\"rtt_ms\":%.2f,\"complete\":%s}\n",
                    jsonString(server.toString()).c_str(), jsonString(name).c_str(), info.players, info.slots,
                    jsonString(gamemode).c_str(), info.version, rttMs, info.complete ? "true" : "false");
    } else {
        std::printf("Сервер:   %s\n", name.c_str());
        std::printf("Адрес:    %s\n", server.toString().c_str());
        std::printf("Игроки:   %u/%u\n", info.players, info.slots);
        std::printf("Режим:    %s\n", gamemode.c_str());
        std::printf("Протокол: %u\n", info.version);
        std::printf("Пинг:     %.1f мс\n", rttMs);
        if (!info.complete) std::printf("(ответ обрезан)\n");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    int timeoutMs = kDefaultTimeoutMs;
    std::string target;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--timeout") {
            if (i + 1 >= argc) return usageError("нет значения", a);
            if (!parseTimeout(argv[++i], timeoutMs)) return usageError("неверный тайм-аут", argv[i]);
        } else if (a == "-h" || a == "--help") {
            printUsage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("неизвестный ключ", a);
        } else if (target.empty()) {
            target = a;
        } else {
            return usageError("лишний аргумент", a);
        }
    }
    if (target.empty()) {
        printUsage(stderr);
        return 2;
    }

    vyr::NetAddress server;
    if (!vyr::resolveAddress(target, kDefaultPort, server)) {
        std::fprintf(stderr, "vyr-query: не удалось разобрать адрес %s\n", target.c_str());
        return 2;
    }
    vyr::UdpSocket sock;
    if (!sock.open(0)) {
        std::fprintf(stderr, "vyr-query: не удалось открыть UDP сокет\n");
        return 2;
    }

    // A random first id: replies meant for another querier (or for an
    // earlier run on the same local port) are never taken for ours.
    std::random_device entropy;
    const uint32_t firstId = static_cast<uint32_t>(entropy());
    double sentAt[kMaxTries] = {};
    int tries = 0;

    const double start = vyr::nowSeconds();
    const double deadline = start + timeoutMs / 1000.0;
    double nextSend = start;
    uint8_t buf[2048];
    for (;;) {
        const double now = vyr::nowSeconds();
        if (now >= deadline) break;
        if (now >= nextSend && tries < kMaxTries) {
            vyr::ByteWriter q;
            vyr::writePacketHeader(q, vyr::PacketKind::InfoQuery);
            q.u32(firstId + static_cast<uint32_t>(tries));
            q.buf.resize(kQueryBytes, 0);
            sock.sendTo(server, q.data(), q.size());
            sentAt[tries++] = now;
            nextSend = now + kResendSeconds;
        }
        vyr::NetAddress from;
        const int n = sock.recvFrom(from, buf, sizeof buf);
        if (n <= 0) {
            vyr::sleepMs(1);
            continue;
        }
        uint8_t kind = 0;
        if (from != server || !vyr::checkPacketHeader(buf, static_cast<size_t>(n), kind) ||
            kind != static_cast<uint8_t>(vyr::PacketKind::InfoReply))
            continue;
        vyr::ByteReader r(buf, static_cast<size_t>(n), vyr::kHeaderSize);
        const uint32_t attempt = r.u32() - firstId;
        if (!r.ok || attempt >= static_cast<uint32_t>(tries)) continue;
        const double rttMs = (vyr::nowSeconds() - sentAt[attempt]) * 1000.0;
        printInfo(readInfo(r), server, rttMs, json);
        return 0;
    }
    std::fprintf(stderr, "vyr-query: сервер %s не ответил за %d мс\n", server.toString().c_str(), timeoutMs);
    return 1;
}
