// A soak of the real server behind a bad network: N players connect through
// an impairment proxy (20 % loss, 5 % duplicates, random delays that reorder,
// both directions), receive the resources, drive, chat and raise net events
// that a resource answers with numbered client events, for a set time.
// Checked: every reliable message arrives exactly once and in order at every
// client, no live client times out, the server's memory stops growing after
// the warm-up, and the log shows no script error.
//
//   vyr-soak [--players N] [--seconds S] [--seed N] [gtest flags]
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "impairment_proxy.h"
#include "support/wait.h"
#include "test_client.h"

namespace vyr::soak {
namespace {

using namespace vyr::testclient;
using vyr::e2e::ServerProcess;

struct Options {
    int players = 50;
    int seconds = 60;
    uint32_t seed = 20240611;
};
Options g_options;

constexpr auto kJoinTimeout = Millis(60000);
constexpr auto kStateInterval = Millis(200);
constexpr auto kPingInterval = Millis(1000);
constexpr auto kChatInterval = Millis(15000);
// How long the clients may take, after they stop sending, for every answer
// still in flight to arrive.
constexpr auto kDrainTimeout = Millis(15000);
// Received messages are checked as they come and then forgotten, so a long
// run does not hold every snapshot in memory.
constexpr size_t kForgetAfter = 512;

// Numbered answers and a numbered broadcast let every client check that the
// reliable channel delivered each message exactly once and in order.
const char* const kServerScript = R"LUA(
local answered = {}
local beat = 0
RegisterNetEvent('soak:ping', function(n)
  local count = (answered[source] or 0) + 1
  answered[source] = count
  TriggerClientEvent('soak:pong', source, count, n)
end)
RegisterNetEvent('soak:car', function(x, y)
  local id = CreateVehicle('adder', x + 0.0, y + 0.0, 0.0, 0.0)
  TriggerClientEvent('soak:car', source, id)
end)
AddEventHandler('playerDropped', function() answered[source] = nil end)
Citizen.CreateThread(function()
  while true do
    Citizen.Wait(500)
    beat = beat + 1
    TriggerClientEvent('soak:beat', -1, beat)
  end
end)
)LUA";

std::string bigClientFile() {
    // Valid Lua, since client scripts are compiled before they are sent: one
    // table rather than hundreds of locals, which Lua caps at 200.
    std::string text = "-- soak payload\nlocal v = {}\n";
    for (int i = 0; text.size() < 6000; ++i) text += "v[" + std::to_string(i) + "] = " + std::to_string(i * 7) + "\n";
    return text;
}

struct Report {
    bool joined = false;
    std::string failure;  // first broken expectation, empty when all held
    bool fileIntact = false;
    uint64_t reliableSent = 0;
    uint64_t unreliableSent = 0;
    uint64_t received = 0;
    // Read by the main thread while the player's thread counts.
    std::atomic<uint64_t> pings{0};
    std::atomic<uint64_t> pongs{0};
    uint64_t beats = 0;
    uint64_t chatsSent = 0;
    uint64_t chatsReceived = 0;
    uint64_t duplicatesDropped = 0;
    uint64_t malformed = 0;
    bool toldToLeave = false;

    void fail(const std::string& what) {
        if (failure.empty()) failure = what;
    }
};

int64_t integerArg(const std::vector<ScriptValue>& args, size_t i) {
    return i < args.size() && args[i].kind == ScriptValue::Kind::Integer ? args[i].integer : -1;
}

class Player {
public:
    Player(int index, uint16_t proxyPort, Report& report)
        : index_(index), proxyPort_(proxyPort), report_(report), client_("127.0.0.1") {
        const float x = static_cast<float>(index % 15) * 300.0f;
        const float y = static_cast<float>(index / 15) * 300.0f;
        state_.position = {x, y, 10.0f};
        state_.health = 200;
    }

    void run(const std::atomic<bool>& sending, const std::atomic<bool>& stop) {
        const std::string name = "Soak" + std::to_string(index_);
        if (!client_.join(proxyPort_, name, 0x50000000u + static_cast<uint32_t>(index_), kJoinTimeout)) {
            report_.fail("did not join within the time limit");
            return;
        }
        report_.joined = true;
        checkFile();
        if (index_ % 2 == 0) send(msg::NetEvent, encodeNetEvent("soak:car", {ScriptValue::floatValue(state_.position.x),
                                                                              ScriptValue::floatValue(state_.position.y)}));

        const auto start = Clock::now();
        // Spread the players' timers so that they do not all speak at once.
        auto nextPing = start + Millis(index_ * 37 % 1000);
        auto nextState = start + Millis(index_ * 13 % 200);
        auto nextChat = start + Millis(2000 + index_ * 101 % 13000);
        while (!stop) {
            client_.pumpFor(Millis(10));
            take();
            const auto now = Clock::now();
            if (!sending) continue;
            if (now >= nextState) {
                nextState += kStateInterval;
                sendState();
            }
            if (now >= nextPing) {
                nextPing += kPingInterval;
                ++report_.pings;
                send(msg::NetEvent, encodeNetEvent("soak:ping", {ScriptValue::integerValue(
                                                                   static_cast<int64_t>(report_.pings.load()))}));
            }
            if (now >= nextChat) {
                nextChat += kChatInterval;
                ++report_.chatsSent;
                send(msg::ChatInput, encodeChatInput("chat " + std::to_string(report_.chatsSent)));
            }
        }
        take();
        report_.duplicatesDropped = client_.droppedReliable;
        report_.malformed = client_.malformedMessages;
        report_.toldToLeave = !client_.disconnects.empty();
    }

    // Every ping was answered, once.
    bool settled() const { return report_.pongs.load() == report_.pings.load(); }

private:
    void send(uint8_t id, const Bytes& payload, bool reliable = true) {
        client_.send(id, payload, reliable);
        ++(reliable ? report_.reliableSent : report_.unreliableSent);
    }

    void sendState() {
        PlayerStateBlock s = state_;
        s.heading = static_cast<float>(report_.unreliableSent % 360);
        if (vehicle_ != 0) {
            s.vehicleId = vehicle_;
            s.seat = -1;
            VehiclePart part;
            part.vehicleId = vehicle_;
            part.state.position = state_.position;
            part.state.rotation = {0, 0, s.heading};
            send(msg::PlayerStateUpdate, encodePlayerStateUpdate(s, part), false);
        } else {
            send(msg::PlayerStateUpdate, encodePlayerStateUpdate(s), false);
        }
    }

    void checkFile() {
        const auto file = client_.find<ResourceFileDataMsg>(
            [](const ResourceFileDataMsg& m) { return m.resource == "soak" && m.path == "big.lua"; });
        report_.fileIntact = file && file->content == bigClientFile();
        if (!report_.fileIntact) report_.fail("the fragmented client file did not arrive intact");
    }

    // Checks the messages that arrived since the last call, then forgets them.
    void take() {
        for (; seen_ < client_.received.size(); ++seen_) {
            const Message& m = client_.received[seen_];
            ++report_.received;
            if (const auto* e = m.as<ClientEventMsg>()) {
                std::vector<ScriptValue> args;
                if (!e->args(args)) {
                    report_.fail("a client event with a broken argument block");
                    continue;
                }
                if (e->name == "soak:pong") {
                    const int64_t count = integerArg(args, 0);
                    const int64_t n = integerArg(args, 1);
                    const auto before = static_cast<int64_t>(report_.pongs.load());
                    if (count != before + 1 || n != count)
                        report_.fail("answer " + std::to_string(count) + " to ping " + std::to_string(n) +
                                     " after " + std::to_string(before) + " answers");
                    ++report_.pongs;
                } else if (e->name == "soak:beat") {
                    const int64_t beat = integerArg(args, 0);
                    if (lastBeat_ != 0 && beat != lastBeat_ + 1)
                        report_.fail("broadcast " + std::to_string(beat) + " after " + std::to_string(lastBeat_));
                    lastBeat_ = beat;
                    ++report_.beats;
                } else if (e->name == "soak:car") {
                    vehicle_ = static_cast<uint16_t>(integerArg(args, 0));
                }
            } else if (const auto* c = m.as<ChatLineMsg>()) {
                // "~b~SoakN~s~: chat K": each sender's lines come in order.
                const auto colon = c->text.find("~s~: chat ");
                if (colon == std::string::npos) continue;
                const std::string sender = c->text.substr(0, colon);
                const long k = std::strtol(c->text.c_str() + colon + 10, nullptr, 10);
                auto [it, first] = chatFrom_.emplace(sender, k);
                if (!first && k != it->second + 1)
                    report_.fail("chat " + std::to_string(k) + " of " + sender + " after " + std::to_string(it->second));
                it->second = k;
                ++report_.chatsReceived;
            }
        }
        if (client_.received.size() > kForgetAfter) {
            client_.received.clear();
            client_.datagrams.clear();
            seen_ = 0;
        }
    }

    int index_;
    uint16_t proxyPort_;
    Report& report_;
    TestClient client_;
    PlayerStateBlock state_;
    uint16_t vehicle_ = 0;
    size_t seen_ = 0;
    int64_t lastBeat_ = 0;
    std::map<std::string, long> chatFrom_;
};

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

TEST(Soak, ReliableTrafficSurvivesAnImpairedNetwork) {
    const int players = g_options.players;
    const auto traffic = std::chrono::seconds(g_options.seconds);
    // Memory is compared from the end of the warm-up on: by then every
    // player is in, every vehicle exists, every player has chatted several
    // times, and the queues and buffers have their working size (with 200
    // players on a busy machine that took about two minutes).
    const auto warmUp = traffic / 4;

    ServerProcess server;
    const std::string config = "name = Soak\nmaxplayers = " + std::to_string(players + 8) +
                               "\nresources = soak\nminute_seconds = 0.25\n";
    ASSERT_TRUE(server.start(config, {{"soak/fxmanifest.lua", "server_script 'server.lua'\nclient_scripts { 'client.lua', 'big.lua' }\n"},
                                      {"soak/server.lua", kServerScript},
                                      {"soak/client.lua", "print('soak client')\n"},
                                      {"soak/big.lua", bigClientFile()}}));
    ImpairmentProxy proxy;
    Impairment impairment;
    impairment.seed = g_options.seed;
    ASSERT_TRUE(proxy.start(server.port(), impairment));

    std::vector<Report> reports(static_cast<size_t>(players));
    std::vector<std::unique_ptr<Player>> clients;
    std::atomic<bool> sending{true};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto began = Clock::now();
    for (int i = 0; i < players; ++i) {
        clients.push_back(std::make_unique<Player>(i, proxy.port(), reports[static_cast<size_t>(i)]));
        threads.emplace_back([&, i] { clients[static_cast<size_t>(i)]->run(sending, stop); });
        // A steady stream of newcomers rather than one burst.
        std::this_thread::sleep_for(Millis(20));
    }

    // RSS every second, with the time since the start.
    std::vector<std::pair<double, long>> rss;
    auto sample = [&] {
        rss.emplace_back(std::chrono::duration<double>(Clock::now() - began).count(), residentKiB(server.pid()));
    };
    const auto trafficEnd = Clock::now() + traffic;
    const auto warmEnd = Clock::now() + warmUp;
    size_t warmIndex = 0;
    while (Clock::now() < trafficEnd && server.running()) {
        sample();
        if (Clock::now() < warmEnd) warmIndex = rss.size();
        std::this_thread::sleep_for(Millis(1000));
    }
    sending = false;
    // The threads' counters are read without a lock: a late read only means
    // one more round of waiting.
    test::waitUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->settled(); });
        },
        kDrainTimeout, Millis(100));
    sample();
    stop = true;
    for (auto& t : threads) t.join();
    proxy.stop();
    ASSERT_TRUE(server.running()) << "the server died";

    Report total;
    int joined = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        const Report& r = reports[i];
        joined += r.joined ? 1 : 0;
        EXPECT_TRUE(r.failure.empty()) << "player " << i << ": " << r.failure;
        EXPECT_EQ(r.pongs.load(), r.pings.load()) << "player " << i << ": answers to its pings";
        EXPECT_FALSE(r.toldToLeave) << "player " << i << " was disconnected";
        EXPECT_EQ(r.malformed, 0u) << "player " << i;
        total.reliableSent += r.reliableSent;
        total.unreliableSent += r.unreliableSent;
        total.received += r.received;
        total.pings += r.pings;
        total.pongs += r.pongs;
        total.beats += r.beats;
        total.chatsSent += r.chatsSent;
        total.chatsReceived += r.chatsReceived;
        total.duplicatesDropped += r.duplicatesDropped;
    }
    EXPECT_EQ(joined, players);

    const std::string log = server.log();
    EXPECT_EQ(log.find("потеря связи"), std::string::npos) << "a live client timed out";
    EXPECT_EQ(log.find("[lua]"), std::string::npos);
    EXPECT_EQ(log.find("ошибка"), std::string::npos);
    EXPECT_EQ(log.find("Ошибка"), std::string::npos);

    // Median of three samples on each side, against allocator noise.
    auto medianAt = [&](size_t i) {
        std::vector<long> v;
        for (size_t k = i; k < i + 3 && k < rss.size(); ++k) v.push_back(rss[k].second);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0L : v[v.size() / 2];
    };
    ASSERT_GE(rss.size(), warmIndex + 4);
    const long warmRss = medianAt(warmIndex);
    const long endRss = medianAt(rss.size() - 3);
    const double growth = warmRss > 0 ? 100.0 * static_cast<double>(endRss - warmRss) / static_cast<double>(warmRss) : 0;
    EXPECT_LT(growth, 5.0) << "RSS grew from " << warmRss << " KiB to " << endRss << " KiB after the warm-up";

    auto direction = [](const char* name, const DirectionCounters& c) {
        const double received = static_cast<double>(std::max<uint64_t>(1, c.received.load()));
        std::printf("soak: %s: %llu datagrams, %llu dropped (%.1f %%), %llu duplicated (%.1f %%), %llu reordered\n",
                    name, static_cast<unsigned long long>(c.received.load()),
                    static_cast<unsigned long long>(c.dropped.load()), 100.0 * static_cast<double>(c.dropped) / received,
                    static_cast<unsigned long long>(c.duplicated.load()),
                    100.0 * static_cast<double>(c.duplicated) / received,
                    static_cast<unsigned long long>(c.reordered.load()));
    };
    std::printf("soak: %d players (%d joined), %lld s of traffic, %zu proxy clients\n", players, joined,
                static_cast<long long>(traffic.count()), proxy.clients());
    direction("to server", proxy.toServer);
    direction("to clients", proxy.toClients);
    std::printf("soak: clients sent %llu reliable and %llu unreliable messages, received %llu messages\n",
                static_cast<unsigned long long>(total.reliableSent), static_cast<unsigned long long>(total.unreliableSent),
                static_cast<unsigned long long>(total.received));
    std::printf("soak: pings %llu, answers %llu, broadcasts %llu, chat lines sent %llu / received %llu, "
                "resent duplicates dropped by clients %llu\n",
                static_cast<unsigned long long>(total.pings), static_cast<unsigned long long>(total.pongs),
                static_cast<unsigned long long>(total.beats), static_cast<unsigned long long>(total.chatsSent),
                static_cast<unsigned long long>(total.chatsReceived),
                static_cast<unsigned long long>(total.duplicatesDropped));
    std::printf("soak: server RSS %ld KiB after warm-up, %ld KiB at the end (%+.2f %%); samples:", warmRss, endRss,
                growth);
    const size_t stride = std::max<size_t>(1, rss.size() / 20);
    for (size_t i = 0; i < rss.size(); i += stride) std::printf(" %.0fs=%ld", rss[i].first, rss[i].second);
    std::printf("\n");
}

}  // namespace
}  // namespace vyr::soak

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--players" && value > 0 && value <= 1000) {
            vyr::soak::g_options.players = static_cast<int>(value);
        } else if (flag == "--seconds" && value > 0) {
            vyr::soak::g_options.seconds = static_cast<int>(value);
        } else if (flag == "--seed") {
            vyr::soak::g_options.seed = static_cast<uint32_t>(value);
        } else {
            std::fprintf(stderr, "usage: %s [--players N] [--seconds S] [--seed N] [gtest flags]\n", argv[0]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
