#pragma once
// A small read-only HTTP endpoint on its own threads (a real HTTP library
// does the serving): GET routes whose bodies come from callbacks. The
// callbacks run on the endpoint's threads, never on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vyr {

class HttpEndpoint {
public:
    // Fills the body and its content type; runs on a serving thread.
    using Handler = std::function<void(std::string& body, std::string& contentType)>;

    HttpEndpoint();
    ~HttpEndpoint();
    HttpEndpoint(const HttpEndpoint&) = delete;
    HttpEndpoint& operator=(const HttpEndpoint&) = delete;

    // Before start().
    void route(const std::string& path, Handler handler);
    // Binds `host` (dotted address) and `port` (0 picks a free one) and
    // starts serving; false when the address cannot be bound.
    bool start(const std::string& host, uint16_t port);
    // Stops serving and joins the threads. Safe to call twice.
    void stop();
    uint16_t port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    uint16_t port_ = 0;
};

}  // namespace vyr
