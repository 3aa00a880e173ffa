// Operator console lines as the operator types them: the log answers, what
// players are sent, and the reader thread's hand-over to the main thread.
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "script/host.h"
#include "server/console.h"
#include "server/server.h"
#include "util/log.h"
#include "server_folder_fixture.h"
#include "server_support.h"
#include "socket_support.h"
#include "util_test_support.h"

namespace fs = std::filesystem;

namespace vyr::unit {
namespace {

using Strings = std::vector<std::string>;

#ifdef _WIN32
// The C runtime's pipe, in binary mode so that standard input gets the bytes
// exactly as written, as a POSIX pipe gives them.
int pipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY); }
#endif

// Runs console lines against the fixture's server and turns the log into the answer to compare, so
// a test states a line and the exact lines it prints. Players are put straight into the server
// without a handshake; what they would be sent is read from their reliable queue.
class ConsoleFixture : public ServerFolderFixture {
protected:
    ConsoleFixture() : ServerFolderFixture("vyr-console") {}

    // The answer to one line, without the line's own log entry (which
    // EveryLineIsLoggedWithWhereItCameFrom checks).
    Strings run(const std::string& line) {
        // Throws away what was logged before, such as the start of a resource, so that only this
        // line's output is returned.
        newLines();
        server_->consoleCommand(line, now_);
        Strings lines = newLines();
        // Only a first line with the console prefix is taken off; anything else stays in the
        // answer and would fail the comparison.
        if (!lines.empty() && lines.front().rfind("Команда (консоль): ", 0) == 0) lines.erase(lines.begin());
        return lines;
    }

    Player& addPlayer(uint16_t id, const std::string& name, uint32_t ip, uint16_t port, bool joined) {
        // The last argument gives each player a number of its own, 5000 plus the id; the kick test
        // finds it again in the Disconnect datagram, as 5003 for player 3.
        Player& p = unit::addPlayer(*server_, id, name, NetAddress{ip, port}, 5000u + id);
        p.joined = joined;
        return p;
    }
};

std::string unknown(const std::string& name) {
    return "Неизвестная команда '" + name + "' (help: список)";
}

// The text of the one ChatLine queued for `p`, then the queue emptied.
std::string takeChat(Player& p) {
    auto& q = p.conn.reliableQueue;
    std::string text = "<none>";
    if (q.size() == 1 && q[0].id == MsgId::ChatLine) {
        ByteReader r(q[0].data.data(), q[0].data.size());
        text = r.str();
    }
    // Emptied even when the text was not taken, so the next check sees only what the next command
    // queued.
    q.clear();
    return text;
}

TEST_F(ConsoleFixture, HelpPrintsTheCommandList) {
    EXPECT_EQ(run("help"),
              Strings{"Команды: players|status, say <текст>, kick <id> [причина], ban <id> [минуты] [причина], "
                      "banip <адрес> [минуты] [причина], unban <адрес>, bans, "
                      "start|stop|restart|ensure <ресурс>, resources, perf, time [час] [мин], "
                      "weather [тип], quit|exit. Плюс команды ресурсов (RegisterCommand)."});
}

TEST(ConsoleTable, HelpNamesEveryWordTheConsoleAccepts) {
    const std::string help = consoleHelpText();
    for (const ConsoleCommand& command : consoleCommands()) {
        // Commands marked as not listed may be absent from the help text; for the others both
        // names and aliases must appear.
        if (!command.listed) continue;
        for (const std::string& name : command.names) EXPECT_NE(help.find(name), std::string::npos) << name;
        for (const std::string& alias : command.aliases) EXPECT_NE(help.find(alias), std::string::npos) << alias;
    }
}

TEST_F(ConsoleFixture, PlayersListsInIdOrderWithTwoBlanks) {
    EXPECT_EQ(run("players"), Strings{"Игроков: 0/64"});
    // Added in the order 3, 1 to show that the answer is sorted by id and not by arrival. The
    // joined flag chooses between the two state words at the end of a line.
    addPlayer(3, "Zed", 0x7F000002, 4000, false);
    addPlayer(1, "Анна", 0x7F000001, 4001, true);
    server_->maxPlayers = 10;
    const Strings expected = {"Игроков: 2/10", "[1] Анна  127.0.0.1  в игре",
                              "[3] Zed  127.0.0.2  загрузка"};
    EXPECT_EQ(run("  players \t"), expected);
    EXPECT_EQ(run("status"), expected);
    EXPECT_EQ(run("/players"), expected);
}

TEST_F(ConsoleFixture, LinesThatAreNoBuiltInGoToScripts) {
    struct Case {
        std::string line;
        std::string name;
    };
    // The reported name is the text up to the first space, after one leading slash is taken off:
    // "//quit" becomes "/quit", and "/" leaves an empty name.
    const std::vector<Case> cases = {
        {"Players", "Players"},         // case counts
        {"players\tx", "players\tx"},   // only a space splits
        {"start", "start"},             // needs an argument word
        {"ensure", "ensure"},
        {"restart", "restart"},
        {"stop", "stop"},
        {"/", ""},
        {"//quit", "/quit"},
        {"frobnicate a b", "frobnicate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), Strings{unknown(c.name)});
    }
    // "//quit" must not have been taken for quit.
    EXPECT_TRUE(server_->running);
}

TEST_F(ConsoleFixture, EmptyLinesDoNothing) {
    // The last line needs its explicit length, since a plain literal would end at the NUL. Control
    // characters alone count as an empty line.
    for (const std::string& line : Strings{"", "   ", "\t\r", std::string("\0\x01", 2)}) {
        EXPECT_TRUE(run(line).empty());
    }
}

TEST_F(ConsoleFixture, SayReachesEveryPlayer) {
    Player& a = addPlayer(1, "a", 0x7F000001, 4001, true);
    // Not joined yet, and still expected to get the chat line.
    Player& b = addPlayer(2, "b", 0x7F000001, 4002, false);
    // Without text the bare tag still goes out. The log has it plain, while the chat line carries
    // ~r~ and ~s~ around it.
    EXPECT_EQ(run("say"), Strings{"[Сервер] "});
    EXPECT_EQ(takeChat(a), "~r~[Сервер]~s~ ");
    EXPECT_EQ(takeChat(b), "~r~[Сервер]~s~ ");
    // Blanks around the text are dropped, those between words are kept.
    EXPECT_EQ(run("say   hello  world  "), Strings{"[Сервер] hello  world"});
    EXPECT_EQ(takeChat(a), "~r~[Сервер]~s~ hello  world");
    EXPECT_EQ(takeChat(b), "~r~[Сервер]~s~ hello  world");
}

TEST_F(ConsoleFixture, KickDropsWithReasonAndNotice) {
    // Port 0 lets the system pick a free port. The victim is then given the client socket's port,
    // so what the server sends to that player arrives where the test can read it.
    ASSERT_TRUE(server_->socket.open(0));
    UdpSocket client;
    ASSERT_TRUE(client.open(0));
    addPlayer(3, "victim", 0x7F000001, client.localPort(), true);
    Player& other = addPlayer(4, "other", 0x7F000001, 4004, true);

    EXPECT_EQ(run("kick 3 bad words here"), Strings{"Отключился victim (id 3): bad words here"});
    EXPECT_EQ(server_->player(3), nullptr);
    // The remaining player learns of the kick through the reliable queue, unlike the victim, whose
    // notice goes out as datagrams at once.
    ASSERT_EQ(other.conn.reliableQueue.size(), 1u);
    EXPECT_EQ(other.conn.reliableQueue[0].id, MsgId::PlayerLeft);

    // Three identical Disconnect datagrams straight through the socket.
    int got = 0;
    // A failed receive ends the loop early, and the count after it then fails the test.
    for (Datagram d; got < 3 && receiveDatagram(client, d);) {
        ++got;
        ByteReader r(d.bytes.data(), d.bytes.size());
        EXPECT_EQ(r.u8(), kMagic0);
        EXPECT_EQ(r.u8(), kMagic1);
        EXPECT_EQ(r.u8(), static_cast<uint8_t>(PacketKind::Disconnect));
        EXPECT_EQ(r.u32(), 5003u);
        EXPECT_EQ(r.str(), "bad words here");
        EXPECT_TRUE(r.ok);
    }
    EXPECT_EQ(got, 3);
}

TEST_F(ConsoleFixture, KickReasonDefaultsAndBadIds) {
    addPlayer(3, "p3", 0x7F000001, 4003, true);
    addPlayer(7, "p7", 0x7F000001, 4007, true);
    EXPECT_EQ(run("kick 3"), Strings{"Отключился p3 (id 3): кик с консоли"});
    // The first kick has already removed the player, so the same line now finds nobody.
    EXPECT_EQ(run("kick 3"), Strings{"Нет игрока 3"});
    // The low 16 bits select the player.
    EXPECT_EQ(run("kick 65543\t why \t"), Strings{"Отключился p7 (id 7): why"});
    EXPECT_TRUE(server_->players.empty());
}

TEST_F(ConsoleFixture, TimeAndWeatherTellEveryPlayer) {
    Player& p = addPlayer(1, "p", 0x7F000001, 4001, true);
    struct Case {
        std::string line;
        int hour;
        int minute;
        std::string weather;
    };
    // The rows build on each other, as one server runs them in order. Values out of range are
    // pulled to the nearest limit (25 70 gives 23:59, -4 -1 gives 0:00), and a missing minute
    // means 0, not the minute before. Weather takes one word and leaves the time alone.
    const std::vector<Case> cases = {
        {"time 25 70", 23, 59, "CLEAR"}, {"time 6", 6, 0, "CLEAR"},
        {"time -4 -1", 0, 0, "CLEAR"},   {"time 10 15", 10, 15, "CLEAR"},
        {"weather RAIN", 10, 15, "RAIN"}, {"time 0 0", 0, 0, "RAIN"},
        {"/weather  FOGGY  x", 0, 0, "FOGGY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this, a WorldSettings message left by the row before would satisfy the check on
        // the last entry.
        p.conn.reliableQueue.clear();
        EXPECT_TRUE(run(c.line).empty());
        EXPECT_EQ(server_->hour, c.hour);
        EXPECT_EQ(server_->minute, c.minute);
        EXPECT_EQ(server_->weather, c.weather);
        ASSERT_FALSE(p.conn.reliableQueue.empty());
        EXPECT_EQ(p.conn.reliableQueue.back().id, MsgId::WorldSettings);
    }
}

TEST_F(ConsoleFixture, BareTimeAndWeatherTellTheCurrentValuesAndBadArgumentsTheUsage) {
    addPlayer(3, "p3", 0x7F000001, 4003, true);
    server_->hour = 7;
    server_->minute = 5;
    server_->weather = "RAIN";
    const std::string kickUsage = "Использование: kick <id> [причина]";
    const std::string banUsage = "Использование: ban <id> [минуты] [причина]";
    const std::string banIpUsage = "Использование: banip <адрес> [минуты] [причина]";
    const std::string unbanUsage = "Использование: unban <адрес>";
    const std::string timeUsage = "Использование: time [час] [мин]";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"time", "Время: 07:05"},  {"weather", "Погода: RAIN"},  {"time abc", timeUsage},
        {"time 5 x", timeUsage},   {"kick", kickUsage},          {"kick   ", kickUsage},
        {"kick abc", kickUsage},   {"ban", banUsage},            {"ban x 5", banUsage},
        {"ban 9", "Нет игрока 9"}, {"banip", banIpUsage},        {"banip 300.1.1.1", banIpUsage},
        {"banip 1.2.3", banIpUsage}, {"banip 1.2.3.4x", banIpUsage}, {"unban", unbanUsage},
        {"unban host", unbanUsage}, {"unban 10.0.0.1", "Адрес 10.0.0.1 не заблокирован"},
    };
    for (const auto& [line, answer] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), Strings{answer});
    }
    // Refused lines must change nothing, not even in part: "time 5 x" has a valid hour, yet the
    // hour stays 7.
    EXPECT_EQ(server_->hour, 7);
    EXPECT_EQ(server_->minute, 5);
    EXPECT_EQ(server_->weather, "RAIN");
    EXPECT_NE(server_->player(3), nullptr);
    EXPECT_TRUE(server_->bans.active(0).empty());
}

TEST_F(ConsoleFixture, BansDropThePlayersOfTheAddressAndOutliveTheServer) {
    int64_t unixNow = 1800000000;
    // Both servers in this test read the same variable by reference, so raising it moves their
    // time on without waiting.
    server_->unixClock = [&] { return unixNow; };
    addPlayer(3, "p3", 0x7F000005, 4003, true);
    addPlayer(4, "p4", 0x7F000005, 4004, true);  // same address: leaves too
    addPlayer(5, "p5", 0x7F000006, 4005, true);
    // Built with localDateTime so that the expected text matches in whatever time zone the test
    // runs.
    const std::string until = localDateTime(unixNow + 30 * 60);
    // A number after the id is the length in minutes and the rest is the reason, inner blanks
    // kept. The ban is logged first, then each player dropped for it, in id order.
    EXPECT_EQ(run("ban 3 30 читы  и флуд"),
              (Strings{"Бан p3 (127.0.0.5) до " + until + ": читы  и флуд",
                       "Отключился p3 (id 3): бан: читы  и флуд", "Отключился p4 (id 4): бан: читы  и флуд"}));
    EXPECT_NE(server_->player(5), nullptr);
    // The word after the address is no number, so it starts the reason and the ban has no end. An
    // explicit 0, as in the next line, means the same.
    EXPECT_EQ(run("banip 10.0.0.1 griefing"), Strings{"Бан 10.0.0.1 навсегда: griefing"});
    EXPECT_EQ(run("banip 10.0.0.2 0"), Strings{"Бан 10.0.0.2 навсегда"});
    // A ban without a reason keeps the two blanks that would stand before it, hence the trailing
    // spaces.
    EXPECT_EQ(run("bans"), (Strings{"Банов: 3", "127.0.0.5  до " + until + "  читы  и флуд",
                                    "10.0.0.1  навсегда  griefing", "10.0.0.2  навсегда  "}));
    EXPECT_EQ(run("unban 10.0.0.2"), Strings{"Бан снят: 10.0.0.2"});

    // The next server reads what this one wrote, and time ends a ban.
    auto next = std::make_unique<Server>();
    next->unixClock = [&] { return unixNow; };
    // No save is called here: the ban and unban commands must have written the file themselves.
    // Three bans less the lifted one leave two.
    ASSERT_TRUE(next->loadBans());
    EXPECT_EQ(next->bans.active(unixNow).size(), 2u);
    ASSERT_NE(next->bans.find(0x7F000005, unixNow), nullptr);
    EXPECT_EQ(next->bans.find(0x7F000005, unixNow)->reason, "читы  и флуд");
    // Exactly the 30 minutes of the first ban: at its end time it no longer holds, while the ban
    // without an end does.
    unixNow += 30 * 60;
    EXPECT_EQ(next->bans.find(0x7F000005, unixNow), nullptr);
    EXPECT_NE(next->bans.find(0x0A000001, unixNow), nullptr);
}

TEST_F(ConsoleFixture, EveryLineIsLoggedWithWhereItCameFrom) {
    // newLines is used directly here because run would remove the very entry under test.
    newLines();
    server_->consoleCommand("  /say hi ", now_);
    // The record shows the line after trimming and without its slash.
    EXPECT_EQ(newLines(), (Strings{"Команда (консоль): say hi", "[Сервер] hi"}));
    ConsoleReply remote("rcon 127.0.0.1:5555", true);
    server_->consoleCommand("weather", remote, now_);
    EXPECT_EQ(newLines(), (Strings{"Команда (rcon 127.0.0.1:5555): weather", "Погода: CLEAR"}));
    // The remote caller gets the answer, not the record of its own line.
    EXPECT_EQ(remote.text(), "Погода: CLEAR\n");
}

TEST_F(ConsoleFixture, AResourceWhoseScriptsFailIsListedWithItsErrors) {
    // The three scripts fail in different ways: a.lua does not parse, b.lua raises an error when
    // run, and c.lua is sound. That makes two errors, and the resource counts as started all the
    // same.
    put("resources/broken/fxmanifest.lua", "server_script 'a.lua'\nserver_script 'b.lua'\nserver_script 'c.lua'\n");
    put("resources/broken/a.lua", "x = = 1\n");
    put("resources/broken/b.lua", "error('boom')\n");
    put("resources/broken/c.lua", "ok = true\n");
    const Strings lines = run("start broken");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Ресурс broken запущен с ошибками: 2");
    EXPECT_EQ(run("resources"), Strings{"Запущены: broken (с ошибками: 2) "});
    // Restarting has to read the files again and begin a new error count; otherwise the old 2
    // would still be listed.
    put("resources/broken/a.lua", "x = 1\n");
    put("resources/broken/b.lua", "\n");
    EXPECT_EQ(run("restart broken"), Strings{"Запуск ресурса broken (3 серверных, 0 клиентских скриптов)"});
    EXPECT_EQ(run("resources"), Strings{"Запущены: broken "});
}

TEST_F(ConsoleFixture, ResourceCommandsStartStopAndList) {
    EXPECT_EQ(run("resources"), Strings{"Запущены: "});
    // An empty manifest is enough for a resource; it simply has no scripts.
    put("resources/alpha/fxmanifest.lua", "");
    put("resources/beta/fxmanifest.lua", "");
    EXPECT_EQ(run("start alpha"), Strings{"Запуск ресурса alpha (0 серверных, 0 клиентских скриптов)"});
    // beta is not running yet, and restart starts it just as start would.
    EXPECT_EQ(run("restart beta"), Strings{"Запуск ресурса beta (0 серверных, 0 клиентских скриптов)"});
    EXPECT_EQ(run("resources"), Strings{"Запущены: alpha beta "});
    // ensure on a running resource restarts it, which moves it to the end: the list follows the
    // order of starting, not the names.
    EXPECT_EQ(run("ensure alpha"), Strings{"Запуск ресурса alpha (0 серверных, 0 клиентских скриптов)"});
    EXPECT_EQ(run("resources"), Strings{"Запущены: beta alpha "});
    EXPECT_EQ(run("stop beta"), Strings{"Ресурс beta остановлен"});
    EXPECT_EQ(run("stop beta"), Strings{"Ресурс beta не запущен"});
    EXPECT_EQ(run("start gamma"), Strings{"Ресурс 'gamma' не найден в папке resources"});
    EXPECT_EQ(run("resources"), Strings{"Запущены: alpha "});
}

TEST_F(ConsoleFixture, ScriptCommandsReceiveTheArgumentText) {
    put("resources/cmds/fxmanifest.lua", "server_script 'sv.lua'\n");
    put("resources/cmds/sv.lua",
        "RegisterCommand('Players', function(src, args, raw)\n"
        "  print('got', src, #args, raw)\n"
        "end, true)\n");
    ASSERT_TRUE(server_->startResource("cmds", now_));
    // The console may run restricted commands; "Players" is not the built-in.
    EXPECT_EQ(run("Players  one   two "), Strings{"got  0  2  /Players one   two"});
}

TEST_F(ConsoleFixture, QuitAndExitStopTheLoop) {
    for (const std::string line : {"quit", "exit", "/quit", "  exit now"}) {
        SCOPED_TRACE(line);
        // Set again for each line, since the one before has just cleared it.
        server_->running = true;
        EXPECT_TRUE(run(line).empty());
        EXPECT_FALSE(server_->running);
    }
}

// The reader thread queues stdin lines for the main thread and lets go of a
// destroyed server. Standard input becomes a pipe for the rest of this test
// process: once the writer closes it, every later read sees its end, so the
// detached reader ends without ever blocking on the real input.
TEST_F(ConsoleFixture, ReaderThreadQueuesLinesAndOutlivesTheServer) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Has to come before the thread starts, or the reader would wait on the real standard input.
    // Descriptor 0 then keeps the read end open, so the first copy can be closed.
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);

    server_->startConsoleThread();
    const std::string input = "players\n/say hi\r\n";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));

    Strings queued;
    // The result is not checked: after a timeout the comparison below fails and shows what did
    // arrive.
    waitUntil(
        [&] {
            // The reader thread adds to this queue while the test looks at it, so it is copied
            // under the lock and compared outside it.
            std::lock_guard<std::mutex> lock(server_->consoleMutex);
            queued = server_->consoleQueue;
            return queued.size() >= 2;
        },
        Millis(5000));
    // The queue holds lines as read, slash and \r included; only the newline is gone. Trimming is
    // left to consoleCommand.
    EXPECT_EQ(queued, (Strings{"players", "/say hi\r"}));

    // A line typed after the server is gone must not reach it.
    server_.reset();
    const std::string late = "quit\n";
    EXPECT_EQ(write(fds[1], late.data(), late.size()), static_cast<ssize_t>(late.size()));
    // Closes the last write end. Until then a reader would wait for more input instead of seeing
    // the end.
    close(fds[1]);
}

}  // namespace
}  // namespace vyr::unit
