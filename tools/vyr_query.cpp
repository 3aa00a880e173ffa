// vyr-query: asks a server for its information reply and prints it.
//
//   vyr-query [--json] [--timeout MS] HOST[:PORT]
//
// Exit status: 0 answered, 1 no answer in time, 2 bad arguments or address.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/bytes.h"
#include "net/protocol.h"
#include "net/socket.h"
#include "util/log.h"

namespace {

constexpr unsigned short kDefaultPort = 30200;
// The server cuts its reply to the query's length, so a generous query
// gets the whole reply even for long server names.
constexpr size_t kQueryBytes = 1024;

struct Info {
    uint16_t version = 0;
    std::string name;
    uint16_t players = 0;
    uint16_t slots = 0;
    std::string gamemode;
    bool complete = false;
};

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

int usage() {
    std::fprintf(stderr, "Использование: vyr-query [--json] [--timeout МС] АДРЕС[:ПОРТ]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    int timeoutMs = 2000;
    std::string target;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--timeout" && i + 1 < argc) {
            timeoutMs = std::atoi(argv[++i]);
            if (timeoutMs <= 0) return usage();
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (target.empty()) {
            target = a;
        } else {
            return usage();
        }
    }
    if (target.empty()) return usage();

    vyr::NetAddress server;
    if (!vyr::resolveAddress(target, kDefaultPort, server)) {
        std::fprintf(stderr, "Не удалось разобрать адрес %s\n", target.c_str());
        return 2;
    }
    vyr::UdpSocket sock;
    if (!sock.open(0)) {
        std::fprintf(stderr, "Не удалось открыть UDP сокет\n");
        return 2;
    }

    const double start = vyr::nowSeconds();
    const uint32_t queryId = static_cast<uint32_t>(start * 1e6) ^ 0x5659u;
    vyr::ByteWriter q;
    vyr::writePacketHeader(q, vyr::PacketKind::InfoQuery);
    q.u32(queryId);
    q.buf.resize(kQueryBytes, 0);

    // Resend once a second in case a datagram is lost; stop at the deadline.
    const double deadline = start + timeoutMs / 1000.0;
    double nextSend = start;
    double sentAt = start;
    uint8_t buf[2048];
    while (true) {
        double now = vyr::nowSeconds();
        if (now >= deadline) break;
        if (now >= nextSend) {
            sock.sendTo(server, q.data(), q.size());
            sentAt = now;
            nextSend = now + 1.0;
        }
        vyr::NetAddress from;
        int n = sock.recvFrom(from, buf, sizeof buf);
        if (n <= 0) {
            vyr::sleepMs(1);
            continue;
        }
        uint8_t kind = 0;
        if (from != server || !vyr::checkPacketHeader(buf, static_cast<size_t>(n), kind) ||
            kind != static_cast<uint8_t>(vyr::PacketKind::InfoReply))
            continue;
        vyr::ByteReader r(buf, static_cast<size_t>(n), vyr::kHeaderSize);
        if (r.u32() != queryId || !r.ok) continue;
        const double rttMs = (vyr::nowSeconds() - sentAt) * 1000.0;
        Info info;
        info.version = r.u16();
        info.name = r.str();
        info.players = r.u16();
        info.slots = r.u16();
        info.gamemode = r.str();
        info.complete = r.ok;
        if (json) {
            std::printf("{\"address\":%s,\"name\":%s,\"players\":%u,\"slots\":%u,\"gamemode\":%s,"
                        "\"protocol\":%u,\"rtt_ms\":%.2f,\"complete\":%s}\n",
                        jsonString(server.toString()).c_str(), jsonString(info.name).c_str(),
                        info.players, info.slots, jsonString(info.gamemode).c_str(), info.version,
                        rttMs, info.complete ? "true" : "false");
        } else {
            std::printf("Сервер:   %s\n", info.name.c_str());
            std::printf("Игроки:   %u/%u\n", info.players, info.slots);
            std::printf("Режим:    %s\n", info.gamemode.c_str());
            std::printf("Протокол: %u\n", info.version);
            std::printf("Пинг:     %.1f мс\n", rttMs);
            if (!info.complete) std::printf("(ответ обрезан)\n");
        }
        return 0;
    }
    std::fprintf(stderr, "Сервер %s не ответил за %d мс\n", server.toString().c_str(), timeoutMs);
    return 1;
}
