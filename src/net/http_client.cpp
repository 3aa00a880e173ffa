// The HTTP worker: libcurl's multi interface on a thread of its own runs
// every request at the same time, so a request that hangs holds nothing but
// its own socket. The main thread only queues requests, takes answers and
// cancels; all bookkeeping of what is in flight is under one mutex.
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/http_texts.h"
#include "util/build_info.h"
#include "util/log.h"

namespace vyr {

// The result is a string literal, so nobody has to free it. Other leaves the switch and shares
// "failed" with any value that has no case of its own.
const char* httpFailureCode(HttpFailure failure) {
    switch (failure) {
    case HttpFailure::None: return "";
    case HttpFailure::BadRequest: return "bad_request";
    case HttpFailure::Limit: return "limit";
    case HttpFailure::Timeout: return "timeout";
    case HttpFailure::Dns: return "dns";
    case HttpFailure::Connect: return "connect";
    case HttpFailure::Tls: return "tls";
    case HttpFailure::TooLarge: return "too_large";
    case HttpFailure::HttpVersion: return "http_version";
    case HttpFailure::Redirects: return "redirects";
    case HttpFailure::Network: return "network";
    case HttpFailure::Cancelled: return "cancelled";
    case HttpFailure::Unsupported: return "unsupported";
    case HttpFailure::Other: break;
    }
    return "failed";
}

bool HttpClient::available() { return true; }

namespace {

using Clock = std::chrono::steady_clock;

// What holding a request costs besides its texts: the handle, the lists,
// the buffers libcurl keeps for it.
constexpr size_t kRequestUpkeep = 16 * 1024;
constexpr size_t kMaxMethodBytes = 32;
// The worker looks at its queue at least this often even when nobody wakes it.
constexpr int kPollMs = 1000;

bool isTokenChar(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const std::string& s) {
    if (s.empty()) return false;
    // strchr also finds the zero that ends its string, so a zero byte would pass as a token
    // character; it is ruled out before isTokenChar is asked.
    return std::all_of(s.begin(), s.end(), [](char c) { return c != 0 && isTokenChar(static_cast<unsigned char>(c)); });
}

std::string lowered(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char holds for non-ASCII bytes on many platforms.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string uppered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "host:port" of a url for messages: never the path or query, which may
// carry a token that has no business in a log.
std::string hostOf(const std::string& url) {
    std::string out;
    CURLU* u = curl_url();
    if (!u) return out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out = host;
        if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) out += std::string(":") + port;
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

void refuse(HttpResponse& out, HttpFailure failure, std::string message) {
    // Starts from a fresh response, so nothing from an earlier use of the same object survives
    // beside the failure.
    out = HttpResponse{};
    out.failure = failure;
    out.message = std::move(message);
}

// Brings a script's request into shape; false (with the reason) when it
// cannot be sent as it is.
bool normalise(HttpRequest& r, HttpResponse& refused) {
    // Without a colon, find returns npos and substr yields the whole url. A bare "http" would then
    // look like a valid scheme, hence the separate colon test below.
    const std::string scheme = lowered(r.url.substr(0, r.url.find(':')));
    if (r.url.find(':') == std::string::npos || (scheme != "http" && scheme != "https")) {
        refuse(refused, HttpFailure::BadRequest, httpText::badScheme(r.url));
        return false;
    }
    CURLU* u = curl_url();
    const bool parsed = u && curl_url_set(u, CURLUPART_URL, r.url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    // The explicit length 4 keeps the zero byte in the set. That matters because libcurl was given
    // c_str() and judged the url only up to its first zero byte.
    if (!parsed || r.url.find_first_of(std::string("\r\n\0 ", 4)) != std::string::npos) {
        refuse(refused, HttpFailure::BadRequest, httpText::badUrl(r.url));
        return false;
    }
    // Done before the checks because begin compares the method with "HEAD", "GET" and "POST"
    // exactly; "get" from a script has to match as well.
    r.method = uppered(r.method);
    if (!isToken(r.method) || r.method.size() > kMaxMethodBytes) {
        refuse(refused, HttpFailure::BadRequest, httpText::badMethod(r.method));
        return false;
    }
    for (auto& [name, value] : r.headers) {
        // A line break inside a header would smuggle in a header, or a request.
        if (!isToken(name) || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            refuse(refused, HttpFailure::BadRequest, httpText::badHeader(name));
            return false;
        }
    }
    // Written as a negation so that NaN gets the default too, along with zero and negative values;
    // a plain <= 0.0 would let NaN through to the conversion into milliseconds.
    if (!(r.timeoutSeconds > 0.0)) r.timeoutSeconds = kHttpDefaultTimeout;
    r.timeoutSeconds = std::min(r.timeoutSeconds, kHttpMaxTimeout);
    r.maxBytes = std::clamp(r.maxBytes, size_t{1}, kHttpMaxMaxBytes);
    return true;
}

size_t requestBytes(const HttpRequest& r) {
    // An estimate made before anything is sent: a GET with a url of 40 bytes and no headers or
    // body counts 16384 + 40 + 3 = 16427. The bytes of the answer are added as they arrive, by
    // charge.
    size_t bytes = kRequestUpkeep + r.url.size() + r.method.size() + r.body.size();
    for (const auto& [name, value] : r.headers) bytes += name.size() + value.size() + 4;
    return bytes;
}

}  // namespace

// One request while the worker has it.
struct Transfer {
    uint64_t id = 0;
    HttpRequest request;
    HttpResponse response;
    std::string host;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HttpClient::State* state = nullptr;
    // Set when the request is submitted, so the reported seconds include the wait for the worker.
    Clock::time_point start;
    size_t received = 0;  // counted against the bytes every request may hold
    // Which limit refused the last bytes: the request's own or the one shared by all requests.
    // libcurl reports both as the same write error, so classify and describe depend on this.
    enum class Cap : uint8_t { None, Own, All } cap = Cap::None;
    // libcurl writes into this buffer while the handle lives, so it has to sit in the same object
    // as the handle.
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        // The handle goes first because it still refers to the header list. It must have left the
        // multi handle by now, which finish, drop and the end of run see to.
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
};

struct HttpClient::State {
    // A request moves from incoming to running, then to done and completions, and its id is in
    // `live` from submit until the answer is taken or the owner cancels. Missing from `live`
    // therefore means that nobody wants the answer any more, and the worker checks this before
    // passing one on. Fields from `mutex` to `nextId` need the mutex; `running` and `done` are
    // touched by the worker alone and need none.
    struct Live {
        uint32_t owner = 0;
        size_t bytes = 0;  // what it is counted at in `held`, until taken back
    };

    std::string caFile;
    std::string caPath;  // the system's folder, kept when a file is added
    // Driven by the worker thread; the other threads call nothing but curl_multi_wakeup on it
    // while the worker runs.
    CURLM* multi = nullptr;

    mutable std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::unordered_map<uint64_t, Live> live;
    std::unordered_map<uint32_t, size_t> perOwner;
    std::vector<uint64_t> cancelled;  // running ids for the worker to abort
    std::vector<HttpCompletion> completions;
    HttpLimits limits;
    std::function<void()> wake;
    // Starts at 1 because submit returns 0 for a refusal.
    uint64_t nextId = 1;
    std::thread thread;
    std::atomic<bool> hasCompletions{false};
    std::atomic<bool> stopping{false};
    // Estimates of the live requests plus the answer bytes received so far. Atomic because charge
    // changes it from libcurl's callbacks without taking the mutex.
    std::atomic<size_t> held{0};
    // A copy of limits.bytes that charge can read without the mutex; setLimits has to change both
    // together.
    std::atomic<size_t> byteCap{HttpLimits{}.bytes};

    // The worker's own.
    std::unordered_map<uint64_t, std::unique_ptr<Transfer>> running;
    std::vector<HttpCompletion> done;

    void forget(uint64_t id) {  // holds mutex
        const auto it = live.find(id);
        // An unknown id is ignored, so an id that was already taken or cancelled does not give its
        // bytes back twice.
        if (it == live.end()) return;
        held -= it->second.bytes;
        const auto share = perOwner.find(it->second.owner);
        // An owner's entry goes when its count reaches zero, so the map holds just the owners with
        // live requests.
        if (share != perOwner.end() && --share->second == 0) perOwner.erase(share);
        live.erase(it);
    }

    void run();
    void begin(std::unique_ptr<Transfer> t);
    void finish(CURL* easy, CURLcode result);
    void drop(uint64_t id);
    void publish();
};

namespace {

// Counts `n` more bytes of an answer against its own cap and the cap of
// every request together; false when either would be passed.
bool charge(Transfer& t, size_t n) {
    // Headers and body count together, and so do the headers of every redirect on the way. With a
    // cap of 1000 and 900 received, 100 more bytes pass and 101 do not.
    if (t.received + n > t.request.maxBytes) {
        t.cap = Transfer::Cap::Own;
        return false;
    }
    // fetch_add returns the value before the addition, hence the second + n. Reserving first and
    // taking back on refusal makes the test include whatever submit adds at the same moment.
    if (t.state->held.fetch_add(n) + n > t.state->byteCap.load()) {
        t.state->held -= n;
        t.cap = Transfer::Cap::All;
        return false;
    }
    t.received += n;
    return true;
}

size_t onBody(char* data, size_t size, size_t count, void* p) {
    auto& t = *static_cast<Transfer*>(p);
    const size_t n = size * count;
    if (!charge(t, n)) return 0;  // libcurl ends the transfer with a write error
    t.response.body.append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* p) {
    auto& t = *static_cast<Transfer*>(p);
    const size_t n = size * count;
    if (!charge(t, n)) return 0;
    // libcurl does not end the line with a zero, so the length has to be given.
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Each response of a redirect chain (and a 100 Continue) starts over:
    // the script sees the headers of the final one.
    if (line.rfind("HTTP/", 0) == 0) {
        // Only the list starts over. The bytes charged for the earlier headers stay counted, since
        // `received` must match what was added to `held`.
        t.response.headers.clear();
        return n;
    }
    const size_t colon = line.find(':');
    // This is the empty line that ends the headers, or a line without a name. It is skipped by
    // returning n, because any other value makes libcurl abort the transfer.
    if (colon == std::string::npos || colon == 0) return n;
    std::string name = lowered(line.substr(0, colon));
    size_t from = colon + 1;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    size_t to = line.size();
    while (to > from && (line[to - 1] == ' ' || line[to - 1] == '\t')) --to;
    std::string value = line.substr(from, to - from);
    // A repeated header is joined in order of arrival: "Vary: a" followed by "Vary: b" becomes one
    // entry "vary" with "a, b". Names were lowered above, so their spelling does not split them.
    for (auto& [have, joined] : t.response.headers) {
        if (have == name) {
            joined += ", " + value;
            return n;
        }
    }
    t.response.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

HttpFailure classify(CURLcode code, const Transfer& t) {
    switch (code) {
    case CURLE_OK: return HttpFailure::None;
    case CURLE_WRITE_ERROR:
        // A write error is what libcurl reports when a callback returns too little, and charge has
        // set `cap` if the reason was a limit.
        return t.cap != Transfer::Cap::None ? HttpFailure::TooLarge : HttpFailure::Other;
    // Here libcurl itself stopped at CURLOPT_MAXFILESIZE_LARGE. No charge failed, so `cap` is
    // still None and describe names the request's own limit.
    case CURLE_FILESIZE_EXCEEDED: return HttpFailure::TooLarge;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::Dns;
    case CURLE_COULDNT_CONNECT: return HttpFailure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return HttpFailure::Tls;
    case CURLE_TOO_MANY_REDIRECTS: return HttpFailure::Redirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The scheme was checked before: this is a reply in HTTP/0.9, or a
        // redirect to a scheme other than http and https.
        return std::strstr(t.error, "HTTP/0.9") ? HttpFailure::HttpVersion : HttpFailure::Redirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR: return HttpFailure::HttpVersion;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return HttpFailure::Network;
    case CURLE_URL_MALFORMAT: return HttpFailure::BadRequest;
    default: break;
    }
    return HttpFailure::Other;
}

std::string describe(HttpFailure failure, CURLcode code, const Transfer& t, size_t byteCap) {
    // The error buffer can stay empty for some failures; the general text for the code stands in
    // then.
    const std::string detail = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(code));
    switch (failure) {
    case HttpFailure::Timeout: return httpText::timeout(t.host, t.request.timeoutSeconds);
    case HttpFailure::Dns: return httpText::dns(t.host);
    case HttpFailure::Connect: return httpText::connect(t.host);
    case HttpFailure::Tls: return httpText::tls(t.host, detail);
    case HttpFailure::TooLarge:
        if (t.cap == Transfer::Cap::All) return httpText::allTooLarge(t.host, byteCap);
        return httpText::tooLarge(t.host, t.request.maxBytes);
    case HttpFailure::HttpVersion: return httpText::httpVersion(t.host, detail);
    case HttpFailure::Redirects:
        // Redirects covers two causes, too many hops and a target that is not allowed, so the
        // libcurl code has to tell them apart.
        if (code == CURLE_TOO_MANY_REDIRECTS) return httpText::tooManyRedirects(t.host, kHttpMaxRedirects);
        return httpText::badRedirect(t.host);
    case HttpFailure::Network: return httpText::network(t.host, detail);
    case HttpFailure::BadRequest: return httpText::badUrl(t.request.url);
    default: break;
    }
    return httpText::other(t.host, detail);
}

// The folder of certificates libcurl trusts by default, so that a CA file
// of the operator's is trusted besides it rather than instead of it.
std::string systemCaPath() {
    std::string path;
    CURL* easy = curl_easy_init();
    if (!easy) return path;
    char* value = nullptr;
    // The string belongs to libcurl, so it is copied before the handle is cleaned up. The path
    // stays empty if this libcurl has no default folder.
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &value) == CURLE_OK && value) path = value;
    curl_easy_cleanup(easy);
    return path;
}

std::once_flag curlReady;

}  // namespace

// Runs on the worker. A request that cannot be started still gets an answer through `done`, so its
// owner hears of it and takeCompletions can release its share.
void HttpClient::State::begin(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    t->easy = e;
    t->state = this;
    if (!e) {
        t->response.failure = HttpFailure::Other;
        t->response.message = httpText::other(t->host, "curl_easy_init");
        done.push_back(HttpCompletion{t->id, t->request.owner, std::move(t->response)});
        return;
    }
    const HttpRequest& r = t->request;
    // Lets finish get from the handle back to its Transfer. This pointer, the error buffer and the
    // callback data stay valid when `t` is moved, since moving the unique_ptr does not move the
    // object.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    // Keeps libcurl from using signals for its timeouts, which is not allowed in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Only the web: no file://, no other protocols, not even by a redirect.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
    // Rounded up because 0 means no time limit to libcurl: 0.0004 seconds must become 1 ms, not 0.
    // The limit covers the whole transfer, redirects included.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(r.timeoutSeconds * 1000.0)));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.maxBytes));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
        if (!caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, caPath.c_str());
    }
    // Both callbacks run inside curl_multi_perform on the worker, without the mutex.
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    static const std::string agent = std::string("VYR-Core/") + buildInfo().version;
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());

    bool hasType = false;
    bool hasExpect = false;
    for (const auto& [name, value] : r.headers) {
        const std::string key = lowered(name);
        hasType = hasType || key == "content-type";
        hasExpect = hasExpect || key == "expect";
        // "Name;" is libcurl's way to send a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // curl_slist_append copies the text, so the local string may go.
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // libcurl would otherwise wait for a "100 Continue" before a large body
    // and label every body as a form; the script says what it sends.
    if (!hasExpect) t->headerList = curl_slist_append(t->headerList, "Expect:");
    // A name with a colon and nothing after it makes libcurl leave the header out, unlike the
    // "Name;" form above, which sends it empty.
    if (!hasType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
    // libcurl keeps the pointer and does not copy the list; the Transfer holds it until the handle
    // is freed.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    // With CURLOPT_NOBODY libcurl does not wait for a body that a HEAD answer never has. A body
    // given with such a request is not sent.
    if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET" && r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // A POST, PUT or PATCH without a body still goes this way, to announce a length of 0. A
        // DELETE without one sets just the method name below, while a GET with a body is sent as a
        // post renamed to GET.
        const bool sendsBody = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
        if (sendsBody) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            // The body is not copied, so it must stay unchanged in the Transfer until the end. The
            // size is given separately because the body may contain zero bytes.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        }
        // POST is libcurl's own, so that a 303 turns it into a GET as it should.
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    const uint64_t id = t->id;
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        t->response.failure = HttpFailure::Other;
        t->response.message = httpText::other(t->host, "curl_multi_add_handle");
        done.push_back(HttpCompletion{t->id, t->request.owner, std::move(t->response)});
        return;
    }
    running.emplace(id, std::move(t));
}

void HttpClient::State::finish(CURL* easy, CURLcode result) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    if (!raw) return;
    // Must happen before `t` is destroyed at the end of this function, since a handle may not be
    // freed while the multi handle holds it. Its information can still be read until then.
    curl_multi_remove_handle(multi, easy);
    const auto it = running.find(raw->id);
    if (it == running.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    HttpResponse& r = t->response;
    r.seconds = std::chrono::duration<double>(Clock::now() - t->start).count();
    r.failure = classify(result, *t);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* finalUrl = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &finalUrl) == CURLE_OK && finalUrl) r.finalUrl = finalUrl;
    // A status such as 404 is no failure here: the exchange worked, and the script gets the status
    // with its body. On a failure the status is left unset.
    if (r.failure == HttpFailure::None) {
        r.status = status;
    } else {
        r.message = describe(r.failure, result, *t, byteCap.load());
        r.body.clear();
        r.headers.clear();
        // The partial answer is thrown away, so its bytes are returned at once. Setting `received`
        // to 0 keeps them from being subtracted or added again below.
        held -= t->received;
        t->received = 0;
    }
    // The answer's bytes stay counted until the main thread takes it.
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto l = live.find(t->id);
        if (l == live.end()) {
            held -= t->received;  // cancelled meanwhile
            return;
        }
        // From here on forget returns these bytes together with the estimate: 16427 for the
        // request and 5000 received give 21427.
        l->second.bytes += t->received;
    }
    done.push_back(HttpCompletion{t->id, t->request.owner, std::move(r)});
}

void HttpClient::State::drop(uint64_t id) {
    const auto it = running.find(id);
    // cancelOwner lists all live ids of an owner, including requests that never started or have
    // already finished, so not finding one is normal.
    if (it == running.end()) return;
    curl_multi_remove_handle(multi, it->second->easy);
    held -= it->second->received;
    running.erase(it);
}

void HttpClient::State::publish() {
    if (done.empty()) return;
    // The hook is copied under the mutex but called after it is released, so it may call back into
    // the client without a deadlock.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (HttpCompletion& c : done) {
            // Answered but cancelled before it got here: nobody wants it.
            if (live.count(c.id) == 0) continue;
            completions.push_back(std::move(c));
        }
        hasCompletions.store(!completions.empty(), std::memory_order_release);
        hook = wake;
    }
    // Drops the moved-out answers and also those skipped as cancelled.
    done.clear();
    if (hook) hook();
}

void HttpClient::State::run() {
    std::vector<std::unique_ptr<Transfer>> starting;
    std::vector<uint64_t> aborting;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Tested before any work is taken, so nothing new starts once the destructor has set
            // the flag.
            if (stopping.load()) break;
            while (!incoming.empty()) {
                starting.push_back(std::move(incoming.front()));
                incoming.pop_front();
            }
            aborting.swap(cancelled);
        }
        // A request cancelled after the lock above was released may sit in `starting`. It is begun
        // now and dropped on the next pass, which the wakeup from cancelOwner brings on quickly.
        for (uint64_t id : aborting) drop(id);
        aborting.clear();
        for (auto& t : starting) begin(std::move(t));
        starting.clear();
        int active = 0;
        curl_multi_perform(multi, &active);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            // The arguments are copied out of the message before the call, because the message is
            // no longer valid once finish removes the handle.
            if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
        }
        publish();
        // Sleeps until a socket or a libcurl timer needs attention, a wakeup comes or kPollMs has
        // passed. A wakeup sent while the worker was busy is remembered and ends the next poll at
        // once.
        curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
    // What is still running is given up without an answer. The handles have to leave the multi
    // handle before clear() frees them.
    for (auto& [id, t] : running) curl_multi_remove_handle(multi, t->easy);
    running.clear();
}

HttpClient::HttpClient(std::string caFile) : state_(std::make_unique<State>()) {
    // Once per process, however many clients exist, and ahead of systemCaPath and curl_multi_init,
    // which need libcurl set up.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    state_->caFile = std::move(caFile);
    if (!state_->caFile.empty()) {
        state_->caPath = systemCaPath();
        // Opened just to see whether it can be read. A failure is logged and the path stays in
        // use.
        if (std::FILE* f = std::fopen(state_->caFile.c_str(), "rb"))
            std::fclose(f);
        else
            logf("%s", httpText::caFileMissing(state_->caFile).c_str());
    }
    // May be null on failure; submit then refuses each request. The worker thread is not started
    // until the first one is accepted.
    state_->multi = curl_multi_init();
}

HttpClient::~HttpClient() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping.store(true);
    }
    // Cuts short a poll that could otherwise hold up the join for as long as kPollMs.
    if (state_->multi) curl_multi_wakeup(state_->multi);
    if (state_->thread.joinable()) state_->thread.join();
    // The worker has ended, so no lock is needed. These requests never reached the multi handle,
    // which can be cleaned up last because run has removed its handles.
    state_->incoming.clear();
    if (state_->multi) curl_multi_cleanup(state_->multi);
}

uint64_t HttpClient::submit(HttpRequest request, HttpResponse& refused) {
    State& s = *state_;
    if (!s.multi) {
        refuse(refused, HttpFailure::Other, httpText::other(hostOf(request.url), "curl_multi_init"));
        return 0;
    }
    // Checking happens before the mutex is taken, and on our own copy, so a badly formed request
    // costs the worker no waiting.
    if (!normalise(request, refused)) return 0;
    auto t = std::make_unique<Transfer>();
    t->host = hostOf(request.url);
    // Host and size are read here because the request is moved away below.
    const size_t bytes = requestBytes(request);
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto share = s.perOwner.find(request.owner);
        const size_t mine = share == s.perOwner.end() ? 0 : share->second;
        // The three limits are tested before anything is recorded, so a refused request leaves no
        // trace in the counts.
        if (mine >= s.limits.perOwner) {
            refuse(refused, HttpFailure::Limit, httpText::ownerBusy(s.limits.perOwner));
            return 0;
        }
        if (s.live.size() >= s.limits.requests) {
            refuse(refused, HttpFailure::Limit, httpText::allBusy(s.limits.requests));
            return 0;
        }
        // When nothing else is live the limit is waived, or a request larger than it could never
        // be sent. The answer still has to fit under byteCap in charge.
        if (!s.live.empty() && s.held.load() + bytes > s.limits.bytes) {
            refuse(refused, HttpFailure::Limit, httpText::bytesBusy(s.limits.bytes));
            return 0;
        }
        id = s.nextId++;
        t->id = id;
        t->start = Clock::now();
        t->request = std::move(request);
        // The entry, the owner's share and the bytes are recorded under the same lock that queues
        // the request, so the worker cannot meet a request without them.
        s.live.emplace(id, State::Live{t->request.owner, bytes});
        ++s.perOwner[t->request.owner];
        s.held += bytes;
        s.incoming.push_back(std::move(t));
        // Under the mutex, so that two callers cannot both start it. The thread stays joinable
        // until the destructor joins it, which is also why it may hold a reference to the state.
        if (!s.thread.joinable()) s.thread = std::thread([&s] { s.run(); });
    }
    curl_multi_wakeup(s.multi);
    return id;
}

size_t HttpClient::cancelOwner(uint32_t owner) {
    State& s = *state_;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Requests the worker has not fetched can be deleted right here. Those it has belong to
        // its thread, so it is handed their ids instead.
        for (auto it = s.incoming.begin(); it != s.incoming.end();) {
            if ((*it)->request.owner == owner)
                it = s.incoming.erase(it);
            else
                ++it;
        }
        // Collected first because forget erases from `live`, which would invalidate the iterator
        // of the loop.
        std::vector<uint64_t> ids;
        for (const auto& [id, l] : s.live) {
            if (l.owner == owner) ids.push_back(id);
        }
        for (uint64_t id : ids) {
            s.forget(id);
            s.cancelled.push_back(id);
        }
        count = ids.size();
        // Answers that are ready but not taken are removed as well. One still in `done` is skipped
        // by publish, as its id is no longer live.
        auto& c = s.completions;
        c.erase(std::remove_if(c.begin(), c.end(), [owner](const HttpCompletion& x) { return x.owner == owner; }),
                c.end());
        s.hasCompletions.store(!c.empty(), std::memory_order_release);
    }
    if (count > 0 && s.multi) curl_multi_wakeup(s.multi);
    return count;
}

void HttpClient::takeCompletions(std::vector<HttpCompletion>& out) {
    State& s = *state_;
    // The cheap test for the usual case of no answers: it can be made often without competing for
    // the mutex.
    if (!s.hasCompletions.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Taken back: the owners' shares and the bytes are free again.
    for (HttpCompletion& c : s.completions) {
        // Frees the owner's place and the bytes. Until this moment an answered request still
        // counts against the limits.
        s.forget(c.id);
        out.push_back(std::move(c));
    }
    s.completions.clear();
    s.hasCompletions.store(false, std::memory_order_release);
}

bool HttpClient::hasCompletions() const { return state_->hasCompletions.load(std::memory_order_acquire); }

void HttpClient::setWakeHook(std::function<void()> hook) {
    // The hook runs on the worker thread. One that publish has already copied may still be called
    // once after it was replaced here.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wake = std::move(hook);
}

void HttpClient::setLimits(const HttpLimits& limits) {
    // submit reads `limits` and charge reads byteCap. Lower limits cancel nothing, but a running
    // request fails when its next bytes would pass the new cap.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->limits = limits;
    state_->byteCap.store(limits.bytes);
}

HttpLimits HttpClient::limits() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->limits;
}

size_t HttpClient::inFlight() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Includes answers that are ready and not yet taken.
    return state_->live.size();
}

size_t HttpClient::inFlightOf(uint32_t owner) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->perOwner.find(owner);
    // No entry means none in flight, since forget removes an owner at zero.
    return it == state_->perOwner.end() ? 0 : it->second;
}

size_t HttpClient::heldBytes() const { return state_->held.load(); }

}  // namespace vyr
