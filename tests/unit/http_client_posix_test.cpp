// The HTTP worker against a real server on loopback: methods, headers,
// bodies, redirects, chunked and large answers, a server that never answers,
// a dead port, certificates good and bad, the bounds and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "http_test_server.h"
#include "support/wait.h"

namespace vyr::unit {
namespace {

using std::chrono::milliseconds;

// Waits (bounded) for the answer of request `id`; other answers that arrive
// meanwhile are kept in `others`.
HttpResponse awaitAnswer(HttpClient& client, uint64_t id, std::vector<HttpCompletion>* others = nullptr) {
    // The deadline covers the whole wait, however many other answers arrive, and the steady clock
    // keeps it unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 200 ms. The result is ignored because an empty take is harmless and
        // the loop checks the deadline again.
        test::waitUntil([&] { return client.hasCompletions(); }, milliseconds(200));
        std::vector<HttpCompletion> done;
        client.takeCompletions(done);
        for (HttpCompletion& c : done) {
            if (c.id == id) return std::move(c.response);
            if (others) others->push_back(std::move(c));
        }
    }
    ADD_FAILURE() << "no answer within 20 s";
    HttpResponse none;
    // Marks the made-up answer as failed, so a caller that expects success fails as well instead
    // of reading an empty answer as a real one.
    none.failure = HttpFailure::Other;
    return none;
}

// A request can fail in two ways: submit returns 0 and fills in the refusal at once, or the
// failure arrives later as an answer. Both are returned alike, so the tests need not care which it
// was.
HttpResponse fetch(HttpClient& client, HttpRequest request) {
    HttpResponse refused;
    const uint64_t id = client.submit(std::move(request), refused);
    if (id == 0) return refused;
    return awaitAnswer(client, id);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Compares names exactly, so callers pass them in lower case, the form in which the client
// delivers them. A missing header gives a marker text, which keeps it apart from one with an empty
// value.
std::string header(const HttpResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "<none>";
}

// Each test has a server and a client of its own. The client is declared last and so destroyed
// first, while the server is still there for any request in progress.
class HttpClientTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a server that never started.
    void SetUp() override { ASSERT_GT(server.port(), 0) << "the test server did not start (python3?)"; }
    TestHttpServer server;
    HttpClient client;
};

// Most cases go to /echo, which answers with a description of the request it received. The checks
// therefore see what reached the server and not what the client meant to send.
TEST_F(HttpClientTest, MethodsHeadersBodiesAndRedirectsReachTheServerAsSent) {
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        HttpHeaders headers;
        bool follow;
        long status;
        std::vector<std::string> expect;  // parts of the answer's body
    };
    // Some cases fix a choice: a lower-case "patch" arrives as PATCH, an unknown verb is sent as
    // it is, and a 404 is an answer and not a failure. The three redirects stay below the limit of
    // five that the failure test runs into.
    const std::vector<Case> cases = {
        {"get", "GET", "/echo", "", {}, true, 200, {"\"method\": \"GET\"", "\"body\": \"\""}},
        {"post with a body", "POST", "/echo", "hello", {}, true, 200, {"\"method\": \"POST\"", "\"body\": \"hello\""}},
        {"put", "PUT", "/echo", "{\"a\":1}", {{"Content-Type", "application/json"}}, true, 200,
         {"\"method\": \"PUT\"", "\"content-type\": \"application/json\""}},
        {"delete without a body", "DELETE", "/echo", "", {}, true, 200, {"\"method\": \"DELETE\""}},
        {"patch", "patch", "/echo", "x=1", {}, true, 200, {"\"method\": \"PATCH\"", "\"body\": \"x=1\""}},
        {"a verb of its own", "PURGE", "/echo", "", {}, true, 200, {"\"method\": \"PURGE\""}},
        {"headers as given", "GET", "/echo", "", {{"X-Token", "abc 123"}, {"Accept", "text/plain"}}, true, 200,
         {"\"x-token\": \"abc 123\"", "\"accept\": \"text/plain\""}},
        {"no form type invented for a body", "POST", "/echo", "raw", {}, true, 200, {"\"body\": \"raw\""}},
        {"an error status is an answer", "GET", "/status/404", "", {}, true, 404, {"status 404"}},
        {"redirects followed", "GET", "/redirect/3", "", {}, true, 200, {"\"path\": \"/echo\""}},
        {"redirects not followed", "GET", "/redirect/1", "", {}, false, 302, {}},
        {"303 turns a POST into a GET", "POST", "/see-other", "gone", {}, true, 200, {"\"method\": \"GET\""}},
        {"chunked", "GET", "/chunked/100000", "", {}, true, 200, {std::string(100000, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request;
        request.url = server.url(c.path);
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        request.followRedirects = c.follow;
        const HttpResponse r = fetch(client, request);
        EXPECT_EQ(r.failure, HttpFailure::None) << r.message;
        EXPECT_EQ(r.status, c.status);
        // Prints at most 400 characters on failure, since the chunked answer alone is 100000 long.
        for (const std::string& part : c.expect) EXPECT_TRUE(contains(r.body, part)) << r.body.substr(0, 400);
        // The list of expected parts cannot say that something is absent, so this case has a check
        // of its own. An HTTP library may add a form content type to a POST body by itself, and
        // the server must not see one the caller did not give.
        if (std::string(c.what) == "no form type invented for a body") {
            EXPECT_FALSE(contains(r.body, "content-type")) << r.body;
        }
    }
}

TEST_F(HttpClientTest, AnswerHeadersAreLowerCasedAndRepeatsJoined) {
    HttpRequest request;
    request.url = server.url("/headers");
    const HttpResponse r = fetch(client, request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "x-mixed-case"), "Value");
    // The server sends this header twice. The values are joined in the order of arrival, separated
    // by a comma and a blank.
    EXPECT_EQ(header(r, "x-twice"), "one, two");
    EXPECT_EQ(r.body, "ok");

    // The same request goes out again as HEAD. Its answer carries the headers of a GET but no
    // body, so the client must not wait for one.
    request.url = server.url("/echo");
    request.method = "HEAD";
    const HttpResponse head = fetch(client, request);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(header(head, "content-type"), "application/json");
}

// Each case leads to one failure code and to a message naming the cause. Scripts can act on the
// code, so a timeout must not look like a refused connection, for example.
TEST_F(HttpClientTest, EachWayOfFailingHasItsCode) {
    const int dead = deadLoopbackPort();
    struct Case {
        const char* what;
        std::string url;
        size_t maxBytes;
        double timeout;
        HttpFailure failure;
        const char* message;  // a part of it
    };
    // The first two cases reach the size limit by different ways. A declared length shows at once
    // that 2000000 is over 1000000, while a chunked answer has no length and has to be counted as
    // it arrives. A foreign scheme is a bad request when the caller gives it, but a redirect
    // failure when the server does.
    const std::vector<Case> cases = {
        {"a declared length over maxBytes", server.url("/bytes/2000000"), 1000000, 30, HttpFailure::TooLarge,
         "больше 1000000 байт (maxBytes)"},
        {"a chunked answer growing past maxBytes", server.url("/chunked/2000000"), 1000000, 30,
         HttpFailure::TooLarge, "(maxBytes)"},
        {"a server that never answers", server.url("/hang"), kHttpDefaultMaxBytes, 0.5, HttpFailure::Timeout,
         "не ответил за 0.5 с"},
        {"a dead port", "http://127.0.0.1:" + std::to_string(dead) + "/", kHttpDefaultMaxBytes, 30,
         HttpFailure::Connect, "не удалось подключиться к 127.0.0.1:"},
        {"endless redirects", server.url("/loop"), kHttpDefaultMaxBytes, 30, HttpFailure::Redirects,
         "больше 5"},
        {"a redirect to another scheme", server.url("/to-ftp"), kHttpDefaultMaxBytes, 30, HttpFailure::Redirects,
         "http и https"},
        {"a scheme other than http", "ftp://127.0.0.1/x", kHttpDefaultMaxBytes, 30, HttpFailure::BadRequest,
         "http:// или https://"},
        {"no scheme at all", "127.0.0.1/x", kHttpDefaultMaxBytes, 30, HttpFailure::BadRequest, "http://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request;
        request.url = c.url;
        request.maxBytes = c.maxBytes;
        request.timeoutSeconds = c.timeout;
        const auto began = std::chrono::steady_clock::now();
        const HttpResponse r = fetch(client, request);
        EXPECT_EQ(r.failure, c.failure) << httpFailureCode(r.failure) << ": " << r.message;
        EXPECT_TRUE(contains(r.message, c.message)) << r.message;
        // The chunked case had already received data when it failed. A cut-off body must not be
        // handed over as if it were an answer.
        EXPECT_TRUE(r.body.empty());
        // Well below the 30 s timeout of most cases, so one that merely hung until its timeout
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    }
    // A failed request has to give back its place and its bytes. If it did not, failures would
    // slowly use up the limits.
    EXPECT_EQ(client.inFlight(), 0u);
    EXPECT_EQ(client.heldBytes(), 0u);
}

// These requests are refused by submit itself: the id is 0, the reason is in the second argument,
// and there is no answer to wait for.
TEST_F(HttpClientTest, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::string method;
        HttpHeaders headers;
        const char* message;
    };
    // A line break in a value would end the header and let the rest reach the server as a header
    // of its own, here X-Injected. The message names the offending header so that its sender can
    // find it.
    const std::vector<Case> cases = {
        {"a method with a blank", "GE T", {}, "недопустимый метод"},
        {"an empty method", "", {}, "недопустимый метод"},
        {"a line break in a header value", "GET", {{"X-A", "1\r\nX-Injected: 1"}}, "недопустимый заголовок: X-A"},
        {"a header name that is not a token", "GET", {{"X A", "1"}}, "недопустимый заголовок"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request;
        request.url = server.url("/echo");
        request.method = c.method;
        request.headers = c.headers;
        HttpResponse refused;
        EXPECT_EQ(client.submit(request, refused), 0u);
        EXPECT_EQ(refused.failure, HttpFailure::BadRequest);
        EXPECT_TRUE(contains(refused.message, c.message)) << refused.message;
    }
}

// Walks through the three limits in turn and then cancels. The steps depend on the requests still
// in flight from before, so their order matters.
TEST_F(HttpClientTest, BoundsRefuseAtOnceAndCancellingFreesTheShare) {
    // Three requests in all, two for each owner, and 1 MiB of bytes held.
    client.setLimits(HttpLimits{3, 2, size_t{1} << 20});
    // The server never answers /hang, so an accepted request keeps its place until it is
    // cancelled. Returns the id together with the refusal, which means something only when the id
    // is 0.
    auto hang = [&](uint32_t owner, std::string body = {}) {
        HttpRequest request;
        request.url = server.url("/hang");
        request.owner = owner;
        request.method = "POST";
        request.body = std::move(body);
        HttpResponse refused;
        const uint64_t id = client.submit(request, refused);
        return std::make_pair(id, refused);
    };
    EXPECT_NE(hang(1).first, 0u);
    EXPECT_NE(hang(1).first, 0u);
    // Two of the three places are taken, so the total would still allow this one. It is the
    // owner's own limit of two that refuses it.
    const auto third = hang(1);
    EXPECT_EQ(third.first, 0u);
    EXPECT_EQ(third.second.failure, HttpFailure::Limit);
    EXPECT_TRUE(contains(third.second.message, "у ресурса уже выполняются 2 HTTP-запросов (http_max_per_resource)"))
        << third.second.message;
    EXPECT_NE(hang(2).first, 0u);
    // Owner 3 has nothing running, but owner 2 has just taken the third and last place, so now the
    // total refuses.
    const auto fourth = hang(3);
    EXPECT_EQ(fourth.first, 0u);
    EXPECT_TRUE(contains(fourth.second.message, "(http_max_requests)")) << fourth.second.message;

    // Returns how many requests were cancelled. Their places must be free at once, leaving just
    // the one of owner 2.
    EXPECT_EQ(client.cancelOwner(1), 2u);
    EXPECT_EQ(client.inFlightOf(1), 0u);
    EXPECT_EQ(client.inFlight(), 1u);
    // A body over the byte bound is refused while others hold bytes...
    const auto big = hang(4, std::string(size_t{2} << 20, 'b'));
    // Only one request is in flight, so neither count is reached. The 2 MiB body exceeds the 1 MiB
    // limit.
    EXPECT_EQ(big.first, 0u);
    EXPECT_TRUE(contains(big.second.message, "(http_max_queued_mb)")) << big.second.message;
    // ...and taken when it is alone.
    EXPECT_EQ(client.cancelOwner(2), 1u);
    const auto alone = hang(4, std::string(size_t{2} << 20, 'b'));
    EXPECT_NE(alone.first, 0u);

    // The cancelled requests never answer: a later request's answer comes
    // alone.
    EXPECT_EQ(client.cancelOwner(4), 1u);
    HttpRequest quick;
    quick.url = server.url("/slow/50");
    quick.owner = 5;
    HttpResponse refused;
    const uint64_t id = client.submit(quick, refused);
    // Collects answers to other requests that turn up during the wait. An entry here would be a
    // cancelled request that answered after all.
    std::vector<HttpCompletion> others;
    const HttpResponse r = awaitAnswer(client, id, &others);
    EXPECT_EQ(r.body, "slow");
    EXPECT_TRUE(others.empty());
    EXPECT_EQ(client.inFlight(), 0u);
    EXPECT_EQ(client.heldBytes(), 0u);
}

// The request keeps its default maxBytes, so the 1 MiB shared by the whole client is what stops
// the 2000000 bytes. The failure code is the same as for maxBytes, and only the setting named in
// the message tells the two apart.
TEST_F(HttpClientTest, AnswersPastTheSharedByteBoundFailAsTooLarge) {
    client.setLimits(HttpLimits{256, 64, size_t{1} << 20});
    HttpRequest request;
    request.url = server.url("/bytes/2000000");
    const HttpResponse r = fetch(client, request);
    EXPECT_EQ(r.failure, HttpFailure::TooLarge);
    EXPECT_TRUE(contains(r.message, "(http_max_queued_mb)")) << r.message;
    EXPECT_EQ(client.heldBytes(), 0u);
}

// Tries one TLS server with different trust and addresses. Knowing the authority is not enough:
// the name in the URL must also be one the certificate holds.
TEST(HttpClientTls, CertificatesAreVerifiedAndAnAddedAuthorityIsTrusted) {
    TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
    TestHttpServer server(&certs);
    ASSERT_GT(server.port(), 0);
    const std::string url = server.url("/echo", "https");
    // Reaches the same server and port under a host name that is not in its certificate.
    const std::string byName = "https://localhost:" + std::to_string(server.port()) + "/echo";
    struct Case {
        const char* what;
        bool addCa;
        std::string url;
        HttpFailure failure;
    };
    // The second case differs from the first only in the added authority, so that alone turns
    // failure into success. The last one never begins a TLS handshake, hence a network failure and
    // not a TLS one.
    const std::vector<Case> cases = {
        {"an authority the system does not know", false, url, HttpFailure::Tls},
        {"the authority added", true, url, HttpFailure::None},
        {"a name the certificate does not hold", true, byName, HttpFailure::Tls},
        {"plain HTTP to a TLS port", true, server.url("/echo"), HttpFailure::Network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The added authority is given when the client is made, so each case needs a new client.
        // This also keeps a connection opened under one case's trust from being used by the next.
        HttpClient client(c.addCa ? certs.ca() : std::string());
        HttpRequest request;
        request.url = c.url;
        request.timeoutSeconds = 5;
        const HttpResponse r = fetch(client, request);
        EXPECT_EQ(r.failure, c.failure) << httpFailureCode(r.failure) << ": " << r.message;
        // The status means something only when an answer came.
        if (c.failure == HttpFailure::None) {
            EXPECT_EQ(r.status, 200);
        }
        if (c.failure == HttpFailure::Tls) {
            EXPECT_TRUE(contains(r.message, "ошибка TLS с ")) << r.message;
        }
    }
}

}  // namespace
}  // namespace vyr::unit
