/*
 * Renders one StatusReport twice over: as Prometheus metrics and as a single JSON object. Both
 * renderers append to a local string from top to bottom and change nothing outside it. Numbers go
 * through appendf, which formats into a fixed buffer; texts go through clean and then gain the
 * escapes of their format in labelValue or jsonString. For metrics, family writes the HELP and
 * TYPE lines that must precede a metric's samples, and single and counter add one unlabelled
 * sample to them.
 */
#include "server/status_report.h"

#include <algorithm>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "util/build_info.h"
#include "util/text.h"

namespace vyr {

namespace {

// Texts from configuration and players, made valid UTF-8 without control
// characters, so that neither format can be broken by them.
constexpr size_t kTextLimit = 1024;
// The limit applies before any escaping, so an escaped text can come out longer than it.
std::string clean(const std::string& s) { return utf8Sanitize(s, kTextLimit); }

// Declared apart from its definition because GCC does not accept an attribute after the parameter
// list of a definition. The attribute lets the compiler check the values against the format: 2 is
// the position of the format, 3 that of the first value.
void appendf(std::string& out, const char* format, ...)
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT) && !defined(__clang__)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void appendf(std::string& out, const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, which may exceed the buffer.
    // Then only the 511 bytes that fit are appended: a piece of 600 bytes loses its last 89. A
    // negative result, a formatting error, appends nothing.
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// A label value: backslash, double quote and line feed are escaped.
std::string labelValue(const std::string& s) {
    // Needs no case for a line feed, since clean leaves no control characters. A name such as a"b
    // becomes a\"b.
    std::string out;
    for (char c : clean(s)) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Returns the text with its surrounding quotes. JSON forbids raw control characters inside a
// string; clean has taken them out, so two escapes are enough.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : clean(s)) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Call it once per metric name, before the first sample. The help text is written as given,
// without escaping.
void family(std::string& out, const char* name, const char* type, const char* help) {
    appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void single(std::string& out, const char* name, const char* type, const char* help, double value) {
    family(out, name, type, help);
    // 17 significant digits are enough to read the same double back; whole numbers still print
    // plainly, 64 as 64.
    appendf(out, "%s %.17g\n", name, value);
}

// Kept apart from single because a double holds whole numbers exactly only up to 2^53, while these
// counts are 64-bit.
void counter(std::string& out, const char* name, const char* help, uint64_t value) {
    family(out, name, "counter", help);
    appendf(out, "%s %" PRIu64 "\n", name, value);
}

struct PlayerCounts {
    size_t loading = 0;
    size_t playing = 0;
};
PlayerCounts countPlayers(const StatusReport& r) {
    PlayerCounts c;
    // The conditional picks the field to increment, so each player lands in exactly one count and
    // the two add up to players.size().
    for (const StatusPlayer& p : r.players) (p.joined ? c.playing : c.loading)++;
    return c;
}

}  // namespace

std::string renderMetrics(const StatusReport& r) {
    const ServerStats& st = r.stats;
    const PlayerCounts pc = countPlayers(r);
    std::string out;
    out.reserve(4096);

    single(out, "vyr_players_connected", "gauge", "Players connected (loading or playing).",
           static_cast<double>(r.players.size()));
    family(out, "vyr_players", "gauge", "Players by state.");
    appendf(out, "vyr_players{state=\"loading\"} %zu\n", pc.loading);
    appendf(out, "vyr_players{state=\"playing\"} %zu\n", pc.playing);
    single(out, "vyr_player_slots", "gauge", "Player slots (maxplayers).", r.maxPlayers);
    single(out, "vyr_tick_rate", "gauge", "Configured ticks per second.", r.tickrate);

    family(out, "vyr_tick_duration_seconds", "histogram", "Time one tick takes: scripts, snapshots and sending.");
    // recordTick puts a tick into one bucket only, but Prometheus expects each bucket to include
    // all lower ones. Stored counts of 3, 2, 0 are therefore written as 3, 5, 5. A tick of exactly
    // 0.001 s counts under le="0.001", as recordTick moves on only above a bound.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kTickBucketBounds.size(); ++i) {
        cumulative += st.tickBuckets[i];
        appendf(out, "vyr_tick_duration_seconds_bucket{le=\"%g\"} %" PRIu64 "\n", kTickBucketBounds[i], cumulative);
    }
    // The extra bucket past the last bound. With it the sum equals st.ticks, since recordTick
    // raises both together; the +Inf bucket and the count line have to agree.
    cumulative += st.tickBuckets[kTickBucketBounds.size()];
    appendf(out, "vyr_tick_duration_seconds_bucket{le=\"+Inf\"} %" PRIu64 "\n", cumulative);
    appendf(out, "vyr_tick_duration_seconds_sum %.17g\n", st.tickSecondsSum);
    appendf(out, "vyr_tick_duration_seconds_count %" PRIu64 "\n", st.ticks);
    counter(out, "vyr_late_ticks_total", "Ticks that began more than one tick interval after their slot.",
            st.lateTicks);

    counter(out, "vyr_received_datagrams_total", "UDP datagrams received on the game port.", st.datagramsIn);
    counter(out, "vyr_received_bytes_total", "UDP bytes received on the game port.", st.bytesIn);
    counter(out, "vyr_sent_datagrams_total", "UDP datagrams sent from the game port.", st.datagramsOut);
    counter(out, "vyr_sent_bytes_total", "UDP bytes sent from the game port.", st.bytesOut);
    counter(out, "vyr_reliable_resends_total", "Reliable messages sent again for want of an acknowledgement.",
            st.reliableResends);
    family(out, "vyr_dropped_total", "counter", "Input, sessions and replies thrown away, by reason.");
    // The index is the DropReason value in both arrays, so the names must stay in enum order:
    // drops[0] is printed as malformed.
    for (size_t i = 0; i < kDropReasonNames.size(); ++i)
        appendf(out, "vyr_dropped_total{reason=\"%s\"} %" PRIu64 "\n", kDropReasonNames[i], st.drops[i]);
    counter(out, "vyr_script_errors_total", "Script errors: failed handlers, threads and starts, watchdog aborts.",
            st.scriptErrors);
    single(out, "vyr_lua_memory_bytes", "gauge", "Memory held by the script state.", static_cast<double>(r.luaBytes));

    if (!st.resourceUsage.empty()) {
        family(out, "vyr_resource_cpu_seconds_total", "counter", "Time spent in a resource's scripts.");
        for (const ResourceStats& u : st.resourceUsage)
            appendf(out, "vyr_resource_cpu_seconds_total{resource=\"%s\"} %.17g\n", labelValue(u.name).c_str(),
                    u.cpuSeconds);
        // A second pass over the same resources, because the text format wants all samples of one
        // metric in one group.
        family(out, "vyr_resource_lua_bytes", "gauge", "Lua memory a resource holds.");
        for (const ResourceStats& u : st.resourceUsage)
            appendf(out, "vyr_resource_lua_bytes{resource=\"%s\"} %" PRIu64 "\n", labelValue(u.name).c_str(),
                    u.luaBytes);
        // Only resources that made any request, so a server without HTTP
        // publishes no empty families.
        const bool anyHttp = std::any_of(st.resourceUsage.begin(), st.resourceUsage.end(),
                                         [](const ResourceStats& u) { return u.httpRequests > 0; });
        if (anyHttp) {
            // The value callback returns finished text, so integers and fractional seconds share
            // one loop. Its filter is the same test as anyHttp, which gives every family here at
            // least one sample.
            const auto rows = [&](const char* name, const char* type, const char* help, auto value) {
                family(out, name, type, help);
                for (const ResourceStats& u : st.resourceUsage)
                    if (u.httpRequests > 0)
                        appendf(out, "%s{resource=\"%s\"} %s\n", name, labelValue(u.name).c_str(), value(u).c_str());
            };
            const auto count = [](uint64_t n) { return std::to_string(n); };
            rows("vyr_resource_http_requests_total", "counter",
                 "HTTP requests a resource's scripts made, refused ones included.",
                 [&](const ResourceStats& u) { return count(u.httpRequests); });
            rows("vyr_resource_http_failures_total", "counter",
                 "HTTP requests of a resource that got no answer: refused, timed out, unreachable, cancelled.",
                 [&](const ResourceStats& u) { return count(u.httpFailures); });
            rows("vyr_resource_http_in_flight", "gauge", "HTTP requests of a resource not yet answered.",
                 [&](const ResourceStats& u) { return count(u.httpInFlight); });
            rows("vyr_resource_http_seconds_total", "counter",
                 "Time a resource's HTTP requests took, from the call to the answer.", [](const ResourceStats& u) {
                     // std::to_string would keep only six decimals of a double and turn 0.0000004
                     // into zero.
                     std::string text;
                     appendf(text, "%.17g", u.httpSeconds);
                     return text;
                 });
        }
        // Inside the resourceUsage block too, so the limit appears only together with per-resource
        // figures.
        single(out, "vyr_script_memory_limit_bytes", "gauge",
               "Lua memory each resource may hold (script_memory_mb); 0 when there is no cap.",
               static_cast<double>(r.luaLimitBytes));
    }

    single(out, "vyr_resources_started", "gauge", "Resources running.", static_cast<double>(r.resources.size()));
    single(out, "vyr_uptime_seconds", "gauge", "Seconds since the server started.", r.uptimeSeconds);
    return out;
}

std::string renderStatusJson(const StatusReport& r) {
    const PlayerCounts pc = countPlayers(r);
    std::string out = "{";
    // The first field has no comma; each later one brings its own in front, so fields can be added
    // at the end without touching the others.
    out += "\"name\":" + jsonString(r.name);
    out += ",\"gamemode\":" + jsonString(r.gamemode);
    appendf(out, ",\"slots\":%d,\"tickrate\":%d,\"uptimeSeconds\":%.3f", r.maxPlayers, r.tickrate, r.uptimeSeconds);
    appendf(out, ",\"playersConnected\":%zu,\"playersLoading\":%zu,\"playersPlaying\":%zu", r.players.size(),
            pc.loading, pc.playing);
    out += ",\"players\":[";
    // The comma comes before every element but the first, and an empty list gives "players":[].
    for (size_t i = 0; i < r.players.size(); ++i) {
        const StatusPlayer& p = r.players[i];
        if (i > 0) out += ",";
        appendf(out, "{\"id\":%u,\"name\":", static_cast<unsigned>(p.id));
        // Appended directly, so the buffer size of appendf does not limit the name.
        out += jsonString(p.name);
        appendf(out, ",\"ping\":%d,\"playing\":%s}", p.pingMs, p.joined ? "true" : "false");
    }
    out += "],\"resources\":[";
    for (size_t i = 0; i < r.resources.size(); ++i) {
        if (i > 0) out += ",";
        out += jsonString(r.resources[i]);
    }
    const ServerStats& st = r.stats;
    // The leading bracket closes the resources array.
    appendf(out, "],\"ticks\":%" PRIu64 ",\"lateTicks\":%" PRIu64 ",\"scriptErrors\":%" PRIu64, st.ticks,
            st.lateTicks, st.scriptErrors);
    // Build facts last: panels that read the fields above by position or
    // order keep working.
    const BuildInfo& build = buildInfo();
    out += ",\"version\":" + jsonString(build.version);
    out += ",\"commit\":" + jsonString(build.commit);
    out += ",\"compiler\":" + jsonString(build.compiler);
    out += ",\"buildType\":" + jsonString(build.buildType);
    out += "}";
    return out;
}

}  // namespace vyr
