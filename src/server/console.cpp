// The operator console: the reader thread that queues typed lines, and the
// interpreter that runs them on the main thread through the command table.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/console.h"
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

void runHelp(ConsoleCall& c) { c.reply.line("%s", consoleHelpText().c_str()); }

void runPlayers(ConsoleCall& c) {
    Server& s = c.server;
    c.reply.line("Игроков: %zu/%d", s.players.size(), s.maxPlayers);
    for (const auto& [id, p] : s.players) {
        c.reply.line("[%u] %s  %s  %s", static_cast<unsigned>(id), p->name.c_str(),
                     p->conn.address.ipString().c_str(), p->joined ? "в игре" : "загрузка");
    }
}

void runSay(ConsoleCall& c) {
    c.server.sendChat(-1, "~r~[Сервер]~s~ " + c.args);
    c.reply.line("[Сервер] %s", c.args.c_str());
}

void runKick(ConsoleCall& c) {
    const int number = readNumber(c.words[0]);
    const uint16_t id = static_cast<uint16_t>(number & 0xFFFF);
    // args is trimmed, so it begins with the first word.
    const std::string reason = c.args.size() > c.words[0].size() ? trim(c.args.substr(c.words[0].size()))
                                                                 : std::string("кик с консоли");
    if (c.server.player(id) == nullptr) {
        c.reply.line("Нет игрока %d", number);
        return;
    }
    // The drop's own log line is the answer.
    c.server.dropPlayer(id, reason, true, c.now);
}

// start, ensure and restart all (re)start; their log lines are the answer.
void runStartStop(ConsoleCall& c) {
    if (c.name == "stop")
        c.server.stopResource(c.words[0], c.now);
    else
        c.server.startResource(c.words[0], c.now);
}

void runResources(ConsoleCall& c) {
    std::string list;
    for (const Resource& r : c.server.resources) list += r.name + " ";
    c.reply.line("Запущены: %s", list.c_str());
}

void runTime(ConsoleCall& c) {
    const int h = readNumber(c.words[0]);
    const int m = c.words.size() > 1 ? readNumber(c.words[1]) : 0;
    const std::string current = c.server.weather;  // setWorld assigns it
    c.server.setWorld(h, m, current);
}

void runWeather(ConsoleCall& c) { c.server.setWorld(c.server.hour, c.server.minute, c.words[0]); }

void runQuit(ConsoleCall& c) { c.server.running = false; }

const ConsoleCommand* findCommand(const std::string& name) {
    for (const ConsoleCommand& command : consoleCommands()) {
        for (const std::string& n : command.names)
            if (n == name) return &command;
        for (const std::string& n : command.aliases)
            if (n == name) return &command;
    }
    return nullptr;
}

}  // namespace

void ConsoleReply::line(const char* format, ...) {
    char message[2048];
    va_list ap;
    va_start(ap, format);
    const int written = std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    if (written < 0) message[0] = '\0';
    // Logged like every answer; a collecting reply gets it through its
    // capture of the log, together with the lines of whatever else ran.
    logf("%s", message);
}

const std::vector<ConsoleCommand>& consoleCommands() {
    static const std::vector<ConsoleCommand> table = {
        {{"help"}, {}, "", false, false, runHelp},
        {{"players"}, {"status"}, "", false, true, runPlayers},
        {{"say"}, {}, "<текст>", false, true, runSay},
        {{"kick"}, {}, "<id> [причина]", true, true, runKick},
        {{"start", "stop", "restart", "ensure"}, {}, "<ресурс>", true, true, runStartStop},
        {{"resources"}, {}, "", false, true, runResources},
        {{"time"}, {}, "<час> [мин]", true, true, runTime},
        {{"weather"}, {}, "<тип>", true, true, runWeather},
        {{"quit"}, {"exit"}, "", false, true, runQuit},
    };
    return table;
}

std::string consoleUsage(const ConsoleCommand& command) {
    std::string usage;
    for (const std::string& n : command.names) {
        if (!usage.empty()) usage += '|';
        usage += n;
    }
    if (command.arguments[0] != '\0') usage += std::string(" ") + command.arguments;
    return usage;
}

std::string consoleHelpText() {
    std::string text = "Команды: ";
    bool first = true;
    for (const ConsoleCommand& command : consoleCommands()) {
        if (!command.listed) continue;
        if (!first) text += ", ";
        first = false;
        text += consoleUsage(command);
    }
    return text + ". Плюс команды ресурсов (RegisterCommand).";
}

ConsoleAnchor::~ConsoleAnchor() { cutLink(link); }

void Server::startConsoleThread() {
    // A second start replaces the first reader's target: one server, one queue.
    cutLink(consoleAnchor_.link);
    auto link = std::make_shared<ConsoleLink>();
    link->target = this;
    consoleAnchor_.link = link;
    std::thread(readerLoop, link).detach();
}

void Server::consoleCommand(const std::string& line, double now) {
    ConsoleReply reply;
    consoleCommand(line, reply, now);
}

void Server::consoleCommand(const std::string& line, ConsoleReply& reply, double now) {
    std::string text = trim(line);
    if (text.empty()) return;
    if (text[0] == '/') text.erase(0, 1);

    // Only a real space separates the name: "players\tx" is one unknown name.
    const size_t space = text.find(' ');
    const std::string cmd = space == std::string::npos ? text : text.substr(0, space);
    const std::string args = space == std::string::npos ? std::string() : trim(text.substr(space + 1));
    const std::vector<std::string> words = splitWords(args);

    std::optional<LogCapture> capture;
    if (reply.collects()) capture.emplace(reply.text_);

    const ConsoleCommand* command = findCommand(cmd);
    if (command != nullptr && (!command->needsWord || !words.empty())) {
        ConsoleCall call{*this, cmd, args, words, reply, now};
        command->run(call);
        return;
    }
    if (!script.command(0, cmd, args, now)) reply.line("Неизвестная команда '%s' (help: список)", cmd.c_str());
}

}  // namespace vyr
