// Resources that restart by themselves when their files change on disk
// (resource_watch = 1): a save restarts once, after the quiet spell; a
// broken save leaves the running version alone and says what is wrong; the
// players get exactly what a `restart` typed on the console gives them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "scenario.h"
#include "support/file_text.h"

namespace vyr::e2e {
namespace {

const Millis kWait = Millis(5000);

// Every version prints itself at start and answers the console's `ver`.
std::string serverScript(int version) {
    const std::string v = std::to_string(version);
    return "print('версия " + v + " запущена')\n"
           "RegisterCommand('ver', function() print('отвечает версия " + v + "') end)\n";
}

const char* const kManifest = "server_script 'server.lua'\nclient_script 'client/*.lua'\n";

std::map<std::string, std::string> liveResource() {
    return {
        {"live/fxmanifest.lua", kManifest},
        {"live/server.lua", serverScript(1)},
        {"live/client/main.lua", "local hud = 1\n"},
    };
}

// A short quiet spell keeps the tests quick; the burst test sets its own.
std::string watchConfig(int quietMs = 150) {
    return quietConfig("resources = live\nresource_watch = 1\nresource_watch_quiet_ms = " + std::to_string(quietMs) +
                       "\n");
}

class ResourceWatch : public ::testing::Test {
protected:
    void startServer(int quietMs = 150) {
        ASSERT_TRUE(server_.start(watchConfig(quietMs), liveResource()));
        ASSERT_TRUE(server_.waitForLog("версия 1 запущена", kWait));
    }

    void save(const std::string& path, const std::string& text) {
        test::writeAll(test::utf8Path(server_.folder() + "/resources/live/" + path), text);
    }

    std::string current(const std::string& path) {
        return test::readAll(test::utf8Path(server_.folder() + "/resources/live/" + path));
    }

    // Types `ver` and waits for the running version's answer.
    bool answers(int version) {
        const size_t from = server_.log().size();
        if (!server_.typeLine("ver")) return false;
        return server_.waitForLog("отвечает версия " + std::to_string(version), startTimeout(kWait), from);
    }

    ServerProcess server_;
};

// The resource messages a client got from index `from` on, as (id, payload).
std::vector<std::pair<uint8_t, Bytes>> resourceMessages(const TestClient& c, size_t from) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (size_t i = from; i < c.received.size(); ++i) {
        const Message& m = c.received[i];
        if (m.id == msg::ResourceStop || m.id == msg::ResourceFileData || m.id == msg::ResourceStart)
            out.emplace_back(m.id, m.payload);
    }
    return out;
}

bool startedLive(const ResourceStartMsg& m) { return m.resource == "live"; }

TEST_F(ResourceWatch, EditedServerScriptRestartsOnceAsTheConsoleRestartWould) {
    startServer();
    JoinedClients clients(server_);
    TestClient& alice = clients.join("127.0.0.2", "Alice", 1);

    size_t from = alice.received.size();
    const size_t logFrom = server_.log().size();
    save("server.lua", serverScript(2));
    ASSERT_TRUE(server_.waitForLog("версия 2 запущена", startTimeout(kWait), logFrom));
    ASSERT_TRUE(alice.waitForMessage<ResourceStartMsg>(kWait, startedLive, from));
    EXPECT_TRUE(answers(2));
    EXPECT_EQ(server_.countLog("Файлы ресурса live изменились: перезапуск", logFrom), 1u);
    EXPECT_EQ(server_.countLog("Запуск ресурса live", logFrom), 1u);
    const auto watched = resourceMessages(alice, from);

    from = alice.received.size();
    const size_t consoleFrom = server_.log().size();
    ASSERT_TRUE(server_.typeLine("restart live"));
    ASSERT_TRUE(server_.waitForLog("версия 2 запущена", startTimeout(kWait), consoleFrom));
    ASSERT_TRUE(alice.waitForMessage<ResourceStartMsg>(kWait, startedLive, from));
    const auto typed = resourceMessages(alice, from);

    // Stop, every client file, start: the same messages, byte for byte.
    ASSERT_EQ(watched.size(), 3u);
    EXPECT_EQ(watched.front().first, msg::ResourceStop);
    EXPECT_EQ(watched, typed);
    EXPECT_EQ(server_.countLog("[lua]"), 0u);
}

TEST_F(ResourceWatch, BurstOfSavesGivesOneRestartWithTheLastVersion) {
    // Five saves within about 100 ms; the spell is long enough that even a
    // slow machine keeps the gaps between them shorter.
    startServer(600);
    const size_t logFrom = server_.log().size();
    for (int version = 2; version <= 6; ++version) {
        save("server.lua", serverScript(version));
        // The gaps between saves are the scenario, not a wait for anything.
        if (version < 6) std::this_thread::sleep_for(Millis(20));
    }
    ASSERT_TRUE(server_.waitForLog("версия 6 запущена", startTimeout(kWait), logFrom));
    EXPECT_TRUE(answers(6));
    EXPECT_EQ(server_.countLog("Запуск ресурса live", logFrom), 1u);
    EXPECT_EQ(server_.countLog("запущена", logFrom), 1u);
}

// Each broken save in turn: the running version stays and answers, the log
// names the file, the line and the error, and the repaired save after it
// restarts.
TEST_F(ResourceWatch, BrokenSaveKeepsTheRunningVersionAndTheNextGoodSaveRestarts) {
    const struct {
        const char* what;
        const char* path;
        const char* broken;
        const char* logged;  // the message names the file and the line
    } cases[] = {
        {"server script", "server.lua", "print('оборвано'\n",
         "ошибка в серверном скрипте live/server.lua:2:"},
        {"client script", "client/main.lua", "local = 1\n", "ошибка в клиентском скрипте live/client/main.lua:1:"},
        {"manifest", "fxmanifest.lua", "server_script 'server.lua'\nclient_script (\n",
         "ошибка в манифесте fxmanifest.lua:3:"},
        {"listed file gone", "fxmanifest.lua", "server_script 'server.lua'\nserver_script 'нет.lua'\n",
         "нет файла нет.lua"},
    };
    startServer();
    int running = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string good = current(c.path);
        size_t from = server_.log().size();
        save(c.path, c.broken);
        ASSERT_TRUE(server_.waitForLog("Ресурс live не перезапущен", startTimeout(kWait), from));
        ASSERT_TRUE(server_.waitForLog(c.logged, kWait, from)) << server_.log().substr(from);
        EXPECT_TRUE(answers(running));
        EXPECT_EQ(server_.countLog("Запуск ресурса live", from), 0u);

        // The repair, with a new version of the script so the restart shows.
        from = server_.log().size();
        save(c.path, good);
        ++running;
        save("server.lua", serverScript(running));
        ASSERT_TRUE(server_.waitForLog("версия " + std::to_string(running) + " запущена", startTimeout(kWait), from));
        EXPECT_TRUE(answers(running));
    }
}

TEST_F(ResourceWatch, NewClientFileReachesJoinedPlayers) {
    // Under Wine the server sees edits of files in a subfolder but not a file
    // created there; not yet known whether Windows itself behaves so.
    if (emulatedServer()) GTEST_SKIP() << "a file created in a subfolder is not seen under Wine";
    startServer();
    JoinedClients clients(server_);
    TestClient& alice = clients.join("127.0.0.2", "Alice", 1);
    const size_t from = alice.received.size();
    save("client/extra.lua", "local extra = 'новый файл'\n");
    const auto started = alice.waitForMessage<ResourceStartMsg>(startTimeout(kWait), startedLive, from);
    ASSERT_TRUE(started.has_value());
    bool gotExtra = false;
    for (const auto& f : alice.all<ResourceFileDataMsg>(from))
        if (f.resource == "live" && f.path == "client/extra.lua") {
            gotExtra = true;
            EXPECT_EQ(f.content, "local extra = 'новый файл'\n");
        }
    EXPECT_TRUE(gotExtra);
}

}  // namespace
}  // namespace vyr::e2e
