// The operator console: the reader thread that queues typed lines, and the
// interpreter that runs them on the main thread.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "util/config.h"
#include "util/log.h"
#include "util/platform.h"

namespace vyr {

// Shared by one reader thread and one server. The reader holds the lock while
// it appends, and the server's anchor clears `target` under the same lock when
// the server goes, so an append never meets a destroyed server.
struct ConsoleLink {
    std::mutex mutex;
    Server* target = nullptr;
};

namespace {

void cutLink(const std::shared_ptr<ConsoleLink>& link) {
    if (!link) return;
    std::lock_guard<std::mutex> lock(link->mutex);
    link->target = nullptr;
}

void readerLoop(std::shared_ptr<ConsoleLink> link) {
    std::string line;
    while (readConsoleLine(line)) {
        std::lock_guard<std::mutex> lock(link->mutex);
        Server* server = link->target;
        // Nobody left to run the lines: stop reading.
        if (server == nullptr) return;
        std::lock_guard<std::mutex> queueLock(server->consoleMutex);
        server->consoleQueue.push_back(line);
    }
}

// The standard atoi reading (leading blanks, sign, digits; else 0), without
// atoi's undefined behaviour on overflow.
int readNumber(const std::string& word) {
    return static_cast<int>(std::strtol(word.c_str(), nullptr, 10));
}

const char* const kHelpText =
    "Команды: players, say <текст>, kick <id> [причина], start|stop|restart|ensure <ресурс>, "
    "resources, time <час> [мин], weather <тип>, quit. Плюс команды ресурсов (RegisterCommand).";

}  // namespace

ConsoleAnchor::~ConsoleAnchor() { cutLink(link); }

void Server::readConsole() {
    std::string line;
    while (readConsoleLine(line)) {
        std::lock_guard<std::mutex> lock(consoleMutex);
        consoleQueue.push_back(line);
    }
}

void Server::startConsoleThread() {
    // A second start replaces the first reader's target: one server, one queue.
    cutLink(consoleAnchor_.link);
    auto link = std::make_shared<ConsoleLink>();
    link->target = this;
    consoleAnchor_.link = link;
    std::thread(readerLoop, link).detach();
}

void Server::consoleCommand(const std::string& line, double now) {
    std::string text = trim(line);
    if (text.empty()) return;
    if (text[0] == '/') text.erase(0, 1);

    // Only a real space separates the name: "players\tx" is one unknown name.
    size_t space = text.find(' ');
    std::string cmd = space == std::string::npos ? text : text.substr(0, space);
    std::string args = space == std::string::npos ? std::string() : trim(text.substr(space + 1));
    std::vector<std::string> words = splitWords(args);
    const bool hasWord = !words.empty();

    if (cmd == "help") {
        logf("%s", kHelpText);
        return;
    }
    if (cmd == "players" || cmd == "status") {
        logf("Игроков: %zu/%d", players.size(), maxPlayers);
        for (const auto& [id, p] : players) {
            logf("[%u] %s  %s  %s", static_cast<unsigned>(id), p->name.c_str(),
                 p->conn.address.ipString().c_str(), p->joined ? "в игре" : "загрузка");
        }
        return;
    }
    if (cmd == "say") {
        sendChat(-1, "~r~[Сервер]~s~ " + args);
        logf("[Сервер] %s", args.c_str());
        return;
    }
    if (cmd == "kick" && hasWord) {
        int number = readNumber(words[0]);
        uint16_t id = static_cast<uint16_t>(number & 0xFFFF);
        // args is trimmed, so it begins with the first word.
        std::string reason = args.size() > words[0].size() ? trim(args.substr(words[0].size()))
                                                           : std::string("кик с консоли");
        if (player(id) == nullptr) {
            logf("Нет игрока %d", number);
            return;
        }
        dropPlayer(id, reason, true, now);
        return;
    }
    if ((cmd == "start" || cmd == "ensure" || cmd == "restart") && hasWord) {
        startResource(words[0], now);
        return;
    }
    if (cmd == "stop" && hasWord) {
        stopResource(words[0], now);
        return;
    }
    if (cmd == "resources") {
        std::string list;
        for (const Resource& r : resources) list += r.name + " ";
        logf("Запущены: %s", list.c_str());
        return;
    }
    if (cmd == "time" && hasWord) {
        int h = readNumber(words[0]);
        int m = words.size() > 1 ? readNumber(words[1]) : 0;
        std::string current = weather;
        setWorld(h, m, current);
        return;
    }
    if (cmd == "weather" && hasWord) {
        setWorld(hour, minute, words[0]);
        return;
    }
    if (cmd == "quit" || cmd == "exit") {
        running = false;
        return;
    }

    if (!script.command(0, cmd, args, now)) logf("Неизвестная команда '%s' (help: список)", cmd.c_str());
}

}  // namespace vyr
