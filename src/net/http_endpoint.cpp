#include "net/http_endpoint.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <unordered_map>

#include "net/socket.h"
#include "net/tcp.h"
#include "util/log.h"

namespace vyr {

namespace {

// How long one wait of the serving thread lasts at most: also how soon the
// stop request and an overdue head are noticed.
constexpr int32_t kWaitMs = 100;
// A client that stops reading its answer is dropped after this long without
// progress; the answers are small enough to be in flight at once otherwise.
constexpr unsigned kStalledSeconds = 10;
// Connections beyond the caps the library itself refuses: the ones cut off
// for a newcomer linger until the next pass closes them, and this bounds
// how many can (a reconnect flood cuts one per connection it opens).
constexpr size_t kCutOffSlack = 32;
constexpr int kListenBacklog = 128;

struct Connection {
    MHD_Connection* handle = nullptr;
    int64_t socket = -1;
    uint32_t ip = 0;
    // Waiting for a request head since `headSince` (a new connection, or an
    // idle one between requests).
    bool awaitingHead = true;
    double headSince = 0.0;
    bool cutOff = false;  // shut down here, closed by the library soon
};

}  // namespace

struct HttpEndpoint::Impl {
    std::map<std::string, Handler> routes;
    Limits limits;
    MHD_Daemon* daemon = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> openCount{0};

    // Serving thread only (the library's callbacks run on it).
    std::list<Connection> connections;  // oldest first
    std::unordered_map<uint32_t, size_t> perAddress;
    size_t counted = 0;  // connections not cut off

    void run();
    bool admit(uint32_t ip, double now);
    void cutOff(Connection& c);
    void cutOverdue(double now);
    void opened(MHD_Connection* handle, void** context);
    void closed(void* context);
    MHD_Result answer(MHD_Connection* handle, const char* url, const char* method, void** requestContext);

    static MHD_Result acceptPolicy(void* cls, const sockaddr* address, socklen_t length);
    static void notifyConnection(void* cls, MHD_Connection* handle, void** context,
                                 MHD_ConnectionNotificationCode code);
    static void requestDone(void* cls, MHD_Connection* handle, void** requestContext,
                            MHD_RequestTerminationCode code);
    static MHD_Result access(void* cls, MHD_Connection* handle, const char* url, const char* method,
                             const char* version, const char* uploadData, size_t* uploadSize, void** requestContext);
};

HttpEndpoint::HttpEndpoint() : impl_(std::make_unique<Impl>()) {}

HttpEndpoint::~HttpEndpoint() { stop(); }

void HttpEndpoint::route(const std::string& path, Handler handler) { impl_->routes[path] = std::move(handler); }

void HttpEndpoint::setLimits(const Limits& limits) { impl_->limits = limits; }

size_t HttpEndpoint::openConnections() const { return impl_->openCount.load(); }

bool HttpEndpoint::start(const std::string& host, uint16_t port) {
    if (thread_.joinable()) return false;
    NetAddress bind;
    if (!resolveAddress(host, 1, bind)) return false;
    bind.port = port;
    // Our own listener, handed to the library: the same bind rules as the
    // remote console's, on every platform.
    TcpSocket listener;
    if (!listener.listen(bind, kListenBacklog)) return false;
    Impl& m = *impl_;
    m.stopping = false;
    m.daemon = MHD_start_daemon(
        MHD_USE_AUTO, 0, &Impl::acceptPolicy, &m, &Impl::access, &m,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener.handle()),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(m.limits.maxConnections + kCutOffSlack),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kConnectionMemoryBytes),
        MHD_OPTION_CONNECTION_TIMEOUT, kStalledSeconds,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::notifyConnection, &m,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::requestDone, &m,
        MHD_OPTION_END);
    if (m.daemon == nullptr) return false;  // the listener closes here
    port_ = listener.localPort();
    listener.release();  // the library closes it when it stops
    thread_ = std::thread([this] { impl_->run(); });
    return true;
}

void HttpEndpoint::stop() {
    if (!thread_.joinable()) return;
    impl_->stopping = true;
    thread_.join();
}

void HttpEndpoint::Impl::run() {
    while (!stopping.load()) {
        MHD_run_wait(daemon, kWaitMs);
        cutOverdue(nowSeconds());
        openCount.store(counted);
    }
    // Closes every connection (each reported closed) and the listener.
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    connections.clear();
    perAddress.clear();
    counted = 0;
    openCount.store(0);
}

void HttpEndpoint::Impl::cutOff(Connection& c) {
    if (c.cutOff) return;
    c.cutOff = true;
    tcpCutOff(c.socket);
    --counted;
    if (--perAddress[c.ip] == 0) perAddress.erase(c.ip);
}

void HttpEndpoint::Impl::cutOverdue(double now) {
    // A head sent a byte at a time, or never, holds a connection no longer
    // than this: drippers and idle connections cannot keep the caps full.
    for (Connection& c : connections)
        if (!c.cutOff && c.awaitingHead && now - c.headSince > limits.headSeconds) cutOff(c);
}

bool HttpEndpoint::Impl::admit(uint32_t ip, double now) {
    cutOverdue(now);
    auto waiting = [](const Connection& c) { return !c.cutOff && c.awaitingHead; };
    const auto same = perAddress.find(ip);
    if (same != perAddress.end() && same->second >= limits.maxPerAddress) {
        // The address's oldest waiting connection makes room, so that its
        // own idle connections never lock an honest client of it out.
        auto victim = std::find_if(connections.begin(), connections.end(),
                                   [&](const Connection& c) { return c.ip == ip && waiting(c); });
        if (victim == connections.end()) return false;
        cutOff(*victim);
    }
    if (counted >= limits.maxConnections) {
        auto victim = std::find_if(connections.begin(), connections.end(), waiting);
        if (victim == connections.end()) return false;
        cutOff(*victim);
    }
    return true;
}

MHD_Result HttpEndpoint::Impl::acceptPolicy(void* cls, const sockaddr* address, socklen_t length) {
    Impl& m = *static_cast<Impl*>(cls);
    return m.admit(ipv4OfSocketAddress(address, static_cast<size_t>(length)), nowSeconds()) ? MHD_YES : MHD_NO;
}

void HttpEndpoint::Impl::notifyConnection(void* cls, MHD_Connection* handle, void** context,
                                          MHD_ConnectionNotificationCode code) {
    Impl& m = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) m.opened(handle, context);
    else if (code == MHD_CONNECTION_NOTIFY_CLOSED) m.closed(*context);
}

void HttpEndpoint::Impl::opened(MHD_Connection* handle, void** context) {
    Connection c;
    c.handle = handle;
    c.headSince = nowSeconds();
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(handle, MHD_CONNECTION_INFO_CONNECTION_FD))
        c.socket = static_cast<int64_t>(info->connect_fd);
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(handle, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
        c.ip = ipv4OfSocketAddress(info->client_addr, sizeof(sockaddr_storage));
    connections.push_back(c);
    *context = &connections.back();
    ++counted;
    ++perAddress[c.ip];
}

void HttpEndpoint::Impl::closed(void* context) {
    auto it = std::find_if(connections.begin(), connections.end(),
                           [&](const Connection& c) { return &c == context; });
    if (it == connections.end()) return;
    if (!it->cutOff) {
        --counted;
        if (--perAddress[it->ip] == 0) perAddress.erase(it->ip);
    }
    connections.erase(it);
}

void HttpEndpoint::Impl::requestDone(void* cls, MHD_Connection* handle, void**, MHD_RequestTerminationCode) {
    (void)cls;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(handle, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    // The next request's head is due within the same time as the first.
    Connection& c = *static_cast<Connection*>(info->socket_context);
    c.awaitingHead = true;
    c.headSince = nowSeconds();
}

MHD_Result HttpEndpoint::Impl::access(void* cls, MHD_Connection* handle, const char* url, const char* method,
                                      const char*, const char*, size_t*, void** requestContext) {
    return static_cast<Impl*>(cls)->answer(handle, url, method, requestContext);
}

namespace {

MHD_Result send(MHD_Connection* handle, unsigned status, const std::string& body, const char* type) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    if (type != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result result = MHD_queue_response(handle, status, r);
    MHD_destroy_response(r);
    return result;
}

}  // namespace

MHD_Result HttpEndpoint::Impl::answer(MHD_Connection* handle, const char* url, const char* method,
                                      void** requestContext) {
    // The head is complete: whatever comes now is answered at once, and a
    // body the client may have announced is never read (the library closes
    // the connection after the answer instead).
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(handle, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
        if (info->socket_context != nullptr) static_cast<Connection*>(info->socket_context)->awaitingHead = false;
    *requestContext = nullptr;
    if (static_cast<size_t>(MHD_get_connection_values(handle, MHD_HEADER_KIND, nullptr, nullptr)) > kMaxHeaderLines)
        return send(handle, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, {}, nullptr);
    const auto route = routes.find(url);
    if (route == routes.end()) return send(handle, MHD_HTTP_NOT_FOUND, {}, nullptr);
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (!get && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return send(handle, MHD_HTTP_METHOD_NOT_ALLOWED, {}, nullptr);
    std::string body;
    std::string type = "text/plain; charset=utf-8";
    route->second(body, type);
    return send(handle, MHD_HTTP_OK, body, type.c_str());
}

}  // namespace vyr
