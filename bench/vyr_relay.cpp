// vyr-bench-relay: the baseline of the benchmark. A bare UDP relay with no
// game logic: it takes in whatever the bots send (keeping each sender's
// latest datagram), and on every tick sends each bot the number of datagrams
// of the sizes that the real server sent it, as recorded by vyr-bot
// (--profile-out). What the real server costs beyond this is the price of
// its game logic.
//
//   vyr-bench-relay --port P --profile FILE [--tickrate 20] [--timeout S]
//
// Batches its system calls (recvmmsg/sendmmsg), so the baseline is the
// cheapest way to move the same bytes. Stops on SIGTERM/SIGINT or after
// --timeout seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

double monoSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Share {
    double perTick = 0.0;
    size_t bytes = 0;
};

struct Peer {
    sockaddr_in addr{};
    Share share;
    double credit = 0.0;
    std::vector<uint8_t> latest;
};

constexpr size_t kBatch = 64;

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    double tickrate = 20.0;
    double timeout = 600.0;
    std::string profilePath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--profile") profilePath = argv[i + 1];
        else if (a == "--tickrate") tickrate = std::atof(argv[i + 1]);
        else if (a == "--timeout") timeout = std::atof(argv[i + 1]);
    }
    if (port <= 0 || port > 65535 || profilePath.empty() || tickrate <= 0) {
        std::fprintf(stderr, "usage: vyr-bench-relay --port P --profile FILE [--tickrate HZ] [--timeout S]\n");
        return 2;
    }

    // Profile lines: "a.b.c.d datagrams-per-tick mean-bytes".
    std::unordered_map<uint32_t, Share> shares;
    {
        std::ifstream in(profilePath);
        std::string ip;
        double perTick = 0.0, meanBytes = 0.0;
        while (in >> ip >> perTick >> meanBytes) {
            in_addr a;
            Share s;
            s.perTick = perTick;
            s.bytes = static_cast<size_t>(std::lround(meanBytes));
            if (inet_pton(AF_INET, ip.c_str(), &a) == 1) shares[ntohl(a.s_addr)] = s;
        }
    }

    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return 1;
    const int bufferBytes = 1048576;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("vyr-bench-relay: bind");
        return 1;
    }
    std::printf("relay ready on %d\n", port);
    std::fflush(stdout);

    std::vector<Peer> peers;
    std::unordered_map<uint64_t, size_t> byAddr;

    std::vector<uint8_t> inBufs(kBatch * 2048);
    std::vector<sockaddr_in> inAddrs(kBatch);
    std::vector<iovec> inIov(kBatch);
    std::vector<mmsghdr> inMsgs(kBatch);

    std::vector<uint8_t> outBuf(1200 * kBatch);
    std::vector<iovec> outIov(kBatch);
    std::vector<mmsghdr> outMsgs(kBatch);
    size_t outCount = 0;
    auto flushOut = [&] {
        size_t sent = 0;
        while (sent < outCount) {
            const int r = sendmmsg(fd, outMsgs.data() + sent, static_cast<unsigned>(outCount - sent), 0);
            if (r <= 0) break;  // a full buffer counts as loss, as in the server
            sent += static_cast<size_t>(r);
        }
        outCount = 0;
    };

    const double step = 1.0 / tickrate;
    const double start = monoSeconds();
    double nextTick = start;
    while (!g_stop && monoSeconds() - start < timeout) {
        // Receive everything that is there.
        for (;;) {
            for (size_t i = 0; i < kBatch; ++i) {
                inIov[i] = {inBufs.data() + i * 2048, 2048};
                std::memset(&inMsgs[i], 0, sizeof inMsgs[i]);
                inMsgs[i].msg_hdr.msg_name = &inAddrs[i];
                inMsgs[i].msg_hdr.msg_namelen = sizeof inAddrs[i];
                inMsgs[i].msg_hdr.msg_iov = &inIov[i];
                inMsgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, inMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            for (int i = 0; i < n; ++i) {
                const sockaddr_in& from = inAddrs[static_cast<size_t>(i)];
                const uint64_t key = (static_cast<uint64_t>(ntohl(from.sin_addr.s_addr)) << 16) | ntohs(from.sin_port);
                auto it = byAddr.find(key);
                if (it == byAddr.end()) {
                    Peer p;
                    p.addr = from;
                    auto s = shares.find(ntohl(from.sin_addr.s_addr));
                    if (s != shares.end()) p.share = s->second;
                    it = byAddr.emplace(key, peers.size()).first;
                    peers.push_back(std::move(p));
                }
                const uint8_t* d = inBufs.data() + static_cast<size_t>(i) * 2048;
                peers[it->second].latest.assign(d, d + inMsgs[static_cast<size_t>(i)].msg_len);
            }
            if (static_cast<size_t>(n) < kBatch) break;
        }

        const double now = monoSeconds();
        if (now >= nextTick) {
            nextTick += step;
            if (now - nextTick > 1.0) nextTick = now + step;
            for (size_t pi = 0; pi < peers.size(); ++pi) {
                Peer& p = peers[pi];
                p.credit += p.share.perTick;
                while (p.credit >= 1.0) {
                    p.credit -= 1.0;
                    const size_t len = std::min<size_t>(std::max<size_t>(p.share.bytes, 11), 1200);
                    uint8_t* buf = outBuf.data() + outCount * 1200;
                    // Some real bytes: the latest datagrams of the neighbours.
                    size_t filled = 0;
                    for (size_t k = 1; filled < len && k <= peers.size(); ++k) {
                        const std::vector<uint8_t>& src = peers[(pi + k) % peers.size()].latest;
                        const size_t take = std::min(src.size(), len - filled);
                        std::memcpy(buf + filled, src.data(), take);
                        filled += take;
                        if (src.empty()) break;
                    }
                    if (filled < len) std::memset(buf + filled, 0, len - filled);
                    outIov[outCount] = {buf, len};
                    std::memset(&outMsgs[outCount], 0, sizeof outMsgs[outCount]);
                    outMsgs[outCount].msg_hdr.msg_name = &p.addr;
                    outMsgs[outCount].msg_hdr.msg_namelen = sizeof p.addr;
                    outMsgs[outCount].msg_hdr.msg_iov = &outIov[outCount];
                    outMsgs[outCount].msg_hdr.msg_iovlen = 1;
                    if (++outCount == kBatch) flushOut();
                }
            }
            flushOut();
        }
        const double wait = nextTick - monoSeconds();
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, wait > 0 ? static_cast<int>(std::ceil(wait * 1000.0)) : 0);
    }
    close(fd);
    return 0;
}
