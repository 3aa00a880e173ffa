#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/status_report.h"
#include "util/build_info.h"

namespace vyr::unit {
namespace {

StatusReport sample() {
    StatusReport r;
    r.name = "Сервер \"один\"";
    r.gamemode = "Гонки";
    r.maxPlayers = 32;
    r.tickrate = 20;
    r.uptimeSeconds = 12.5;
    r.resources = {"chat", "spawn"};
    r.players = {{1, "Вася", 42, true}, {3, std::string("Пе\x01тя\"\\"), 0, false}};
    r.stats.datagramsIn = 10;
    r.stats.drop(DropReason::ChatRate, 4);
    r.stats.recordTick(0.0004, false);
    r.stats.recordTick(0.003, true);
    r.stats.recordTick(2.0, true);
    return r;
}

bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(StatusReport, MetricsCarryTheHeadlineSeries) {
    const std::string m = renderMetrics(sample());
    const std::vector<std::string> lines = {
        "# TYPE vyr_players_connected gauge\nvyr_players_connected 2\n",
        "vyr_players{state=\"loading\"} 1\n",
        "vyr_players{state=\"playing\"} 1\n",
        "vyr_player_slots 32\n",
        "# TYPE vyr_tick_duration_seconds histogram\n",
        // Buckets are cumulative and end with +Inf = count.
        "vyr_tick_duration_seconds_bucket{le=\"0.0005\"} 1\n",
        "vyr_tick_duration_seconds_bucket{le=\"0.005\"} 2\n",
        "vyr_tick_duration_seconds_bucket{le=\"1\"} 2\n",
        "vyr_tick_duration_seconds_bucket{le=\"+Inf\"} 3\n",
        "vyr_tick_duration_seconds_count 3\n",
        "vyr_late_ticks_total 2\n",
        "vyr_received_datagrams_total 10\n",
        "vyr_dropped_total{reason=\"chat_rate\"} 4\n",
        "vyr_dropped_total{reason=\"malformed\"} 0\n",
        "vyr_resources_started 2\n",
        "vyr_uptime_seconds 12.5\n",
    };
    for (const std::string& l : lines) EXPECT_TRUE(has(m, l)) << l;
    // Without a watchdog filling them, no per-resource series at all.
    EXPECT_FALSE(has(m, "vyr_resource_cpu_seconds_total"));
    EXPECT_EQ(m.back(), '\n');
}

TEST(StatusReport, PerResourceSeriesAppearWhenFilledWithEscapedNames) {
    StatusReport r = sample();
    r.stats.resourceUsage = {{"chat", 1.25, 4096}, {"we\"ird\\", 0.5, 1}};
    const std::string m = renderMetrics(r);
    EXPECT_TRUE(has(m, "vyr_resource_cpu_seconds_total{resource=\"chat\"} 1.25\n"));
    EXPECT_TRUE(has(m, "vyr_resource_lua_bytes{resource=\"chat\"} 4096\n"));
    EXPECT_TRUE(has(m, "vyr_resource_lua_bytes{resource=\"we\\\"ird\\\\\"} 1\n"));
    // No resource made an HTTP request: no HTTP families.
    EXPECT_FALSE(has(m, "vyr_resource_http_"));

    r.stats.resourceUsage[0].httpRequests = 7;
    r.stats.resourceUsage[0].httpFailures = 2;
    r.stats.resourceUsage[0].httpInFlight = 1;
    r.stats.resourceUsage[0].httpSeconds = 0.75;
    const std::string h = renderMetrics(r);
    for (const char* line : {"vyr_resource_http_requests_total{resource=\"chat\"} 7\n",
                             "vyr_resource_http_failures_total{resource=\"chat\"} 2\n",
                             "vyr_resource_http_in_flight{resource=\"chat\"} 1\n",
                             "vyr_resource_http_seconds_total{resource=\"chat\"} 0.75\n"})
        EXPECT_TRUE(has(h, line)) << line;
    // Only the resources that made any.
    EXPECT_FALSE(has(h, "vyr_resource_http_requests_total{resource=\"we"));
}

TEST(StatusReport, JsonListsPlayersWithTextsMadeSafe) {
    const std::string j = renderStatusJson(sample());
    EXPECT_TRUE(has(j, "\"name\":\"Сервер \\\"один\\\"\"")) << j;
    EXPECT_TRUE(has(j, "\"gamemode\":\"Гонки\""));
    EXPECT_TRUE(has(j, "{\"id\":1,\"name\":\"Вася\",\"ping\":42,\"playing\":true}"));
    // The control byte is gone, the quote and backslash are escaped.
    EXPECT_TRUE(has(j, "{\"id\":3,\"name\":\"Петя\\\"\\\\\",\"ping\":0,\"playing\":false}")) << j;
    EXPECT_TRUE(has(j, "\"playersConnected\":2,\"playersLoading\":1,\"playersPlaying\":1"));
    EXPECT_TRUE(has(j, "\"resources\":[\"chat\",\"spawn\"]"));
    EXPECT_EQ(j.front(), '{');
    EXPECT_EQ(j.back(), '}');
}

TEST(StatusReport, JsonEndsWithTheBuildAfterTheFieldsPanelsAlreadyRead) {
    const std::string j = renderStatusJson(sample());
    const BuildInfo& build = buildInfo();
    const std::string tail = std::string(",\"version\":\"") + build.version + "\",\"commit\":\"" + build.commit +
                             "\",\"compiler\":\"" + build.compiler + "\",\"buildType\":\"" + build.buildType + "\"}";
    ASSERT_GE(j.size(), tail.size());
    EXPECT_EQ(j.substr(j.size() - tail.size()), tail) << j;
    // The fields that were there before keep their order ahead of it.
    EXPECT_LT(j.find("\"name\""), j.find("\"slots\""));
    EXPECT_LT(j.find("\"players\""), j.find("\"resources\""));
    EXPECT_LT(j.find("\"scriptErrors\""), j.find("\"version\""));
}

}  // namespace
}  // namespace vyr::unit
