// vyr-bench-relay: the baseline of the benchmark. A bare UDP relay with no
// game logic: it takes in whatever the bots send (keeping each sender's
// latest datagram), and on every tick sends each bot the number of datagrams
// of the sizes that the real server sent it, as recorded by vyr-bot
// (--profile-out). What the real server costs beyond this is the price of
// its game logic.
//
//   vyr-bench-relay --port P --profile FILE [--tickrate 20] [--timeout S]
//                   [--mode lean|plain]
//
// lean (the default) is the floor: the cheapest way to move the same bytes.
// It reads in batches (recvmmsg) and spaces its wake-ups as the server's
// loop does, so that a steady stream is read a batch at a time rather than
// one wake-up per datagram; it sends in batches (sendmmsg), a run of
// datagrams to one address as one segmented send (UDP_SEGMENT) as the
// server does, and allocates and copies nothing per datagram: every
// datagram of a tick is a view of one block of bytes filled once per tick.
// plain is the relay of earlier runs (a wake-up per datagram, each datagram
// copied together from the neighbours' latest ones, no segmentation), kept
// so that bench/run can show the two on the same traffic.
//
// On exit it prints one line with its own cost:
//   relay cost: MODE IN OUT CPU_S US_PER_DATAGRAM
// (datagrams received and sent, CPU seconds of the process, and those per
// datagram moved, in microseconds).
//
// Stops on SIGTERM/SIGINT or after --timeout seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

double monoSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void sleepSeconds(double s) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

struct Share {
    double perTick = 0.0;
    size_t bytes = 0;
};

constexpr size_t kMaxDatagram = 1200;  // the server's packet budget
constexpr size_t kRecvBytes = 2048;    // what the server reads a datagram into
constexpr size_t kBatch = 64;          // datagrams per recvmmsg, as in the server
// The server's limits for one segmented send, and for one sendmmsg call.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 60000;
constexpr size_t kMaxMessagesPerCall = 1024;
// The server's spacing of wake-ups under a steady stream.
constexpr double kMinPassGap = 0.001;

struct Counters {
    uint64_t in = 0;
    uint64_t out = 0;
};

std::unordered_map<uint32_t, Share> readProfile(const std::string& path) {
    // Profile lines: "a.b.c.d datagrams-per-tick mean-bytes".
    std::unordered_map<uint32_t, Share> shares;
    std::ifstream in(path);
    std::string ip;
    double perTick = 0.0, meanBytes = 0.0;
    while (in >> ip >> perTick >> meanBytes) {
        in_addr a;
        Share s;
        s.perTick = perTick;
        s.bytes = static_cast<size_t>(std::lround(meanBytes));
        if (inet_pton(AF_INET, ip.c_str(), &a) == 1) shares[ntohl(a.s_addr)] = s;
    }
    return shares;
}

uint64_t keyOf(const sockaddr_in& a) {
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

size_t datagramBytes(const Share& s) { return std::min<size_t>(std::max<size_t>(s.bytes, 11), kMaxDatagram); }

// ---------------------------------------------------------------------------
// The relay of earlier runs.

struct PlainPeer {
    sockaddr_in addr{};
    Share share;
    double credit = 0.0;
    std::vector<uint8_t> latest;
};

void runPlain(int fd, const std::unordered_map<uint32_t, Share>& shares, double tickrate, double timeout,
              Counters& counters) {
    std::vector<PlainPeer> peers;
    std::unordered_map<uint64_t, size_t> byAddr;

    std::vector<uint8_t> inBufs(kBatch * kRecvBytes);
    std::vector<sockaddr_in> inAddrs(kBatch);
    std::vector<iovec> inIov(kBatch);
    std::vector<mmsghdr> inMsgs(kBatch);

    std::vector<uint8_t> outBuf(kMaxDatagram * kBatch);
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
        counters.out += outCount;
        outCount = 0;
    };

    const double step = 1.0 / tickrate;
    const double start = monoSeconds();
    double nextTick = start;
    while (!g_stop && monoSeconds() - start < timeout) {
        // Receive everything that is there.
        for (;;) {
            for (size_t i = 0; i < kBatch; ++i) {
                inIov[i] = {inBufs.data() + i * kRecvBytes, kRecvBytes};
                std::memset(&inMsgs[i], 0, sizeof inMsgs[i]);
                inMsgs[i].msg_hdr.msg_name = &inAddrs[i];
                inMsgs[i].msg_hdr.msg_namelen = sizeof inAddrs[i];
                inMsgs[i].msg_hdr.msg_iov = &inIov[i];
                inMsgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, inMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            counters.in += static_cast<uint64_t>(n);
            for (int i = 0; i < n; ++i) {
                const sockaddr_in& from = inAddrs[static_cast<size_t>(i)];
                const uint64_t key = keyOf(from);
                auto it = byAddr.find(key);
                if (it == byAddr.end()) {
                    PlainPeer p;
                    p.addr = from;
                    auto s = shares.find(ntohl(from.sin_addr.s_addr));
                    if (s != shares.end()) p.share = s->second;
                    it = byAddr.emplace(key, peers.size()).first;
                    peers.push_back(std::move(p));
                }
                const uint8_t* d = inBufs.data() + static_cast<size_t>(i) * kRecvBytes;
                peers[it->second].latest.assign(d, d + inMsgs[static_cast<size_t>(i)].msg_len);
            }
            if (static_cast<size_t>(n) < kBatch) break;
        }

        const double now = monoSeconds();
        if (now >= nextTick) {
            nextTick += step;
            if (now - nextTick > 1.0) nextTick = now + step;
            for (size_t pi = 0; pi < peers.size(); ++pi) {
                PlainPeer& p = peers[pi];
                p.credit += p.share.perTick;
                while (p.credit >= 1.0) {
                    p.credit -= 1.0;
                    const size_t len = datagramBytes(p.share);
                    uint8_t* buf = outBuf.data() + outCount * kMaxDatagram;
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
}

// ---------------------------------------------------------------------------
// The floor.

struct LeanPeer {
    sockaddr_in addr{};
    size_t bytes = 0;  // of each datagram it gets
    double perTick = 0.0;
    double credit = 0.0;
    uint32_t latestBytes = 0;
    uint8_t latest[kMaxDatagram];
};

// Open addressing from an address to its peer; sized once for every
// address of the profile (and more), so that it never grows while relaying.
class PeerTable {
public:
    explicit PeerTable(size_t expected) {
        size_t size = 1024;
        while (size < expected * 4) size *= 2;
        keys_.assign(size, 0);
        slots_.assign(size, 0);
        peers_.reserve(size / 2);
    }
    // The peer of `key`, made on first sight; null when the table is full
    // (that datagram is then only counted).
    LeanPeer* find(uint64_t key, const sockaddr_in& from, const std::unordered_map<uint32_t, Share>& shares) {
        const size_t mask = keys_.size() - 1;
        size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
        // Key 0 marks a free slot; no sender has address 0.0.0.0 port 0.
        while (keys_[at] != 0) {
            if (keys_[at] == key) return &peers_[slots_[at]];
            at = (at + 1) & mask;
        }
        if (peers_.size() == peers_.capacity()) return nullptr;
        keys_[at] = key;
        slots_[at] = static_cast<uint32_t>(peers_.size());
        LeanPeer& p = peers_.emplace_back();
        p.addr = from;
        const auto s = shares.find(ntohl(from.sin_addr.s_addr));
        if (s != shares.end()) {
            p.perTick = s->second.perTick;
            p.bytes = datagramBytes(s->second);
        }
        return &p;
    }
    std::vector<LeanPeer>& peers() { return peers_; }

private:
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> slots_;
    std::vector<LeanPeer> peers_;
};

void runLean(int fd, const std::unordered_map<uint32_t, Share>& shares, double tickrate, double timeout,
             Counters& counters) {
    PeerTable table(shares.size());

    // Receiving: set up once; each call only resets what the kernel wrote.
    std::vector<uint8_t> inBufs(kBatch * kRecvBytes);
    sockaddr_in inAddrs[kBatch];
    iovec inIov[kBatch];
    mmsghdr inMsgs[kBatch];
    std::memset(inMsgs, 0, sizeof inMsgs);
    for (size_t i = 0; i < kBatch; ++i) {
        inIov[i] = {inBufs.data() + i * kRecvBytes, kRecvBytes};
        inMsgs[i].msg_hdr.msg_name = &inAddrs[i];
        inMsgs[i].msg_hdr.msg_iov = &inIov[i];
        inMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    auto drain = [&] {
        for (;;) {
            for (size_t i = 0; i < kBatch; ++i) {
                inMsgs[i].msg_hdr.msg_namelen = sizeof inAddrs[i];
                inMsgs[i].msg_hdr.msg_flags = 0;
            }
            const int n = recvmmsg(fd, inMsgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;
            counters.in += static_cast<uint64_t>(n);
            for (int i = 0; i < n; ++i) {
                const mmsghdr& m = inMsgs[i];
                if (m.msg_len == 0 || m.msg_len > kMaxDatagram) continue;
                LeanPeer* p = table.find(keyOf(inAddrs[i]), inAddrs[i], shares);
                if (!p) continue;
                std::memcpy(p->latest, inBufs.data() + static_cast<size_t>(i) * kRecvBytes, m.msg_len);
                p->latestBytes = m.msg_len;
            }
            if (static_cast<size_t>(n) < kBatch) return;
        }
    };

    // Sending: one block of real bytes per tick (the latest datagrams of the
    // first peers, end to end), every datagram a view of its start. A run of
    // datagrams to one peer is one message whose pieces the kernel cuts
    // apart again: each piece is one iovec over the block.
    uint8_t block[kMaxDatagram];
    std::vector<mmsghdr> outMsgs;
    std::vector<iovec> outIov;
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::vector<Control> controls;
    bool segmentation = true;
    auto sendTick = [&] {
        std::vector<LeanPeer>& peers = table.peers();
        size_t filled = 0;
        for (size_t k = 0; k < peers.size() && filled < kMaxDatagram; ++k) {
            const size_t take = std::min<size_t>(peers[k].latestBytes, kMaxDatagram - filled);
            std::memcpy(block + filled, peers[k].latest, take);
            filled += take;
        }
        if (filled < kMaxDatagram) std::memset(block + filled, 0, kMaxDatagram - filled);

        size_t pi = 0;
        size_t owed = 0;  // datagrams still owed to peers[pi] this tick
        bool started = false;
        while (pi < peers.size()) {
            // One call's worth of messages; reserved up front so that the
            // pointers into them stay put.
            outMsgs.clear();
            outIov.clear();
            controls.clear();
            outMsgs.reserve(kMaxMessagesPerCall);
            outIov.reserve(kMaxMessagesPerCall * kMaxSegments);
            controls.reserve(kMaxMessagesPerCall);
            size_t datagrams = 0;
            while (pi < peers.size() && outMsgs.size() < kMaxMessagesPerCall) {
                LeanPeer& p = peers[pi];
                if (!started) {
                    p.credit += p.perTick;
                    owed = static_cast<size_t>(p.credit);
                    p.credit -= static_cast<double>(owed);
                    started = true;
                }
                if (owed == 0 || p.bytes == 0) {
                    ++pi;
                    started = false;
                    continue;
                }
                size_t run = 1;
                if (segmentation)
                    run = std::min({owed, kMaxSegments, std::max<size_t>(1, kMaxSegmentedBytes / p.bytes)});
                const size_t iovFirst = outIov.size();
                for (size_t k = 0; k < run; ++k) outIov.push_back(iovec{block, p.bytes});
                mmsghdr m;
                std::memset(&m, 0, sizeof m);
                m.msg_hdr.msg_name = &p.addr;
                m.msg_hdr.msg_namelen = sizeof p.addr;
                m.msg_hdr.msg_iov = outIov.data() + iovFirst;
                m.msg_hdr.msg_iovlen = run;
                controls.emplace_back();
                if (run > 1) {
                    Control& c = controls.back();
                    std::memset(&c, 0, sizeof c);
                    m.msg_hdr.msg_control = c.bytes;
                    m.msg_hdr.msg_controllen = sizeof c.bytes;
                    cmsghdr* h = CMSG_FIRSTHDR(&m.msg_hdr);
                    h->cmsg_level = SOL_UDP;
                    h->cmsg_type = UDP_SEGMENT;
                    h->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const auto size16 = static_cast<uint16_t>(p.bytes);
                    std::memcpy(CMSG_DATA(h), &size16, sizeof size16);
                }
                outMsgs.push_back(m);
                datagrams += run;
                owed -= run;
            }
            size_t done = 0;
            while (done < outMsgs.size()) {
                const int r = sendmmsg(fd, outMsgs.data() + done, static_cast<unsigned>(outMsgs.size() - done), 0);
                if (r > 0) {
                    done += static_cast<size_t>(r);
                    continue;
                }
                if (outMsgs[done].msg_hdr.msg_iovlen > 1 &&
                    (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
                    // No segmentation here: from now on one datagram each.
                    // What this call had left is lost, once.
                    segmentation = false;
                    break;
                }
                ++done;  // a full buffer counts as loss, as in the server
            }
            counters.out += datagrams;
        }
    };

    const double step = 1.0 / tickrate;
    const double start = monoSeconds();
    double nextTick = start;
    double lastPass = start;
    double lastWaitFrom = start;
    bool lastWaitWoke = false;
    while (!g_stop && monoSeconds() - start < timeout) {
        drain();
        double now = monoSeconds();
        if (now >= nextTick) {
            nextTick += step;
            if (now - nextTick > 1.0) nextTick = now + step;
            sendTick();
        }
        lastPass = now;
        // The server's pacing: a wait that ended at once means work was
        // waiting; the next one starts a millisecond later, so that the next
        // drain takes a batch.
        now = monoSeconds();
        if (lastWaitWoke && lastPass - lastWaitFrom < kMinPassGap && nextTick - now > kMinPassGap) {
            sleepSeconds(kMinPassGap);
            now += kMinPassGap;
        }
        lastWaitFrom = now;
        const double wait = nextTick - now;
        pollfd pfd{fd, POLLIN, 0};
        lastWaitWoke = poll(&pfd, 1, wait > 0 ? static_cast<int>(std::ceil(wait * 1000.0)) : 0) > 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    double tickrate = 20.0;
    double timeout = 600.0;
    std::string profilePath;
    std::string mode = "lean";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--profile") profilePath = argv[i + 1];
        else if (a == "--tickrate") tickrate = std::atof(argv[i + 1]);
        else if (a == "--timeout") timeout = std::atof(argv[i + 1]);
        else if (a == "--mode") mode = argv[i + 1];
    }
    if (port <= 0 || port > 65535 || profilePath.empty() || tickrate <= 0 || (mode != "lean" && mode != "plain")) {
        std::fprintf(stderr,
                     "usage: vyr-bench-relay --port P --profile FILE [--tickrate HZ] [--timeout S] "
                     "[--mode lean|plain]\n");
        return 2;
    }
    const std::unordered_map<uint32_t, Share> shares = readProfile(profilePath);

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
    std::printf("relay ready on %d (%s)\n", port, mode.c_str());
    std::fflush(stdout);

    Counters counters;
    if (mode == "lean") runLean(fd, shares, tickrate, timeout, counters);
    else runPlain(fd, shares, tickrate, timeout, counters);
    close(fd);

    const double cpu = cpuSeconds();
    const uint64_t moved = counters.in + counters.out;
    std::printf("relay cost: %s %llu %llu %.6f %.3f\n", mode.c_str(), static_cast<unsigned long long>(counters.in),
                static_cast<unsigned long long>(counters.out), cpu,
                moved > 0 ? cpu * 1e6 / static_cast<double>(moved) : 0.0);
    std::fflush(stdout);
    return 0;
}
