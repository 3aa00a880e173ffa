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
#include "util/text.h"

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
        {
            std::lock_guard<std::mutex> queueLock(server->consoleMutex);
            server->consoleQueue.push_back(line);
        }
        // The main loop may be asleep until the next datagram or tick.
        server->passWakeup.wake();
    }
}

// The standard atoi reading (leading blanks, sign, digits), without atoi's
// undefined behaviour on overflow; but a word that does not begin with a
// number is no number at all ("time abc" is a mistake, not midnight).
bool readLeadingNumber(const std::string& word, int& out) {
    char* end = nullptr;
    const long value = std::strtol(word.c_str(), &end, 10);
    if (end == word.c_str()) return false;
    out = static_cast<int>(value);
    return true;
}

const ConsoleCommand* findCommand(const std::string& name);

void usage(ConsoleCall& c) {
    if (const ConsoleCommand* row = findCommand(c.name)) c.reply.line("Использование: %s", consoleUsage(*row).c_str());
}

// The argument text after the first `count` words, trimmed.
std::string textAfterWords(const ConsoleCall& c, size_t count) {
    size_t pos = 0;
    for (size_t i = 0; i < count && i < c.words.size(); ++i) {
        pos = c.args.find(c.words[i], pos);
        if (pos == std::string::npos) return std::string();
        pos += c.words[i].size();
    }
    return pos >= c.args.size() ? std::string() : trim(c.args.substr(pos));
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
    int number = 0;
    if (c.words.empty() || !readLeadingNumber(c.words[0], number)) return usage(c);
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
    for (const Resource& r : c.server.resources) {
        list += r.name;
        if (r.failedFiles > 0) list += " (с ошибками: " + std::to_string(r.failedFiles) + ")";
        list += " ";
    }
    c.reply.line("Запущены: %s", list.c_str());
}

void runTime(ConsoleCall& c) {
    if (c.words.empty()) {
        c.reply.line("Время: %02d:%02d", c.server.hour, c.server.minute);
        return;
    }
    int h = 0, m = 0;
    if (!readLeadingNumber(c.words[0], h) || (c.words.size() > 1 && !readLeadingNumber(c.words[1], m)))
        return usage(c);
    const std::string current = c.server.weather;  // setWorld assigns it
    c.server.setWorld(h, m, current);
}

void runWeather(ConsoleCall& c) {
    if (c.words.empty()) {
        c.reply.line("Погода: %s", c.server.weather.c_str());
        return;
    }
    c.server.setWorld(c.server.hour, c.server.minute, c.words[0]);
}

// ban/banip: [minutes] [reason] after the target; a second word of digits
// only is the length (0 = for ever), anything else begins the reason.
struct BanTerms {
    int64_t untilUnix = 0;
    std::string reason;
};

BanTerms readBanTerms(ConsoleCall& c) {
    BanTerms terms;
    size_t reasonFrom = 1;
    if (c.words.size() > 1 && c.words[1].size() <= 9 &&
        c.words[1].find_first_not_of("0123456789") == std::string::npos) {
        const int64_t minutes = std::strtoll(c.words[1].c_str(), nullptr, 10);
        if (minutes > 0) terms.untilUnix = c.server.unixClock() + minutes * 60;
        reasonFrom = 2;
    }
    terms.reason = textAfterWords(c, reasonFrom);
    return terms;
}

std::string banLength(const BanTerms& terms) {
    return terms.untilUnix == 0 ? std::string("навсегда") : "до " + localDateTime(terms.untilUnix);
}

// Saves the list; a failed write keeps the ban in force until the restart
// and says so.
void saveBans(ConsoleCall& c) {
    if (!c.server.bans.save(c.server.unixClock()))
        c.reply.line("Не удалось записать файл банов %s: изменение действует до перезапуска",
                     c.server.bans.path.c_str());
}

// Everyone playing from `ip` leaves with the ban's reason.
void dropBanned(ConsoleCall& c, uint32_t ip, const std::string& reason) {
    std::vector<uint16_t> ids;
    for (const auto& [id, p] : c.server.players)
        if (p->conn.address.ip == ip) ids.push_back(id);
    const std::string text = reason.empty() ? std::string("бан") : "бан: " + reason;
    for (uint16_t id : ids) c.server.dropPlayer(id, text, true, c.now);
}

void applyBan(ConsoleCall& c, uint32_t ip, const BanTerms& terms, const std::string& who) {
    c.server.bans.add(ip, terms.untilUnix, terms.reason);
    c.reply.line("Бан %s %s%s%s", who.c_str(), banLength(terms).c_str(), terms.reason.empty() ? "" : ": ",
                 terms.reason.c_str());
    saveBans(c);
    dropBanned(c, ip, terms.reason);
}

void runBan(ConsoleCall& c) {
    int number = 0;
    if (c.words.empty() || !readLeadingNumber(c.words[0], number)) return usage(c);
    const Player* p = c.server.player(number);
    if (p == nullptr) {
        c.reply.line("Нет игрока %d", number);
        return;
    }
    const uint32_t ip = p->conn.address.ip;
    applyBan(c, ip, readBanTerms(c), p->name + " (" + ipv4Text(ip) + ")");
}

void runBanIp(ConsoleCall& c) {
    uint32_t ip = 0;
    if (c.words.empty() || !parseIpv4(c.words[0], ip)) return usage(c);
    applyBan(c, ip, readBanTerms(c), ipv4Text(ip));
}

void runUnban(ConsoleCall& c) {
    uint32_t ip = 0;
    if (c.words.empty() || !parseIpv4(c.words[0], ip)) return usage(c);
    c.server.bans.refresh();
    if (!c.server.bans.remove(ip)) {
        c.reply.line("Адрес %s не заблокирован", ipv4Text(ip).c_str());
        return;
    }
    c.reply.line("Бан снят: %s", ipv4Text(ip).c_str());
    saveBans(c);
}

void runBans(ConsoleCall& c) {
    c.server.bans.refresh();
    const std::vector<Ban> active = c.server.bans.active(c.server.unixClock());
    c.reply.line("Банов: %zu", active.size());
    for (const Ban& ban : active)
        c.reply.line("%s  %s  %s", ipv4Text(ban.ip).c_str(),
                     ban.untilUnix == 0 ? "навсегда" : ("до " + localDateTime(ban.untilUnix)).c_str(),
                     ban.reason.c_str());
}

void runQuit(ConsoleCall& c) { c.server.running = false; }

// Pads to `width` characters (printf counts bytes, and the texts here are
// Cyrillic UTF-8): left-aligned unless `right`.
std::string padded(const std::string& text, size_t width, bool right) {
    size_t chars = 0;
    for (unsigned char ch : text) chars += (ch & 0xC0) != 0x80 ? 1 : 0;
    if (chars >= width) return text;
    const std::string fill(width - chars, ' ');
    return right ? fill + text : text + fill;
}

std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// The script accounting table, largest time first.
void runPerf(ConsoleCall& c) {
    auto row = [&c](const std::string& name, const std::string& time, const std::string& worst,
                    const std::string& calls, const std::string& errors, const std::string& memory,
                    const std::string& share) {
        c.reply.line("%s %s %s %s %s %s %s", padded(name, 24, false).c_str(), padded(time, 12, true).c_str(),
                     padded(worst, 12, true).c_str(), padded(calls, 9, true).c_str(),
                     padded(errors, 7, true).c_str(), padded(memory, 12, true).c_str(),
                     padded(share, 11, true).c_str());
    };
    const int64_t limit = c.server.script->memoryLimit();
    row("Ресурс", "Время, мс", "Худший, мс", "Вызовов", "Ошибок", "Память, КиБ", "Предела, %");
    for (const ScriptResourceUsage& u : c.server.script->usage().snapshot(c.server.clock())) {
        // The prelude is never capped.
        const bool capped = limit > 0 && !u.name.empty();
        row(u.name.empty() ? std::string("(ядро)") : u.name, fixed1(u.seconds * 1000.0),
            fixed1(u.worstSeconds * 1000.0), std::to_string(u.calls), std::to_string(u.errors),
            fixed1(static_cast<double>(u.memoryBytes) / 1024.0),
            capped ? fixed1(static_cast<double>(u.memoryBytes) * 100.0 / static_cast<double>(limit)) : "—");
    }
    c.reply.line("%s", "Худший — самый долгий вызов за последнюю минуту; (ядро) — прелюдия и код вне ресурсов.");
    // HTTP requests, only of the resources that made any.
    bool httpHeader = false;
    for (const ScriptResourceUsage& u : c.server.script->usage().snapshot(c.server.clock())) {
        if (u.httpRequests == 0) continue;
        if (!httpHeader) {
            c.reply.line("%s %s %s %s %s", padded("HTTP: ресурс", 24, false).c_str(), padded("Запросов", 9, true).c_str(),
                         padded("Ошибок", 7, true).c_str(), padded("В пути", 7, true).c_str(),
                         padded("Время, с", 12, true).c_str());
            httpHeader = true;
        }
        c.reply.line("%s %s %s %s %s", padded(u.name.empty() ? std::string("(ядро)") : u.name, 24, false).c_str(),
                     padded(std::to_string(u.httpRequests), 9, true).c_str(),
                     padded(std::to_string(u.httpFailures), 7, true).c_str(),
                     padded(std::to_string(u.httpInFlight), 7, true).c_str(), padded(fixed1(u.httpSeconds), 12, true).c_str());
    }
    if (limit > 0)
        c.reply.line("Предел памяти Lua на ресурс: %s МиБ (script_memory_mb).",
                     fixed1(static_cast<double>(limit) / 1048576.0).c_str());
    else
        c.reply.line("%s", "Предел памяти Lua на ресурс не задан (script_memory_mb = 0).");
}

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
        {{"players", "status"}, {}, "", false, true, runPlayers},
        {{"say"}, {}, "<текст>", false, true, runSay},
        {{"kick"}, {}, "<id> [причина]", false, true, runKick},
        {{"ban"}, {}, "<id> [минуты] [причина]", false, true, runBan},
        {{"banip"}, {}, "<адрес> [минуты] [причина]", false, true, runBanIp},
        {{"unban"}, {}, "<адрес>", false, true, runUnban},
        {{"bans"}, {}, "", false, true, runBans},
        {{"start", "stop", "restart", "ensure"}, {}, "<ресурс>", true, true, runStartStop},
        {{"resources"}, {}, "", false, true, runResources},
        {{"perf"}, {}, "", false, true, runPerf},
        {{"time"}, {}, "[час] [мин]", false, true, runTime},
        {{"weather"}, {}, "[тип]", false, true, runWeather},
        {{"quit", "exit"}, {}, "", false, true, runQuit},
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

    // Who typed what, so that "who stopped that resource" has an answer.
    // Logged before the capture starts: the answer is what the command said.
    logf("Команда (%s): %s", reply.origin().c_str(), utf8Sanitize(text, 512).c_str());

    std::optional<LogCapture> capture;
    if (reply.collects()) capture.emplace(reply.text_);

    const ConsoleCommand* command = findCommand(cmd);
    if (command != nullptr && (!command->needsWord || !words.empty())) {
        ConsoleCall call{*this, cmd, args, words, reply, now};
        command->run(call);
        return;
    }
    if (!script->command(0, cmd, args, now)) reply.line("Неизвестная команда '%s' (help: список)", cmd.c_str());
}

}  // namespace vyr
