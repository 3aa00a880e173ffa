#include "util/config.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "util/files.h"

namespace vyr {

namespace {

void takeLine(Config& config, std::string line, bool first, size_t number) {
    // The byte-order mark that some editors put in front of UTF-8 files.
    // Only the whole mark: a first line that merely begins with another
    // character whose UTF-8 form starts with 0xEF keeps its bytes.
    if (first && line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
        static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF) {
        line.erase(0, 3);
    }
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        // Kept for configWarnings: the first few as they are, the rest counted.
        if (++config.badLineCount <= Config::kShownBadLines)
            config.badLines.emplace_back(number, line.substr(0, 60));
        return;
    }
    config.set(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
}

}  // namespace

bool Config::load(const std::string& path) {
    // Some platforms open a folder for reading; it is still no settings file.
    if (isDirectory(path)) return false;
    std::FILE* f = fileOpen(path, "rb");
    if (!f) return false;
    std::string line;
    bool first = true;
    size_t number = 0;
    char chunk[4096];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                takeLine(*this, line, first, ++number);
                first = false;
                line.clear();
            } else {
                line.push_back(chunk[i]);
            }
        }
        if (n < sizeof chunk) break;
    }
    // The last line needs no line feed; after a read error it may be cut
    // short, so only a clean end of file takes it.
    if (!std::ferror(f) && !line.empty()) takeLine(*this, line, first, ++number);
    std::fclose(f);
    return true;
}

std::string Config::get(const std::string& key, const std::string& def) const {
    auto it = values.find(key);
    return it == values.end() ? def : it->second;
}

int Config::getInt(const std::string& key, int def) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return def;
    // atoi's reading, but a number beyond int (undefined for atoi) is held at
    // the nearest end instead of wrapping into something unrelated.
    long long v = std::strtoll(it->second.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

float Config::getFloat(const std::string& key, float def) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return def;
    return static_cast<float>(std::strtod(it->second.c_str(), nullptr));
}

void Config::set(const std::string& key, const std::string& value) { values[key] = value; }

const std::vector<ConfigKey>& serverConfigKeys() {
    using K = ConfigKey::Kind;
    static const std::vector<ConfigKey> keys = {
        {"name", K::Text},
        {"gamemode", K::Text},
        {"port", K::Port},
        {"maxplayers", K::Int, 1, 1000},
        {"max_per_ip", K::Int, 1, 1000},
        {"tickrate", K::Int, 5, 60},
        {"hour", K::Int, 0, 23},
        {"weather", K::Text},
        {"minute_seconds", K::Float},
        {"script_timeout", K::Float, 0, 3600},
        {"script_memory_mb", K::Int, 0, 65536},
        {"resource_watch", K::Int, 0, 1},
        {"resource_watch_quiet_ms", K::Int, 20, 60000},
        {"resources", K::List},
        {"listed", K::Int, 1, 0},
        {"master", K::Text},
        {"database", K::Text},
        {"db_max_pending", K::Int, 1, 1000000},
        {"db_max_pending_mb", K::Int, 1, 65536},
        {"log_lines_per_second", K::Int, 0, 100000},
        {"log_burst", K::Int, 1, 1000000},
        {"log_max_mb", K::Int, 0, 1048576},
        {"log_keep", K::Int, 1, 1000},
        {"proof_timeout", K::Float},
        {"ack_timeout", K::Float},
        {"reconnect_silence", K::Float},
        {"reply_bytes_per_second", K::Float},
        {"reply_burst_bytes", K::Float},
        {"reply_total_bytes_per_second", K::Float},
        {"reply_total_burst_bytes", K::Float},
        {"connects_per_second", K::Float},
        {"connect_burst", K::Float},
        {"max_datagrams_per_pass", K::Int, 64, 1000000},
        {"max_reliable_messages", K::Int, 1024, 100000000},
        {"max_reliable_mb", K::Int, 1, 65536},
        {"fragment_budget_mb", K::Int, 9, 65536},
        {"fragment_timeout", K::Float},
        {"chat_per_second", K::Float},
        {"chat_burst", K::Float},
        {"commands_per_second", K::Float},
        {"command_burst", K::Float},
        {"events_per_second", K::Float},
        {"event_burst", K::Float},
        {"event_bytes_per_second", K::Float},
        {"event_burst_bytes", K::Float},
        {"flood_kick_seconds", K::Float},
        {"rcon_password", K::Text},
        {"rcon_port", K::Int, 0, 65535},
        {"rcon_bind", K::Text},
        {"metrics_port", K::Int, 0, 65535},
        {"metrics_bind", K::Text},
        {"a2s", K::Int, 1, 0},
    };
    return keys;
}

namespace {

std::string lowerAscii(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insert, delete, replace) between two short texts.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known key an unknown one was most likely meant to be, or null when
// none is near: a key far from all of them is a script's own setting.
const ConfigKey* closestKey(const std::string& key, const std::vector<ConfigKey>& known) {
    const std::string lower = lowerAscii(key);
    const ConfigKey* best = nullptr;
    size_t bestDistance = 0;
    for (const ConfigKey& k : known) {
        const std::string name = k.name;
        // Short names are near too much by two edits ("hour" and "port").
        const size_t allowed = name.size() <= 4 ? 1 : 2;
        // The distance is at least the difference in length; a key of a junk
        // file may be megabytes long and is near nothing.
        if (lower.size() > name.size() + allowed || name.size() > lower.size() + allowed) continue;
        const size_t d = editDistance(lower, name);
        if (d > allowed) continue;
        if (best == nullptr || d < bestDistance) {
            best = &k;
            bestDistance = d;
        }
    }
    return best;
}

// How a number was read: none at all, a number with text after it, or clean.
enum class NumberShape { Clean, NoNumber, TextAfter };

NumberShape numberShape(const std::string& value, bool isFloat) {
    const char* start = value.c_str();
    char* end = nullptr;
    if (isFloat)
        (void)std::strtod(start, &end);
    else
        (void)std::strtoll(start, &end, 10);
    if (end == start) return NumberShape::NoNumber;
    return *end == '\0' ? NumberShape::Clean : NumberShape::TextAfter;
}

// A float the way people write it: 2.5, 0.1, 1e+20.
std::string floatText(float v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(v));
    return buffer;
}

}  // namespace

std::vector<std::string> configWarnings(const Config& config, const std::vector<ConfigKey>& known) {
    using K = ConfigKey::Kind;
    std::vector<std::string> out;
    std::string scriptOnly;
    constexpr size_t kShownNear = 5;
    constexpr size_t kShownScriptOnly = 50;
    size_t nearCount = 0;
    size_t scriptOnlyCount = 0;
    for (const auto& entry : config.values) {
        // A named reference, not a structured binding: clang 14 cannot capture those.
        const std::string& key = entry.first;
        const std::string& value = entry.second;
        auto it = std::find_if(known.begin(), known.end(),
                               [&](const ConfigKey& k) { return key == k.name; });
        if (it == known.end()) {
            // A file of junk is a few named lines and counts, not a line per key.
            if (const ConfigKey* near = closestKey(key, known)) {
                if (++nearCount <= kShownNear)
                    out.push_back("Настройка '" + key +
                                  "' серверу неизвестна и ни на что не влияет; возможно, имелась в виду '" +
                                  near->name + "'");
            } else if (++scriptOnlyCount <= kShownScriptOnly) {
                scriptOnly += (scriptOnly.empty() ? "" : ", ") + key.substr(0, 60);
            }
            continue;
        }
        const ConfigKey& k = *it;
        if (value.empty() || k.kind == K::Text || k.kind == K::List) continue;

        std::vector<std::string> notes;
        const NumberShape shape = numberShape(value, k.kind == K::Float);
        if (k.kind == K::Float) {
            const float read = config.getFloat(key, 0.0f);
            if (shape == NumberShape::NoNumber)
                notes.push_back("не число, прочитано как " + floatText(read));
            else if (shape == NumberShape::TextAfter)
                notes.push_back("прочитано только число " + floatText(read) + ", остальное отброшено");
            const auto low = static_cast<float>(k.low);
            const auto high = static_cast<float>(k.high);
            if (k.low < k.high && (read < low || read > high)) {
                notes.push_back("вне диапазона " + std::to_string(k.low) + ".." + std::to_string(k.high) +
                                ", взято " + floatText(std::min(std::max(read, low), high)));
            }
        } else {
            const int read = config.getInt(key, 0);
            if (shape == NumberShape::NoNumber)
                notes.push_back("не число, прочитано как " + std::to_string(read));
            else if (shape == NumberShape::TextAfter)
                notes.push_back("прочитано только число " + std::to_string(read) + ", остальное отброшено");
            if (k.kind == K::Int && k.low <= k.high && (read < k.low || read > k.high)) {
                notes.push_back("вне диапазона " + std::to_string(k.low) + ".." + std::to_string(k.high) +
                                ", взято " + std::to_string(std::min(std::max(read, k.low), k.high)));
            }
            if (k.kind == K::Port && (read < 0 || read > 0xFFFF)) {
                notes.push_back("вне диапазона 0..65535, на деле открыт UDP порт " +
                                std::to_string(read & 0xFFFF));
            }
        }
        if (notes.empty()) continue;
        std::string text = "Настройка " + key + " = '" + value + "': " + notes[0];
        for (size_t i = 1; i < notes.size(); ++i) text += "; " + notes[i];
        out.push_back(text);
    }
    // and N more
    if (scriptOnlyCount > kShownScriptOnly)
        scriptOnly += " … и ещё " + std::to_string(scriptOnlyCount - kShownScriptOnly);
    if (!scriptOnly.empty()) {
        out.push_back("Настройки, которые не прочитали ни сервер, ни скрипты запущенных ресурсов (GetConvar): " +
                      scriptOnly);
    }
    if (nearCount > kShownNear) {
        // more unknown settings that resemble the server's own
        out.push_back("Ещё неизвестных настроек, похожих на настройки сервера: " +
                      std::to_string(nearCount - kShownNear));
    }
    for (const auto& line : config.badLines) {
        // line N of the settings file is not "key = value" and was skipped
        out.push_back("Строка " + std::to_string(line.first) +
                      " файла настроек не вида 'ключ = значение', пропущена: " + line.second);
    }
    if (config.badLineCount > config.badLines.size()) {
        // more lines of the settings file skipped
        out.push_back("Ещё строк файла настроек не вида 'ключ = значение', пропущено: " +
                      std::to_string(config.badLineCount - config.badLines.size()));
    }
    return out;
}

std::string trim(const std::string& s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && static_cast<unsigned char>(s[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(s[end - 1]) <= 0x20) --end;
    return s.substr(begin, end - begin);
}

std::vector<std::string> splitWords(const std::string& s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !blank(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

}  // namespace vyr
