// The monitoring endpoint against clients that do not play fair: oversized
// and overlong request heads, idle and dripping connections, more
// connections than the caps, methods it does not serve. The clients are raw
// sockets that pick their loopback source address (127.0.0.x), which is how
// the per-address cap tells them apart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http_endpoint.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

constexpr const char* kMetricsBody = "# HELP vyr_players Players\nvyr_players 3\n";

// One client connection from 127.0.0.`source`, blocking with bounded waits.
class Client {
public:
    Client(uint16_t port, uint8_t source = 1) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000000u | source);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // False once the server has closed (or reset) the connection.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything the server sends until it closes, waited for at most
    // `timeout`; `closed` tells whether the close came.
    std::string readToClose(bool& closed, Millis timeout = Millis(3000)) {
        std::string got;
        closed = waitUntil(
            [&] {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) return false;
                char buf[4096];
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            },
            timeout, Millis(0));
        return got;
    }
    // Whether the server has closed the connection within `timeout`.
    bool closedWithin(Millis timeout) {
        bool closed = false;
        readToClose(closed, timeout);
        return closed;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One request on a connection of its own; the whole answer.
std::string request(uint16_t port, const std::string& head, uint8_t source = 1) {
    Client c(port, source);
    if (!c.connected() || !c.send(head)) return {};
    bool closed = false;
    return c.readToClose(closed);
}

std::string get(uint16_t port, const std::string& path, uint8_t source = 1) {
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", source);
}

std::string bodyOf(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class HttpEndpointTest : public ::testing::Test {
protected:
    void start(HttpEndpoint::Limits limits = {}) {
        http.route("/metrics", [](std::string& body, std::string& type) {
            body = kMetricsBody;
            type = "text/plain; version=0.0.4; charset=utf-8";
        });
        http.setLimits(limits);
        ASSERT_TRUE(http.start("127.0.0.1", 0));
    }
    bool answersGet(uint8_t source = 1) { return bodyOf(get(http.port(), "/metrics", source)) == kMetricsBody; }
    bool openCountSettlesAt(size_t n) {
        return waitUntil([&] { return http.openConnections() == n; }, Millis(3000));
    }

    HttpEndpoint http;
};

TEST_F(HttpEndpointTest, AnswersEachMethodAndPathAtOnce) {
    start();
    struct Case {
        const char* method;
        const char* path;
        const char* status;
        const char* body;  // nullptr: not looked at
    };
    const std::vector<Case> cases = {
        {"GET", "/metrics", "HTTP/1.1 200", kMetricsBody},
        {"HEAD", "/metrics", "HTTP/1.1 200", ""},
        {"POST", "/metrics", "HTTP/1.1 405", nullptr},
        {"PUT", "/metrics", "HTTP/1.1 405", nullptr},
        {"DELETE", "/metrics", "HTTP/1.1 405", nullptr},
        {"GET", "/nothing", "HTTP/1.1 404", nullptr},
        {"POST", "/nothing", "HTTP/1.1 404", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // A body announced and never sent must not make the answer wait.
        const std::string head = std::string(c.method) + " " + c.path +
                                 " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";
        const auto t0 = std::chrono::steady_clock::now();
        const std::string answer = request(http.port(), head);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, Millis(1000));
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        if (c.body) {
            EXPECT_EQ(bodyOf(answer), c.body);
        }
        if (std::string(c.status) == "HTTP/1.1 405") {
            EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos);
        }
    }
}

TEST_F(HttpEndpointTest, ClosesAConnectionWhoseHeadOutgrowsItsMemory) {
    start();
    Client c(http.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\n"));
    // Short header lines, the cheapest way to make a server keep records.
    const std::string lines = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "h:v\r\n";
        return s;
    }();
    size_t sent = 0;
    bool closed = false;
    while (sent < 1024 * 1024 && !closed) {
        if (!c.send(lines)) break;
        sent += lines.size();
        closed = c.closedWithin(Millis(0));
    }
    if (!closed) closed = c.closedWithin(Millis(2000));
    EXPECT_TRUE(closed);
    EXPECT_LE(sent, 2 * HttpEndpoint::kConnectionMemoryBytes);
    EXPECT_TRUE(answersGet());
}

TEST_F(HttpEndpointTest, RefusesMoreHeaderLinesThanItReads) {
    start();
    std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (size_t i = 0; i <= HttpEndpoint::kMaxHeaderLines; ++i) head += "h" + std::to_string(i) + ":v\r\n";
    head += "\r\n";
    EXPECT_EQ(request(http.port(), head).rfind("HTTP/1.1 431", 0), 0u);
    EXPECT_TRUE(answersGet());
}

TEST_F(HttpEndpointTest, ClosesConnectionsThatDoNotFinishTheirHeadInTime) {
    HttpEndpoint::Limits limits;
    limits.headSeconds = 0.3;
    start(limits);
    struct Case {
        const char* name;
        std::string sent;  // before the wait; then a byte each 50 ms
        bool drip;
    };
    const std::vector<Case> cases = {
        {"silent", "", false},
        {"dripping", "GET /metrics HTTP/1.1\r\n", true},
        {"idle after an answer", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(http.port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(k.sent));
        bool closed = false;
        for (int i = 0; i < 100 && !closed; ++i) {  // at most 5 s
            if (k.drip && !c.send("h")) break;
            closed = c.closedWithin(Millis(50));
        }
        if (!closed) closed = c.closedWithin(Millis(100));
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(openCountSettlesAt(0));
}

TEST_F(HttpEndpointTest, ANewcomerOverACapTakesThePlaceOfTheOldestIdleConnection) {
    HttpEndpoint::Limits limits;
    limits.maxConnections = 4;
    limits.maxPerAddress = 2;
    limits.headSeconds = 30.0;
    start(limits);
    struct Case {
        const char* name;
        std::vector<uint8_t> idleFrom;  // the sources of idle connections, oldest first
        uint8_t newcomer;
        size_t oldestClosed;  // how many of the oldest idle ones lose their place
    };
    const std::vector<Case> cases = {
        {"same address", {2, 2}, 2, 1},
        {"all addresses", {3, 4, 5, 6}, 7, 1},
        {"under both caps", {8}, 9, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::unique_ptr<Client>> idle;
        for (uint8_t source : k.idleFrom) {
            idle.push_back(std::make_unique<Client>(http.port(), source));
            ASSERT_TRUE(idle.back()->connected());
            // Counted before the next one comes, so the order is the server's too.
            ASSERT_TRUE(openCountSettlesAt(idle.size()));
        }
        EXPECT_TRUE(answersGet(k.newcomer));
        for (size_t i = 0; i < idle.size(); ++i)
            EXPECT_EQ(idle[i]->closedWithin(Millis(i < k.oldestClosed ? 2000 : 50)), i < k.oldestClosed) << i;
        EXPECT_LE(http.openConnections(), limits.maxConnections);
        idle.clear();
        ASSERT_TRUE(openCountSettlesAt(0));
    }
}

TEST_F(HttpEndpointTest, StopsWithConnectionsOpen) {
    start();
    Client idle(http.port());
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(openCountSettlesAt(1));
    http.stop();
    EXPECT_TRUE(idle.closedWithin(Millis(2000)));
}

}  // namespace
}  // namespace vyr::unit
