#include "net/http_endpoint.h"

#include <httplib.h>

#include <chrono>
#include <map>

namespace vyr {

namespace {

// Two serving threads: scrapers and panels ask a few times a minute, and a
// slow or idle client must not take more of the machine than that.
constexpr size_t kServingThreads = 2;
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 5;
// Requests are GETs: a body is never needed, so hardly any is read.
constexpr size_t kMaxRequestBody = 1024;
// How long start() waits for the serving thread to be ready.
constexpr int kReadyWaitMs = 5000;

}  // namespace

struct HttpEndpoint::Impl {
    httplib::Server server;
    std::map<std::string, Handler> routes;
};

HttpEndpoint::HttpEndpoint() : impl_(std::make_unique<Impl>()) {}

HttpEndpoint::~HttpEndpoint() { stop(); }

void HttpEndpoint::route(const std::string& path, Handler handler) { impl_->routes[path] = std::move(handler); }

bool HttpEndpoint::start(const std::string& host, uint16_t port) {
    if (thread_.joinable()) return false;
    httplib::Server& s = impl_->server;
    s.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
    s.set_read_timeout(kReadTimeoutSeconds, 0);
    s.set_write_timeout(kReadTimeoutSeconds, 0);
    s.set_keep_alive_timeout(kKeepAliveSeconds);
    s.set_payload_max_length(kMaxRequestBody);
    for (const auto& [path, handler] : impl_->routes) {
        Handler h = handler;
        s.Get(path, [h](const httplib::Request&, httplib::Response& res) {
            std::string body;
            std::string type = "text/plain; charset=utf-8";
            h(body, type);
            res.set_content(body, type.c_str());
        });
    }
    int bound = port;
    if (port == 0) {
        bound = s.bind_to_any_port(host);
        if (bound <= 0) return false;
    } else if (!s.bind_to_port(host, port)) {
        return false;
    }
    port_ = static_cast<uint16_t>(bound);
    thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() only reaches a server that is already listening: wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
    while (!s.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void HttpEndpoint::stop() {
    if (!thread_.joinable()) return;
    impl_->server.stop();
    thread_.join();
}

}  // namespace vyr
