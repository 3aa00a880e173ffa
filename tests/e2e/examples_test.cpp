// The example server folder shipped in examples/: its server.cfg and every
// resource under examples/resources, run by the real binary and exercised by
// test clients the way players would use them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "scenario.h"
#include "test_client.h"

namespace vyr::e2e {
namespace {

namespace fs = std::filesystem;

// The upper bound for a wait, not a pause: a wait ends as soon as its message or log line turns
// up, so a larger value would slow down failing tests only.
constexpr auto kWait = Millis(3000);

// Reads in binary mode so that the text equals the file byte for byte, which the comparisons with
// received client files need. A file that cannot be opened yields an empty string rather than an
// error, so an empty result means either an absent or an empty file.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The model hash the server gives a model name (case-insensitive
// one-at-a-time hash), so a test can recognise the vehicle it asked for.
uint32_t modelHash(const std::string& name) {
    // Unsigned arithmetic wraps at 32 bits, and the hash relies on that. For "a" the loop turns 97
    // into 99425 and then 98928; the closing steps give 890352, 0xD9442 and, after the last sum
    // has wrapped, 0xCA2E9442.
    uint32_t h = 0;
    for (unsigned char c : name) {
        // Folds ASCII capitals only, so "Sultan" and "sultan" give one hash ('S' 0x53 becomes
        // 0x73). The unsigned loop variable keeps bytes of 0x80 and above from being added as
        // negative numbers.
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 0x20);
        h += c;
        h += h << 10;
        h ^= h >> 6;
    }
    // The closing mix runs once, after the last character. An empty name skips the loop and comes
    // out as 0.
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// Compares axis by axis, so the accepted region is a box and not a sphere. A difference equal to
// the tolerance still passes, and a NaN coordinate fails because its comparison is false.
bool near(const Vec3& a, const Vec3& b, float tolerance = 0.01f) {
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance &&
           std::fabs(a.z - b.z) <= tolerance;
}

// examples/ as the harness wants it: the configuration text and the files
// below resources/ keyed by their path there.
struct ExampleFolder {
    std::string config;
    // Keys use forward slashes and start with the resource's folder, as in "hud/client/main.lua";
    // the HUD test looks files up by exactly this form.
    std::map<std::string, std::string> files;
    std::vector<std::string> resources;  // every folder with a manifest
};

// Walks the tree twice: once in depth for the file contents, once over the top level for the
// resource names. An unreadable resources folder gives empty lists instead of an exception, which
// SetUp then catches by counting the resources.
ExampleFolder readExamples() {
    ExampleFolder out;
    const fs::path root = fs::path(VYR_SOURCE_DIR) / "examples";
    out.config = readText(root / "server.cfg");
    const fs::path resources = root / "resources";
    std::error_code ec;
    // The error_code forms keep a failing directory read from throwing. An error ends the walk,
    // leaving the files collected up to then.
    for (auto it = fs::recursive_directory_iterator(resources, ec); !ec && it != fs::end(it); it.increment(ec)) {
        // data/ folders hold what resources saved during a local run; a test
        // starts from the state a fresh install has.
        if (it->is_directory() && it->path().filename() == "data") {
            // Skipping the entry alone would not be enough: the next increment would still descend
            // into the folder unless recursion is switched off for it here.
            it.disable_recursion_pending();
            continue;
        }
        // Directories are dropped here as entries, but the iterator still goes into them, so
        // nested files are collected.
        if (!it->is_regular_file() || it->path().extension() == ".tmp") continue;
        // generic_string gives "hud/shared/config.lua" on Windows too, where the native form would
        // have backslashes and miss the lookups by key.
        out.files[fs::relative(it->path(), resources).generic_string()] = readText(it->path());
    }
    // Looks at direct children only. A folder without a manifest is left out of the resource list,
    // although its files have already been collected above.
    for (const auto& entry : fs::directory_iterator(resources, ec))
        if (fs::exists(entry.path() / "fxmanifest.lua")) out.resources.push_back(entry.path().filename().string());
    return out;
}

// The check is non-fatal because the function returns a value, so after a malformed block the
// caller goes on with whatever was decoded. Callers therefore assert the size before they index
// the result.
std::vector<ScriptValue> argsOf(const ClientEventMsg& event) {
    std::vector<ScriptValue> values;
    EXPECT_TRUE(event.args(values)) << "malformed argument block of " << event.name;
    return values;
}

// GoogleTest builds a new fixture for each test, so a test starts a server of its own and must
// create the players, cars and scores it needs. The checks in SetUp and TearDown frame the test
// body.
class Examples : public ::testing::Test {
protected:
    void SetUp() override {
        examples = readExamples();
        // Catches a wrong source path or a failed directory read before the server starts. A fatal
        // failure here skips the test body, but TearDown still runs.
        ASSERT_GE(examples.resources.size(), 5u) << "examples/resources is missing resources";
        ASSERT_TRUE(server.start(examples.config, examples.files));
    }

    void TearDown() override {
        // Script failures land in the log and nowhere else: a run of the
        // examples must not produce any.
        EXPECT_EQ(server.countLog("[lua]"), 0u) << "a script host report";
        EXPECT_EQ(server.countLog("ошибка"), 0u) << "a script error report";
    }

    // Sends a chat line (or command) and waits until the server has handled it.
    void say(TestClient& c, const std::string& text, uint32_t barrierId) {
        c.send(msg::ChatInput, encodeChatInput(text));
        // Reliable messages are handled when they arrive; an info query from
        // the same socket is answered only after everything sent before it.
        barrier(c, barrierId);
    }

    // Asks for a car by chat and returns its id, or 0 when no matching message came in time, so
    // callers must check for 0. The search starts at index `from` of the received messages; pass a
    // mark when an earlier car of the same model could match.
    uint16_t createCar(TestClient& c, const std::string& model, size_t from = 0) {
        c.send(msg::ChatInput, encodeChatInput("/car " + model));
        // Matches on the model hash because the client may already hold messages about other cars.
        // With "adder" received first, a later request for "Sultan" passes over it.
        auto info = c.waitForMessage<VehicleInfoMsg>(
            kWait, [&](const VehicleInfoMsg& v) { return v.model == modelHash(model); }, from);
        return info ? info->vehicleId : 0;
    }

    // Kept after the start so that tests can compare what a client receives with the text that was
    // given to the server.
    ExampleFolder examples;
    ServerProcess server;
};

TEST_F(Examples, EveryResourceStartsFromTheShippedConfiguration) {
    // The opening bracket ends the name, so a resource whose name merely begins with this one is
    // not counted. Exactly one line also rules out a second start.
    for (const std::string& name : examples.resources)
        EXPECT_EQ(server.countLog("Запуск ресурса " + name + " ("), 1u) << "resource " << name;
    ASSERT_TRUE(server.typeLine("resources"));
    ASSERT_TRUE(server.waitForLog("Запущены: ", kWait));
    const std::string log = server.log();
    // The wait above has already seen this marker, so find cannot return npos here, which would
    // make substr throw.
    const std::string listed = log.substr(log.find("Запущены: "));
    for (const std::string& name : examples.resources)
        EXPECT_NE(listed.find(" " + name + " "), std::string::npos) << name << " is not running";
    EXPECT_EQ(server.countLog("listed=0: сервера нет в общем списке"), 1u);
    // The shipped file is what operators start from: it must start quietly,
    // its resources' own keys (chat_blocked_words) included.
    EXPECT_EQ(server.countLog("Настройк"), 0u) << server.log();
}

// Runs outside the fixture because it needs a configuration of its own. Its three keys cover the
// cases: `resources` is read by the server, `reader_key` by a script through GetConvar, and
// `nobody_reads` by neither.
TEST(ExampleSettings, KeyNoStartedResourceReadsIsStillReported) {
    ServerProcess server;
    ASSERT_TRUE(server.start("resources = reader\nreader_key = 1\nnobody_reads = 2\n",
                             {{"reader/fxmanifest.lua", "server_script 'server.lua'\n"},
                              {"reader/server.lua", "print('прочитано ' .. GetConvar('reader_key', ''))\n"}}));
    EXPECT_EQ(server.countLog("прочитано 1"), 1u);
    EXPECT_EQ(server.countLog("не прочитали ни сервер, ни скрипты запущенных ресурсов (GetConvar): nobody_reads"),
              1u)
        << server.log();
    // The script prints the value and not the key, so its own output cannot put this name into the
    // log. A match could come only from a report about the key.
    EXPECT_EQ(server.countLog("reader_key"), 0u) << server.log();
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Examples, JoiningPlayersAreSpreadOverTheSpawnPoints) {
    TestClient first("127.0.0.2");
    TestClient second("127.0.0.3");
    ASSERT_TRUE(first.join(server.port(), "Первый", 1));
    auto moved = first.waitForMessage<SetPositionMsg>(kWait);
    ASSERT_TRUE(moved) << "the spawn resource moves a joining player";
    // Exact coordinates can be expected because this is the first player on a fresh server and so
    // gets the first spawn point.
    EXPECT_TRUE(near(moved->position, {-1037.5f, -2737.6f, 20.2f}));
    EXPECT_FLOAT_EQ(moved->heading, 330.0f);
    EXPECT_TRUE(waitChat(first, "~g~Добро пожаловать, Первый!~s~ Команды: /me, /car, /score"));

    // The second player joins only after the first has been moved. Joining both at once would
    // leave open who gets which point.
    ASSERT_TRUE(second.join(server.port(), "Второй", 2));
    moved = second.waitForMessage<SetPositionMsg>(kWait);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(near(moved->position, {215.8f, -810.1f, 30.7f})) << "the next player gets the next point";
    EXPECT_FLOAT_EQ(moved->heading, 160.0f);
    EXPECT_EQ(first.count<SetPositionMsg>(), 1u) << "only the joining player is moved";
}

TEST_F(Examples, MeCommandTellsEveryoneAndBlockedWordsStayUnsent) {
    TestClient alice("127.0.0.2");
    TestClient bob("127.0.0.3");
    ASSERT_TRUE(alice.join(server.port(), "Alice", 1));
    ASSERT_TRUE(bob.join(server.port(), "Bob", 2));

    alice.send(msg::ChatInput, encodeChatInput("/me машет рукой"));
    EXPECT_TRUE(waitChat(alice, "~p~* Alice~s~ машет рукой"));
    EXPECT_TRUE(waitChat(bob, "~p~* Alice~s~ машет рукой"));

    alice.send(msg::ChatInput, encodeChatInput("/me"));
    EXPECT_TRUE(waitChat(alice, "~y~Использование: /me <действие>"));

    // Taken before the blocked line is sent, so that the searches below cover everything Bob
    // receives from then on.
    const size_t mark = bob.received.size();
    alice.send(msg::ChatInput, encodeChatInput("buy SPAM here"));
    EXPECT_TRUE(waitChat(alice, "~r~Сообщение не отправлено: запрещённое слово"));
    alice.send(msg::ChatInput, encodeChatInput("привет всем"));
    // Chat lines share one ordered channel: once the later line is in, the
    // blocked one would have been too.
    ASSERT_TRUE(waitChat(bob, "~b~Alice~s~: привет всем", mark));
    EXPECT_EQ(bob.count<ChatLineMsg>([](const ChatLineMsg& m) { return m.text.find("SPAM") != std::string::npos; },
                                     mark),
              0u);
    // Bob already has the line sent after the blocked one, so the server is done with both, and a
    // log entry for the first would be there by now.
    EXPECT_EQ(server.countLog("buy SPAM here"), 0u) << "a cancelled chat line is not logged";
}

TEST_F(Examples, CarAppearsInFrontOfThePlayerAndReplacesTheLastOne) {
    TestClient alice("127.0.0.2");
    ASSERT_TRUE(alice.join(server.port(), "Alice", 1));
    PlayerStateBlock state = stateAt(100.0f, 200.0f, 30.0f);
    state.heading = 90.0f;  // facing -x
    // The state must reach the server before the command, because the car is placed from it.
    // Facing -x from x = 100, 4 units ahead is x = 96; y and z stay 200 and 30, and the heading of
    // 90 becomes the car's rotation about z.
    alice.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(state));

    const uint16_t first = createCar(alice, "adder");
    ASSERT_NE(first, 0) << "no VehicleInfo for /car adder";
    // A plain lookup is enough: createCar took this id from a message the client has already
    // received.
    auto info = alice.find<VehicleInfoMsg>([&](const VehicleInfoMsg& v) { return v.vehicleId == first; });
    EXPECT_TRUE(near(info->position, {96.0f, 200.0f, 30.0f}, 0.05f)) << "4 m ahead of the player";
    EXPECT_FLOAT_EQ(info->rotation.z, 90.0f);
    EXPECT_TRUE(waitChat(alice, "~g~Машина adder готова (id " + std::to_string(first) + ")"));

    // The capital letter also checks that the server folds case: the car is recognised by the same
    // hash that "sultan" would give.
    const uint16_t second = createCar(alice, "Sultan");
    ASSERT_NE(second, 0);
    // The ids must differ, or the removal awaited next could not be told apart from a removal of
    // the new car.
    EXPECT_NE(second, first);
    EXPECT_TRUE(alice.waitForMessage<VehicleRemovedMsg>(
        kWait, [&](const VehicleRemovedMsg& m) { return m.vehicleId == first; }))
        << "a player's previous /car vehicle goes away";

    alice.send(msg::ChatInput, encodeChatInput("/car"));
    EXPECT_TRUE(waitChat(alice, "~y~Использование: /car <модель>"));
}

TEST_F(Examples, DvNeedsAdminRightsWhichTheConsoleGrants) {
    TestClient alice("127.0.0.2");
    ASSERT_TRUE(alice.join(server.port(), "Alice", 1));
    // Gives /dv a place to measure from, since it picks the vehicle nearest to the player.
    alice.send(msg::PlayerStateUpdate, encodePlayerStateUpdate(stateAt(10.0f, 10.0f, 5.0f)));
    const uint16_t car = createCar(alice, "adder");
    ASSERT_NE(car, 0);

    alice.send(msg::ChatInput, encodeChatInput("/dv"));
    // The refusal comes as a client event and not as a chat line, so waitChat, used for the other
    // replies here, is not used for it.
    auto denied = alice.waitForMessage<ClientEventMsg>(
        kWait, [](const ClientEventMsg& e) { return e.name == "chat:addMessage"; });
    ASSERT_TRUE(denied) << "no refusal for /dv";
    const auto args = argsOf(*denied);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], ScriptValue::string("~r~Нет доступа к команде /dv"));
    // The refusal alone does not show that no removal follows it. The barrier waits until the
    // server has answered a later query, so a removal caused by the command would have arrived
    // before the count.
    barrier(alice, 77);
    EXPECT_EQ(alice.count<VehicleRemovedMsg>(), 0u) << "a refused /dv deletes nothing";

    // Limits the log search to text written after this point. The console command takes the
    // player's id and not the name, so the id is read from the client.
    const size_t logMark = server.log().size();
    ASSERT_TRUE(server.typeLine("setadmin " + std::to_string(alice.playerId())));
    ASSERT_TRUE(server.waitForLog("Игрок Alice (id " + std::to_string(alice.playerId()) + ") теперь администратор",
                                  kWait, logMark));
    EXPECT_TRUE(waitChat(alice, "~g~Вам выданы права администратора"));

    // Same player, place and car as in the refused attempt; the rights are the one thing that
    // changed, so they decide the outcome.
    alice.send(msg::ChatInput, encodeChatInput("/dv"));
    EXPECT_TRUE(alice.waitForMessage<VehicleRemovedMsg>(
        kWait, [&](const VehicleRemovedMsg& m) { return m.vehicleId == car; }))
        << "an admin's /dv deletes the nearest vehicle";
    EXPECT_TRUE(waitChat(alice, "~g~Машина " + std::to_string(car) + " удалена"));
}

// The server keeps vehicles across a restart (unit-tested with the resource
// rules); the example resource takes its /car vehicles along itself, because
// its table of who made which car does not survive the restart.
TEST_F(Examples, RestartOfVehiclesTakesItsCarsAlongAndCarStillWorksAfterwards) {
    TestClient alice("127.0.0.2");
    ASSERT_TRUE(alice.join(server.port(), "Alice", 1));
    const uint16_t car = createCar(alice, "adder");
    ASSERT_NE(car, 0);

    ASSERT_TRUE(server.typeLine("restart vehicles"));
    ASSERT_TRUE(alice.waitForMessage<VehicleRemovedMsg>(
        kWait, [&](const VehicleRemovedMsg& m) { return m.vehicleId == car; }))
        << "the restarted resource leaves no car of its own behind";
    ASSERT_TRUE(alice.waitForMessage<ResourceStopMsg>(
        kWait, [](const ResourceStopMsg& m) { return m.resource == "vehicles"; }));
    // The chat round trip begins after the stop message has arrived. The start count below is then
    // two: the first start with the server and the one from the restart.
    say(alice, "после перезапуска", 78);
    ASSERT_TRUE(waitChat(alice, "~b~Alice~s~: после перезапуска"));
    EXPECT_EQ(server.countLog("Запуск ресурса vehicles ("), 2u);

    // Searching from this mark keeps messages from before the restart out, so the car found must
    // have been made by the restarted resource.
    const size_t mark = alice.received.size();
    const uint16_t again = createCar(alice, "sultan", mark);
    ASSERT_NE(again, 0) << "/car works after the restart";
    // Counts over the whole session. A second removal would mean that the restarted resource had
    // also tried to replace the car of its previous run.
    EXPECT_EQ(alice.count<VehicleRemovedMsg>(), 1u) << "only the car made before the restart went";

    // A plain stop has to clean up as well. The restart above covers the case where the resource
    // comes back, this one the case where it stays away.
    ASSERT_TRUE(server.typeLine("stop vehicles"));
    EXPECT_TRUE(alice.waitForMessage<VehicleRemovedMsg>(
        kWait, [&](const VehicleRemovedMsg& m) { return m.vehicleId == again; }));
    EXPECT_TRUE(server.waitForLog("Ресурс vehicles остановлен", kWait));
}

TEST_F(Examples, ScoresAreSavedAndReloadedAcrossARestart) {
    TestClient alice("127.0.0.2");
    TestClient bob("127.0.0.3");
    ASSERT_TRUE(alice.join(server.port(), "Alice", 1));
    ASSERT_TRUE(bob.join(server.port(), "Bob", 2));
    // Bob reports that Alice killed him.
    bob.send(msg::DeathReport, encodeDeathReport(alice.playerId(), 0x1234));
    // The death report travels over the socket and the restart over the console, and nothing
    // orders the two. Without the barrier the script could restart before it has counted the kill.
    barrier(bob, 79);
    // The counts go to the database beside the server, not to a file of the
    // resource.
    EXPECT_TRUE(fs::exists(fs::path(server.folder()) / "server.db"));
    EXPECT_FALSE(fs::exists(fs::path(server.folder()) / "resources" / "scores" / "data" / "scores.json"));

    // A restart forgets everything held in memory; what /score shows after
    // it comes from the database.
    const size_t logMark = server.log().size();
    ASSERT_TRUE(server.typeLine("restart scores"));
    // Two records are expected, one for each player: both have joined, and the death report gave
    // one a kill and the other a death.
    ASSERT_TRUE(server.waitForLog("[scores] загружена статистика игроков: 2", kWait, logMark));

    const size_t mark = alice.received.size();
    alice.send(msg::ChatInput, encodeChatInput("/score"));
    // Joins stay at 1 because players who were connected during the restart are not counted as
    // joining again.
    EXPECT_TRUE(waitChat(alice, "~b~Входов: 1, убийств: 1, смертей: 0", mark));
    bob.send(msg::ChatInput, encodeChatInput("/score"));
    EXPECT_TRUE(waitChat(bob, "~b~Входов: 1, убийств: 0, смертей: 1"));
    alice.send(msg::ChatInput, encodeChatInput("/top"));
    // One kill puts Alice ahead of Bob with none, so the numbering checks the order as well as the
    // counts.
    EXPECT_TRUE(waitChat(alice, "~b~1. Alice: убийств 1, смертей 0"));
    EXPECT_TRUE(waitChat(alice, "~b~2. Bob: убийств 0, смертей 1"));
}

TEST_F(Examples, ScoresTakeOverTheOlderJsonFileOnce) {
    const fs::path dir = fs::path(server.folder()) / "resources" / "scores" / "data";
    // The folder has to be made by hand: readExamples leaves data/ out, so the server's copy of
    // the resource starts without it.
    fs::create_directories(dir);
    {
        // The inner block closes the stream, which writes the text to disk before the restart
        // makes the script read it.
        std::ofstream out(dir / "scores.json", std::ios::binary);
        out << R"({"Carol":{"joins":3,"kills":7,"deaths":2}})";
    }
    const size_t logMark = server.log().size();
    ASSERT_TRUE(server.typeLine("restart scores"));
    // No client joins in this test, so the single record can only be Carol's from the JSON file.
    ASSERT_TRUE(server.waitForLog("[scores] загружена статистика игроков: 1", kWait, logMark));
    // Holds whether the import moved the file or emptied it, as readText gives an empty string in
    // both cases. The next check shows that the original text was kept under the new name.
    EXPECT_EQ(readText(dir / "scores.json"), "");
    EXPECT_EQ(readText(dir / "scores.json.imported"), R"({"Carol":{"joins":3,"kills":7,"deaths":2}})");
    // A second start imports nothing again.
    const size_t again = server.log().size();
    ASSERT_TRUE(server.typeLine("restart scores"));
    ASSERT_TRUE(server.waitForLog("[scores] загружена статистика игроков: 1", kWait, again));
}

TEST_F(Examples, HudShipsItsClientFilesAndTalksBothWays) {
    TestClient alice("127.0.0.2");
    ASSERT_TRUE(alice.join(server.port(), "Alice", 1));

    std::vector<ResourceFileDataMsg> hudFiles;
    // Keeps the order of arrival, which the index checks below depend on.
    for (const auto& f : alice.all<ResourceFileDataMsg>())
        if (f.resource == "hud") hudFiles.push_back(f);
    ASSERT_EQ(hudFiles.size(), 2u) << "the shared file, then the client file";
    EXPECT_EQ(hudFiles[0].path, "shared/config.lua");
    EXPECT_EQ(hudFiles[0].content, examples.files.at("hud/shared/config.lua"));
    EXPECT_EQ(hudFiles[1].path, "client/main.lua");
    EXPECT_EQ(hudFiles[1].content, examples.files.at("hud/client/main.lua"));
    // Covers the files of all resources and not just hud. It searches the whole path, so a client
    // file with "server" anywhere in its name would fail here too.
    for (const auto& f : alice.all<ResourceFileDataMsg>())
        EXPECT_EQ(f.path.find("server"), std::string::npos) << "server files stay on the server: " << f.path;
    EXPECT_TRUE(alice.find<ResourceStartMsg>([](const ResourceStartMsg& m) { return m.resource == "hud"; }));

    auto welcome = alice.waitForMessage<ClientEventMsg>(
        kWait, [](const ClientEventMsg& e) { return e.name == "hud:welcome"; });
    ASSERT_TRUE(welcome) << "no hud:welcome client event";
    const auto args = argsOf(*welcome);
    ASSERT_EQ(args.size(), 2u);
    ASSERT_EQ(args[0].kind, ScriptValue::Kind::Table);
    // A missing field comes back as a null pointer, so it is asserted before it is dereferenced.
    // The same pattern guards the two fields below.
    ASSERT_NE(args[0].field("name"), nullptr);
    EXPECT_EQ(*args[0].field("name"), ScriptValue::string("Alice"));
    ASSERT_NE(args[0].field("players"), nullptr);
    EXPECT_EQ(*args[0].field("players"), ScriptValue::integerValue(1));
    ASSERT_NE(args[0].field("time"), nullptr);
    const std::string time = args[0].field("time")->text;
    // Accepts "12:" followed by two more characters. The minutes are left open, since they depend
    // on when the player joined.
    EXPECT_TRUE(time.size() == 5 && time.rfind("12:", 0) == 0) << time;
    EXPECT_EQ(args[1], ScriptValue::string("Уважайте других игроков. Команды: /me, /car, /score"));

    // The probe: an integer is echoed back; anything else is ignored.
    alice.send(msg::NetEvent, encodeNetEvent("hud:ping", {ScriptValue::string("not a time")}));
    alice.send(msg::NetEvent, encodeNetEvent("hud:ping", {ScriptValue::integerValue(123456)}));
    auto pong = alice.waitForMessage<ClientEventMsg>(
        kWait, [](const ClientEventMsg& e) { return e.name == "hud:pong"; });
    ASSERT_TRUE(pong) << "no hud:pong";
    const auto pongArgs = argsOf(*pong);
    ASSERT_EQ(pongArgs.size(), 2u);
    EXPECT_EQ(pongArgs[0], ScriptValue::integerValue(123456));
    // The second value cannot be predicted by the test, so only its kind is checked.
    EXPECT_EQ(pongArgs[1].kind, ScriptValue::Kind::Integer);
    // Leaves time for a second pong to arrive before the exact count below.
    barrier(alice, 80);
    EXPECT_EQ(alice.count<ClientEventMsg>([](const ClientEventMsg& e) { return e.name == "hud:pong"; }), 1u);
}

}  // namespace
}  // namespace vyr::e2e
