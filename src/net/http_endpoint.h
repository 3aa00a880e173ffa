#pragma once
// A small read-only HTTP endpoint on a thread of its own (GNU libmicrohttpd
// does the HTTP): GET and HEAD routes whose bodies come from callbacks. The
// callbacks run on the endpoint's thread, never on the main thread.
//
// Strangers can reach it, so it bounds what they can hold: the size of a
// request head, the time to send one, the connections of one address and of
// all addresses. A connection over a cap takes the place of the oldest one
// still waiting for its head (an idle or dripping one); when none waits, the
// newcomer is closed. Nothing of a connection is kept once it ends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vyr {

class HttpEndpoint {
public:
    // Fills the body and its content type; runs on the serving thread.
    using Handler = std::function<void(std::string& body, std::string& contentType)>;

    struct Limits {
        // Open connections, all addresses together and per address (IPv4).
        size_t maxConnections = 64;
        size_t maxPerAddress = 16;
        // From the connection's start, or from the end of its previous
        // answer, to a complete request head. Also how long an idle
        // keep-alive connection is kept.
        double headSeconds = 5.0;
    };

    // What one connection may hold: its request head (request line and
    // header lines) must fit in it with room to spare, so a head of more
    // than about half of it is refused and its connection closed.
    static constexpr size_t kConnectionMemoryBytes = 16384;
    // More header lines than this are refused (431) without being looked at.
    static constexpr size_t kMaxHeaderLines = 64;

    HttpEndpoint();
    ~HttpEndpoint();
    HttpEndpoint(const HttpEndpoint&) = delete;
    HttpEndpoint& operator=(const HttpEndpoint&) = delete;

    // Before start().
    void route(const std::string& path, Handler handler);
    void setLimits(const Limits& limits);
    // Binds `host` (dotted address) and `port` (0 picks a free one) and
    // starts serving; false when the address cannot be bound.
    bool start(const std::string& host, uint16_t port);
    // Stops serving, closes every connection and joins the thread. Safe to
    // call twice.
    void stop();
    uint16_t port() const { return port_; }
    // Connections open now, as the serving thread last counted them.
    size_t openConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    uint16_t port_ = 0;
};

}  // namespace vyr
