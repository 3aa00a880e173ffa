// The ban list and its file: one ban per line,
//   <IPv4 address> <end as Unix time, 0 = for ever> <reason to the end of the line>
// with # comments. The list keeps the order bans were made in, with an index
// by address beside it: an admission asks for one address, and a file of
// millions of bans (a list kept from elsewhere) loads in one pass. Changes
// come from the console one at a time, so whole-file rewrites are all it
// takes.
#include "server/bans.h"

#include "server/ban_port.h"

#include <cstddef>
#include <cstdlib>
#include <ctime>

#include "server/ban_port.h"
#include "util/config.h"
#include "util/files.h"
#include "util/platform.h"

namespace vyr {

namespace {

const char* const kFileHeader =
    "# Баны сервера VYR Core: адрес IPv4, конец бана (Unix-время в секундах, 0 = навсегда), причина.\n"
    "# Файл пишет сервер (команды ban, banip, unban); править вручную можно, пока сервер остановлен.\n";

// A reason is one line in the file and in a refusal: line breaks and other
// control bytes become blanks.
std::string oneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return trim(out);
}

// The start of a line for the log: enough to find it, cut on a character
// boundary. The log itself takes out control bytes and broken UTF-8.
std::string excerpt(const std::string& line) {
    constexpr size_t kMax = 60;
    if (line.size() <= kMax) return line;
    size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return line.substr(0, end) + "…";
}

bool readBanLine(const std::string& line, Ban& ban) {
    const size_t firstBlank = line.find_first_of(" \t");
    if (firstBlank == std::string::npos) return false;
    if (!parseIpv4(line.substr(0, firstBlank), ban.ip)) return false;
    const std::string rest = trim(line.substr(firstBlank));
    const size_t secondBlank = rest.find_first_of(" \t");
    const std::string until = rest.substr(0, secondBlank);
    if (until.empty() || until.find_first_not_of("0123456789") != std::string::npos || until.size() > 18)
        return false;
    ban.untilUnix = std::strtoll(until.c_str(), nullptr, 10);
    ban.reason = secondBlank == std::string::npos ? std::string() : oneLine(rest.substr(secondBlank));
    return true;
}

}  // namespace

bool parseIpv4(const std::string& text, uint32_t& ip) {
    uint32_t value = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        size_t digits = 0;
        unsigned number = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            number = number * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || number > 255) return false;
        value = value << 8 | number;
    }
    if (i != text.size()) return false;
    ip = value;
    return true;
}

std::string ipv4Text(uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

std::string localDateTime(int64_t unixSeconds) {
    std::tm local{};
    char text[32];
    if (!localTime(static_cast<std::time_t>(unixSeconds), local) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0)
        return std::to_string(unixSeconds);
    return text;
}

BanList::BanList() = default;
BanList::~BanList() = default;

void BanList::useStore(std::unique_ptr<BanStore> store) { store_ = std::move(store); }

void BanList::refresh() {
    std::vector<Ban> fresh;
    if (!store_ || !store_->poll(fresh)) return;
    bans_ = std::move(fresh);
    at_.clear();
    reindexFrom(0);
}

bool BanList::load(const std::string& file, std::vector<std::string>& problems) {
    path = file;
    if (store_) return true;  // the shared list arrives through refresh()
    bans_.clear();
    at_.clear();
    unread_.clear();
    std::string text;
    if (!readFile(file, text)) return !fileExists(file);
    // Each ban goes straight into the list and its index. An address banned
    // again leaves a gap where its earlier ban was (the later one holds, at
    // its own place, as add() would leave it); the gaps go in one pass at
    // the end.
    std::vector<bool> replaced;
    size_t replacedCount = 0;
    size_t unreadCount = 0;
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#') continue;
        Ban ban;
        if (readBanLine(line, ban)) {
            const auto [it, fresh] = at_.try_emplace(ban.ip, bans_.size());
            if (!fresh) {
                replaced[it->second] = true;
                ++replacedCount;
                it->second = bans_.size();
            }
            bans_.push_back(std::move(ban));
            replaced.push_back(false);
            continue;
        }
        // A file of junk is one summary, not a log line per line of it.
        if (++unreadCount <= kShownProblems)
            problems.push_back(file + ":" + std::to_string(lineNumber) +
                               ": строка не похожа на бан (адрес, Unix-время, причина), оставлена как есть: " +
                               excerpt(line));
        unread_.push_back(std::move(line));
    }
    if (unreadCount > kShownProblems)
        problems.push_back(file + ": ещё строк, не похожих на бан (оставлены как есть): " +
                           std::to_string(unreadCount - kShownProblems));
    if (replacedCount > 0) {
        size_t kept = 0;
        for (size_t i = 0; i < bans_.size(); ++i) {
            if (replaced[i]) continue;
            if (kept != i) bans_[kept] = std::move(bans_[i]);
            ++kept;
        }
        bans_.resize(kept);
        reindexFrom(0);
    }
    return true;
}

bool BanList::save(int64_t nowUnix) {
    if (store_) return true;  // each change went to the store as it was made
    std::string text = kFileHeader;
    for (const std::string& line : unread_) {
        text += line;
        text += '\n';
    }
    for (const Ban& ban : bans_) {
        if (ban.untilUnix != 0 && ban.untilUnix <= nowUnix) continue;
        text += ipv4Text(ban.ip) + " " + std::to_string(ban.untilUnix) + " " + ban.reason + "\n";
    }
    return writeFileAtomic(path, text);
}

const Ban* BanList::find(uint32_t ip, int64_t nowUnix) const {
    const auto it = at_.find(ip);
    if (it == at_.end()) return nullptr;
    const Ban& ban = bans_[it->second];
    return ban.untilUnix == 0 || ban.untilUnix > nowUnix ? &ban : nullptr;
}

void BanList::add(uint32_t ip, int64_t untilUnix, const std::string& reason) {
    removeHere(ip);
    at_[ip] = bans_.size();
    bans_.push_back(Ban{ip, untilUnix, oneLine(reason)});
    if (store_) store_->put(bans_.back());
}

bool BanList::remove(uint32_t ip) {
    if (!removeHere(ip)) return false;
    if (store_) store_->erase(ip);
    return true;
}

bool BanList::removeHere(uint32_t ip) {
    const auto it = at_.find(ip);
    if (it == at_.end()) return false;
    const size_t place = it->second;
    at_.erase(it);
    bans_.erase(bans_.begin() + static_cast<std::ptrdiff_t>(place));
    reindexFrom(place);
    return true;
}

void BanList::reindexFrom(size_t first) {
    for (size_t i = first; i < bans_.size(); ++i) at_[bans_[i].ip] = i;
}

std::vector<Ban> BanList::active(int64_t nowUnix) const {
    std::vector<Ban> out;
    for (const Ban& ban : bans_)
        if (ban.untilUnix == 0 || ban.untilUnix > nowUnix) out.push_back(ban);
    return out;
}

size_t BanList::activeCount(int64_t nowUnix) const {
    size_t count = 0;
    for (const Ban& ban : bans_)
        if (ban.untilUnix == 0 || ban.untilUnix > nowUnix) ++count;
    return count;
}

}  // namespace vyr
