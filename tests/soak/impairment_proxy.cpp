/*
 * Relays datagrams between client endpoints and one loopback server through a delay queue ordered
 * by due time. A single thread does all the relaying: it polls the sockets, draws each arriving
 * datagram's fate, queues the surviving copies, then sends whatever has come due. A client's
 * position in the upstream list ties together its socket, return address and reorder tracking.
 * start() fills in the port and settings before it launches the thread, and stop() joins the
 * thread before closing the listening socket; only atomics are shared while it runs.
 */
#include "impairment_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <queue>
#include <random>
#include <vector>

namespace vyr::soak {

namespace {

using Clock = std::chrono::steady_clock;

// Larger than the biggest UDP payload over IPv4 (65507 bytes), so recvfrom never truncates a
// datagram.
constexpr size_t kMaxDatagram = 65536;
// Room for the bursts of an initial transfer to a few hundred clients.
constexpr int kSocketBufferBytes = 4 << 20;
// The upstream addresses: 127.0.1.2 and on, 250 to a /24, then the next one.
constexpr uint32_t kFirstUpstream = 0x7F000100u;

sockaddr_in makeAddress(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// Returns a bound socket that the caller must close, or -1. It must not block, because run() reads
// each ready socket until recvfrom fails. The buffer sizes are requests only: the socket is used
// even if the kernel grants less.
int openSocket(uint32_t ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    const sockaddr_in a = makeAddress(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint64_t endpointKey(const sockaddr_in& a) {
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

struct Pending {
    Clock::time_point due;
    uint64_t order = 0;  // arrival order, to count reorderings
    size_t flow = 0;     // one per client and direction
    int fd = -1;
    sockaddr_in to{};
    std::vector<uint8_t> bytes;
    bool toServer = false;
    // With std::greater this puts the earliest due time on top of the queue; equal times fall back
    // to arrival order.
    bool operator>(const Pending& o) const { return due > o.due || (due == o.due && order > o.order); }
};

}  // namespace

// A std::thread destroyed while still joinable terminates the process, so the join in stop() has
// to come first.
ImpairmentProxy::~ImpairmentProxy() { stop(); }

bool ImpairmentProxy::start(uint16_t serverPort, const Impairment& impairment) {
    serverPort_ = serverPort;
    impairment_ = impairment;
    listenFd_ = openSocket(0x7F000001u, 0);
    if (listenFd_ < 0) return false;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Port 0 let the system choose a free port; this reads back which one it was.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    // Set before the thread exists, or run() could see false and leave at once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ImpairmentProxy::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void ImpairmentProxy::run() {
    struct Upstream {
        int fd = -1;
        sockaddr_in client{};
    };
    // Entries are only appended, so an index stays valid for the whole run; byClient stores that
    // index.
    std::vector<Upstream> upstreams;
    std::map<uint64_t, size_t> byClient;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
    std::mt19937 random(impairment_.seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> delayMs(impairment_.minDelayMs, impairment_.maxDelayMs);
    const sockaddr_in server = makeAddress(0x7F000001u, serverPort_);
    uint64_t arrivals = 0;
    // Per flow, the latest arrival delivered so far: a datagram delivered
    // after a later one of the same flow was reordered.
    std::vector<uint64_t> lastDelivered;
    std::vector<uint8_t> buffer(kMaxDatagram);
    std::vector<pollfd> polls;

    auto impair = [&](int fd, const sockaddr_in& to, const uint8_t* data, size_t n, bool up, size_t client) {
        DirectionCounters& c = up ? toServer : toClients;
        c.received++;
        // Dropped datagrams use up a number too, and both copies of a duplicate share one.
        const uint64_t order = ++arrivals;
        // The draw lies in [0, 1), so a rate of 0 drops nothing and a rate of 1 drops everything.
        if (chance(random) < impairment_.dropRate) {
            c.dropped++;
            return;
        }
        const int copies = chance(random) < impairment_.duplicateRate ? 2 : 1;
        if (copies == 2) c.duplicated++;
        for (int i = 0; i < copies; ++i) {
            Pending p;
            // Each copy draws its own delay, so a duplicate may arrive well after its twin, with
            // other datagrams in between.
            p.due = Clock::now() + std::chrono::milliseconds(delayMs(random));
            p.order = order;
            p.fd = fd;
            p.to = to;
            p.bytes.assign(data, data + n);
            p.toServer = up;
            // Client 3 owns flow 6 towards the server and flow 7 back, matching the two
            // lastDelivered slots added per upstream.
            p.flow = client * 2 + (up ? 0 : 1);
            queue.push(std::move(p));
        }
    };

    while (running_) {
        polls.clear();
        polls.push_back({listenFd_, POLLIN, 0});
        for (const Upstream& u : upstreams) polls.push_back({u.fd, POLLIN, 0});
        // The cap bounds how long stop() waits for the loop to notice running_.
        int waitMs = 20;
        if (!queue.empty()) {
            const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(queue.top().due - Clock::now());
            // An overdue datagram gives a negative count, which poll would take as no timeout at
            // all, hence the floor of 0.
            waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(waitMs, until.count())));
        }
        ::poll(polls.data(), polls.size(), waitMs);

        // Slot 0 is the listening socket and slot i belongs to upstream i - 1. Upstreams added
        // during this pass are first polled in the next round.
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN)) continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(polls[i].fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                // Only a negative result ends the drain; an empty datagram returns 0 and is
                // relayed like the others.
                if (n < 0) break;
                if (i == 0) {
                    const uint64_t key = endpointKey(from);
                    auto it = byClient.find(key);
                    if (it == byClient.end()) {
                        const size_t index = upstreams.size();
                        const uint32_t ip = kFirstUpstream + ((index / 250) << 8) + 2 + index % 250;
                        const int fd = openSocket(ip, 0);
                        if (fd < 0) continue;
                        upstreams.push_back({fd, from});
                        lastDelivered.resize(upstreams.size() * 2, 0);
                        it = byClient.emplace(key, index).first;
                        clients_ = upstreams.size();
                    }
                    impair(upstreams[it->second].fd, server, buffer.data(), static_cast<size_t>(n), true, it->second);
                } else {
                    // Only the server speaks to an upstream socket.
                    if (endpointKey(from) != endpointKey(server)) continue;
                    impair(listenFd_, upstreams[i - 1].client, buffer.data(), static_cast<size_t>(n), false, i - 1);
                }
            }
        }

        const auto now = Clock::now();
        while (!queue.empty() && queue.top().due <= now) {
            const Pending& p = queue.top();
            DirectionCounters& c = p.toServer ? toServer : toClients;
            uint64_t& last = lastDelivered[p.flow];
            // If arrival 7 goes out before arrival 5 of the same flow, last is 7 and 5 counts as
            // reordered. A second copy of 7 equals last, so it neither counts nor moves the mark.
            if (p.order < last) c.reordered++;
            if (p.order > last) last = p.order;
            // A full socket buffer counts as one more loss.
            ::sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
            c.delivered++;
            // Popped last because p refers to the queue's top element.
            queue.pop();
        }
    }
    // Upstream sockets belong to this thread and close here; datagrams still queued are discarded.
    for (const Upstream& u : upstreams) ::close(u.fd);
}

}  // namespace vyr::soak
