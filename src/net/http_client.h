#pragma once
// The scripts' HTTP client: one worker thread that runs every request at
// once on libcurl's multi interface, so that neither a slow endpoint nor a
// dead one ever holds up the main loop. Completions wait in a queue that the
// main thread takes from; a wake hook tells the main loop that one is ready.
// Knows no Lua and no game state: requests come in as plain values, answers
// go out as plain values.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vyr {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string url;             // http:// or https:// only
    std::string method = "GET";  // any token; upper-cased by submit
    HttpHeaders headers;
    std::string body;
    double timeoutSeconds = 30.0;  // the whole exchange, redirects included
    size_t maxBytes = size_t{4} << 20;  // the response's headers and body together
    bool followRedirects = true;
    // Whose request this is (a script resource): each owner has its own
    // share of the requests in flight (HttpLimits::perOwner).
    uint32_t owner = 0;
};

// How far scripts may go: the timeout and size a request may ask for, and
// what may be in flight at once.
inline constexpr double kHttpDefaultTimeout = 30.0;
inline constexpr double kHttpMaxTimeout = 300.0;
inline constexpr size_t kHttpDefaultMaxBytes = size_t{4} << 20;
inline constexpr size_t kHttpMaxMaxBytes = size_t{256} << 20;
inline constexpr long kHttpMaxRedirects = 5;

// Why a request failed; `code` of the script's error value.
enum class HttpFailure : uint8_t {
    None,
    BadRequest,   // the request itself is malformed (url, method, a header)
    Limit,        // refused at once: too many in flight, or too many bytes held
    Timeout,
    Dns,
    Connect,
    Tls,
    TooLarge,
    HttpVersion,  // the server does not speak HTTP/1.x or HTTP/2
    Redirects,    // more than kHttpMaxRedirects, or to another scheme
    Network,      // the connection broke off, or the server closed it unanswered
    Cancelled,
    Unsupported,  // this build has no HTTP client
    Other,
};

// The script's name for a failure: "timeout", "dns", "too_large", ...
const char* httpFailureCode(HttpFailure failure);

struct HttpResponse {
    HttpFailure failure = HttpFailure::None;
    std::string message;  // for people (Russian) when failed
    long status = 0;
    std::string body;
    // Of the final response; names lower-cased, repeated ones joined by ", ".
    HttpHeaders headers;
    std::string finalUrl;  // after redirects
    double seconds = 0.0;  // from submit to the answer
};

struct HttpCompletion {
    uint64_t id = 0;  // as returned by submit
    uint32_t owner = 0;
    HttpResponse response;
};

// What may be in flight (queued, running, or answered and not yet taken)
// at once, so that a script that fires requests without awaiting them gets
// errors instead of eating sockets and memory.
struct HttpLimits {
    size_t requests = 256;  // every owner together
    size_t perOwner = 128;
    // What requests and their answers hold, every owner together: the bodies
    // sent, and the answers received until the main thread takes them. One
    // request alone is always taken however large its body; an answer that
    // would take the total past it fails as too_large.
    size_t bytes = size_t{64} << 20;
};

class HttpClient {
public:
    // `caFile`: a PEM file of certificate authorities trusted besides the
    // system's (empty: the system's only). Verification is always on.
    explicit HttpClient(std::string caFile = {});
    // Cancels whatever is still in flight and joins the worker.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Queues a request; returns its id (never 0), or 0 when it cannot be
    // made (a bad url, method or header, a bound reached) with the reason
    // in `refused`. Main thread.
    uint64_t submit(HttpRequest request, HttpResponse& refused);
    // Forgets every request of `owner`: running ones are aborted, answers not
    // yet taken are dropped, its share is free at once. Returns how many were
    // dropped. Main thread.
    size_t cancelOwner(uint32_t owner);
    // Moves every completion ready so far into `out` (appended). Main thread.
    void takeCompletions(std::vector<HttpCompletion>& out);
    // True when a completion waits; cheap enough for every main-loop pass.
    bool hasCompletions() const;
    // Called on the worker thread after completions are queued, to cut the
    // main loop's wait short. Set before the first submit.
    void setWakeHook(std::function<void()> hook);
    void setLimits(const HttpLimits& limits);
    HttpLimits limits() const;
    // Requests in flight (not yet taken back), of everybody and of `owner`.
    size_t inFlight() const;
    size_t inFlightOf(uint32_t owner) const;
    // What the worker holds now (request bodies, answers not yet taken).
    size_t heldBytes() const;

    // False in a build without an HTTP library: every request then fails
    // with HttpFailure::Unsupported.
    static bool available();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vyr
