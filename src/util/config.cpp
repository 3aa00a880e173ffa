#include "util/config.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "util/files.h"

namespace vyr {

namespace {

void takeLine(Config& config, std::string line, bool first) {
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
    if (eq == std::string::npos) return;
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
    char chunk[4096];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                takeLine(*this, line, first);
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
    if (!std::ferror(f) && !line.empty()) takeLine(*this, line, first);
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
