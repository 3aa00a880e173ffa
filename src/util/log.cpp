#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "util/files.h"
#include "util/log_rotation.h"
#include "util/platform.h"
#include "util/text.h"

namespace vyr {

std::mutex g_logMutex;
std::FILE* g_logFile = nullptr;
bool g_logStdout = true;
// g_logFile for the crash report, readable without the mutex.
std::atomic<std::FILE*> g_logFileForCrash{nullptr};
// Rotation (logSetRotation): the open file's path and the bytes written to
// it; guarded by g_logMutex.
std::string g_logPath;
uint64_t g_logMaxBytes = 0;
int g_logKeep = 5;
uint64_t g_logBytes = 0;

void appendToCaptures(const char* message);

namespace {
thread_local LogCapture* t_capture = nullptr;

// Per-source budget of log lines (a leaky bucket per IPv4 address), so that
// one client cannot fill the disk or bury everybody else's lines. Guarded by
// g_logMutex.
struct SourceBudget {
    double tokens = 0.0;
    double last = 0.0;
    unsigned long long dropped = 0;
};
double g_sourceRate = 20.0;
double g_sourceBurst = 50.0;
std::map<uint32_t, SourceBudget> g_sources;
// Sources tracked at once; past this, new sources share one budget (key 0),
// so a spoofed spread of addresses cannot grow the table.
constexpr size_t kMaxSources = 4096;
// The same budgets for named origins (logLimited), and the name that those
// past kMaxSources share.
std::map<std::string, SourceBudget, std::less<>> g_origins;
const char* const kOtherOrigins = "прочие источники";
// A message is cut to this many bytes, as logf's buffer cuts it.
constexpr size_t kMaxMessage = 2047;

// The source that lines logged on this thread are blamed on (LogSourceScope).
thread_local bool t_hasSource = false;
thread_local uint32_t t_source = 0;
thread_local double t_sourceNow = 0.0;

std::string dottedKey(uint32_t ip) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return text;
}

std::string summaryText(uint32_t source, unsigned long long dropped) {
    // The count comes last, so the words need no plural forms.
    return "… с адреса " + dottedKey(source) + " пропущено строк (слишком часто): " + std::to_string(dropped);
}

std::string originSummaryText(const std::string& origin, unsigned long long dropped) {
    return "… " + origin + ": пропущено сообщений (слишком часто): " + std::to_string(dropped);
}

std::string stampNow() {
    std::string stamp = "0000-00-00 00:00:00";
    std::tm local{};
    if (localTime(std::time(nullptr), local)) {
        char text[64];
        if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) > 0) stamp = text;
    }
    return stamp;
}

// Before a line of `lineBytes` that would take the file past the limit:
// the file becomes <path>.1 (older ones move up, the oldest beyond
// log_keep goes) and a new one is opened. A line is never split, and a file
// holds at least one line. Holds g_logMutex.
void rotateIfFull(size_t lineBytes) {
    if (g_logMaxBytes == 0 || g_logPath.empty() || g_logBytes == 0 || g_logBytes + lineBytes <= g_logMaxBytes)
        return;
    // The crash report writes to whichever file is published; none while
    // the files move.
    g_logFileForCrash.store(nullptr);
    std::fclose(g_logFile);
    shiftLogFiles(g_logPath, g_logKeep);
    g_logFile = fileOpen(g_logPath, "w");
    g_logFileForCrash.store(g_logFile);
    g_logBytes = 0;
}

// One line to both outputs; the caller holds g_logMutex.
void writeLine(const std::string& stamp, const std::string& text) {
    const char* timeOfDay = stamp.size() > 11 ? stamp.c_str() + 11 : stamp.c_str();
    if (g_logStdout) {
        std::fprintf(stdout, "[%s] %s\n", timeOfDay, text.c_str());
        std::fflush(stdout);
    }
    if (g_logFile) {
        rotateIfFull(stamp.size() + text.size() + 4);
        if (!g_logFile) return;
        const int written = std::fprintf(g_logFile, "[%s] %s\n", stamp.c_str(), text.c_str());
        std::fflush(g_logFile);
        if (written > 0) g_logBytes += static_cast<uint64_t>(written);
    }
}

// Takes one line's worth of `b` at `now`; false, and counted as dropped,
// when none is left. Holds g_logMutex.
bool spend(SourceBudget& b, double now) {
    const double elapsed = now - b.last;
    if (elapsed > 0) b.tokens = std::min(g_sourceBurst, b.tokens + elapsed * g_sourceRate);
    b.last = now;
    if (b.tokens < 1.0) {
        ++b.dropped;
        return false;
    }
    b.tokens -= 1.0;
    return true;
}

// Whether the current source may log one more line now; writes the summary
// of what it lost first when its budget has come back. Holds g_logMutex.
bool sourceAllows(const std::string& stamp) {
    if (!t_hasSource || g_sourceRate <= 0.0) return true;
    uint32_t key = t_source;
    auto it = g_sources.find(key);
    if (it == g_sources.end()) {
        if (g_sources.size() >= kMaxSources) key = 0;
        it = g_sources.try_emplace(key).first;
        if (it->second.last == 0.0) it->second = SourceBudget{g_sourceBurst, t_sourceNow, 0};
    }
    SourceBudget& b = it->second;
    if (!spend(b, t_sourceNow)) return false;
    if (b.dropped > 0) {
        writeLine(stamp, summaryText(key, b.dropped));
        b.dropped = 0;
    }
    return true;
}

// The same for a named origin. Holds g_logMutex.
bool originAllows(const std::string& stamp, const std::string& origin, double now) {
    if (g_sourceRate <= 0.0) return true;
    auto it = g_origins.find(origin);
    if (it == g_origins.end()) {
        const std::string key = g_origins.size() >= kMaxSources ? kOtherOrigins : origin;
        it = g_origins.try_emplace(key, SourceBudget{g_sourceBurst, now, 0}).first;
    }
    SourceBudget& b = it->second;
    if (!spend(b, now)) return false;
    if (b.dropped > 0) {
        writeLine(stamp, originSummaryText(it->first, b.dropped));
        b.dropped = 0;
    }
    return true;
}

// A message as the stamped lines it becomes: a line feed starts a new line,
// and whatever a client slipped in (CR, escape sequences, C1 controls, line
// separators, broken UTF-8) is taken out, so no one can forge a line or
// drive the operator's terminal through the log.
std::vector<std::string> cleanLines(std::string_view rest) {
    std::vector<std::string> parts;
    for (;;) {
        const size_t feed = rest.find('\n');
        parts.push_back(logSafe(std::string(rest.substr(0, feed))));
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
        if (rest.empty()) break;
    }
    return parts;
}

// A captured answer gets the same clean lines as the log.
void capture(const std::vector<std::string>& parts) {
    if (t_capture == nullptr) return;
    std::string captured;
    for (const std::string& part : parts) {
        if (!captured.empty()) captured += '\n';
        captured += part;
    }
    appendToCaptures(captured.c_str());
}

// Writes what each budget of `table` lost since its last summary, and
// forgets the budgets that have filled up again: they are as good as new.
// Holds g_logMutex.
template <class Table, class Summary>
void flushBudgets(Table& table, const std::string& stamp, double now, Summary summary) {
    for (auto it = table.begin(); it != table.end();) {
        SourceBudget& b = it->second;
        if (b.dropped > 0) {
            writeLine(stamp, summary(it->first, b.dropped));
            b.dropped = 0;
        }
        if (b.tokens + (now - b.last) * g_sourceRate >= g_sourceBurst) it = table.erase(it);
        else ++it;
    }
}

}  // namespace

LogCapture::LogCapture(std::string& into) : into_(into), outer_(t_capture) { t_capture = this; }

LogCapture::~LogCapture() { t_capture = outer_; }

void appendToCaptures(const char* message) {
    for (LogCapture* c = t_capture; c != nullptr; c = c->outer_) {
        c->into_ += message;
        c->into_ += '\n';
    }
}

LogSourceScope::LogSourceScope(uint32_t ipv4, double now)
    : hadSource_(t_hasSource), source_(t_source), now_(t_sourceNow) {
    t_hasSource = true;
    t_source = ipv4;
    t_sourceNow = now;
}

LogSourceScope::~LogSourceScope() {
    t_hasSource = hadSource_;
    t_source = source_;
    t_sourceNow = now_;
}

void logSetSourceLimit(double linesPerSecond, double burst) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_sourceRate = linesPerSecond;
    g_sourceBurst = burst < 1.0 ? 1.0 : burst;
    g_sources.clear();
    g_origins.clear();
}

void logFlushSources(double now) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    const std::string stamp = stampNow();
    flushBudgets(g_sources, stamp, now, summaryText);
    flushBudgets(g_origins, stamp, now, originSummaryText);
}

bool logSourcesPending() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return !g_sources.empty() || !g_origins.empty();
}

void logLimited(const std::string& origin, double now, const std::string& message) {
    const std::vector<std::string> parts =
        cleanLines(std::string_view(message).substr(0, std::min(message.size(), kMaxMessage)));
    const std::string stamp = stampNow();
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (!originAllows(stamp, origin, now) || !sourceAllows(stamp)) return;
    // Captured only when written: a captured answer is no way around the budget.
    capture(parts);
    for (const std::string& part : parts) writeLine(stamp, part);
}

bool keepPreviousLog(const std::string& path) {
    // The whole chain moves up, so .1 stays the previous run's and the
    // files rotated during it follow; how many stay is known only once the
    // configuration is read (logSetRotation prunes the rest).
    return shiftLogFiles(path, kMaxLogKeep);
}

void logSetRotation(uint64_t maxBytes, int keep) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logMaxBytes = maxBytes;
    g_logKeep = keep < 1 ? 1 : keep > kMaxLogKeep ? kMaxLogKeep : keep;
    pruneLogFiles(g_logPath, g_logKeep);
}

void logOpen(const std::string& path, bool toStdout) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFile) {
        g_logFileForCrash.store(nullptr);
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
    // Text mode on purpose: the operator reads this file with the platform's
    // own tools, so lines end the platform's way.
    if (!path.empty()) g_logFile = fileOpen(path, "w");
    g_logFileForCrash.store(g_logFile);
    g_logPath = g_logFile ? path : std::string();
    g_logBytes = 0;
    g_logStdout = toStdout;
}

std::FILE* logFileForCrash() { return g_logFileForCrash.load(); }

void logf(const char* format, ...) {
    char message[2048];
    va_list ap;
    va_start(ap, format);
    int written = std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    // An encoding error leaves the buffer unspecified; log an empty line
    // rather than stray bytes.
    if (written < 0) message[0] = '\0';

    // Every line of the file begins with our own time stamp.
    const std::vector<std::string> parts = cleanLines(message);
    const std::string stamp = stampNow();
    capture(parts);

    // One lock for both outputs keeps whole lines and the same order in each.
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (!sourceAllows(stamp)) return;
    for (const std::string& part : parts) writeLine(stamp, part);
}

double nowSeconds() {
    // A function-local static is initialised exactly once even when several
    // threads make the first call together.
    static const auto origin = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - origin;
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           1e9;
}

void sleepMs(int ms) {
    if (ms <= 0) return;
    // Sleeping towards a deadline resumes a sleep that a signal cut short for
    // exactly the time that remains.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(deadline - now);
    }
}

}  // namespace vyr
