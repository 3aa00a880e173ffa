#pragma once
// A UDP relay on loopback that plays a bad network between clients and the
// server: it drops, duplicates and delays datagrams in both directions, and
// since every datagram gets its own random delay, it reorders them too.
// Clients talk to 127.0.0.1:port(); each client endpoint is relayed to the
// server from an address of its own (127.0.1.2, 127.0.1.3, ...), so the
// server sees as many IPs as there are clients. Runs on one thread of its
// own; the counters may be read from any thread.
#include <atomic>
#include <cstdint>
#include <thread>

namespace vyr::soak {

struct Impairment {
    double dropRate = 0.20;
    double duplicateRate = 0.05;
    int minDelayMs = 1;
    int maxDelayMs = 40;
    uint32_t seed = 1;
};

// Datagrams seen in one direction.
struct DirectionCounters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> reordered{0};  // delivered before one that arrived earlier
};

class ImpairmentProxy {
public:
    ImpairmentProxy() = default;
    ~ImpairmentProxy();
    ImpairmentProxy(const ImpairmentProxy&) = delete;
    ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

    // Binds the client side and starts relaying to 127.0.0.1:serverPort.
    bool start(uint16_t serverPort, const Impairment& impairment);
    // Stops the thread and closes every socket; safe to call twice.
    void stop();
    uint16_t port() const { return port_; }
    // Client endpoints seen so far (each has its own upstream address).
    size_t clients() const { return clients_.load(); }

    DirectionCounters toServer;
    DirectionCounters toClients;

private:
    void run();

    uint16_t serverPort_ = 0;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    Impairment impairment_;
    std::atomic<bool> running_{false};
    std::atomic<size_t> clients_{0};
    std::thread thread_;
};

}  // namespace vyr::soak
