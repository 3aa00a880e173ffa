#include "util/config_sources.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "util/files.h"

namespace vyr {

namespace {

std::string lowerAscii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One trailing line end, as editors and `echo` leave it; systemd does the
// same with credentials. Nothing else: a password may end in blanks.
std::string withoutLineEnd(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

const char* originText(ConfigOrigin origin) {
    switch (origin) {
        case ConfigOrigin::Environment:
            return "из окружения";
        case ConfigOrigin::EnvironmentFile:
            return "из файла, названного в окружении";
        case ConfigOrigin::CommandLine:
            return "из командной строки";
    }
    return "";
}

// Masks the value of every "password=" parameter (libpq's key=value form
// and URL query parameters): up to the next '&' or blank.
std::string maskPasswordParameters(std::string s) {
    const std::string needle = "password=";
    size_t from = 0;
    for (;;) {
        const size_t at = lowerAscii(s).find(needle, from);
        if (at == std::string::npos) return s;
        const size_t begin = at + needle.size();
        size_t end = begin;
        while (end < s.size() && s[end] != '&' && s[end] != ' ' && s[end] != '\t') ++end;
        s.replace(begin, end - begin, "***");
        from = begin + 3;
    }
}

}  // namespace

std::string environmentName(const std::string& key) {
    std::string name = "VYR_";
    for (char c : key) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return name;
}

bool gatherOverrides(const Config& config, const EnvironmentLookup& lookup, const std::vector<std::string>& sets,
                     std::vector<ConfigOverride>& out, std::string& error, const std::vector<ConfigKey>& known) {
    std::vector<ConfigOverride> found;
    std::set<std::string> keys;
    for (const ConfigKey& k : known) keys.insert(k.name);
    for (const auto& entry : config.values) keys.insert(entry.first);
    for (const std::string& key : keys) {
        if (key.empty()) continue;
        const std::string name = environmentName(key);
        std::string direct;
        std::string path;
        const bool hasDirect = lookup(name, direct);
        const bool hasFile = lookup(name + "_FILE", path);
        if (hasDirect && hasFile) {
            // Which one was meant is a guess either way; a wrong password
            // taken silently is worse than a server that does not start.
            error = "Заданы и " + name + ", и " + name + "_FILE: оставьте одно";
            return false;
        }
        if (hasDirect) {
            found.push_back({key, direct, ConfigOrigin::Environment, name});
        } else if (hasFile) {
            std::string content;
            if (path.empty() || !isRegularFile(path) || !readFile(path, content)) {
                error = "Не удалось прочитать файл " + path + " из " + name + "_FILE";
                return false;
            }
            found.push_back({key, withoutLineEnd(content), ConfigOrigin::EnvironmentFile, name + "_FILE"});
        }
    }
    for (const std::string& text : sets) {
        const size_t eq = text.find('=');
        const std::string key = eq == std::string::npos ? std::string() : trim(text.substr(0, eq));
        if (key.empty()) {
            // The text itself stays out of the message: it may be a password
            // typed without its key.
            error = "--set ждёт ключ=значение";
            return false;
        }
        found.push_back({key, trim(text.substr(eq + 1)), ConfigOrigin::CommandLine, ""});
    }
    out = std::move(found);
    return true;
}

void applyOverrides(Config& config, const std::vector<ConfigOverride>& overrides) {
    for (const ConfigOverride& o : overrides) config.set(o.key, o.value);
}

std::vector<std::string> describeOverrides(const std::vector<ConfigOverride>& overrides) {
    std::vector<std::string> lines;
    for (const ConfigOverride& o : overrides) {
        std::string line = "Настройка " + o.key + " взята " + originText(o.origin);
        if (!o.variable.empty()) line += " (" + o.variable + ")";
        line += ": " + shownValue(o.key, o.value);
        lines.push_back(line);
    }
    return lines;
}

bool isSecretKey(const std::string& key) {
    const std::string lower = lowerAscii(key);
    for (const char* word : {"password", "secret", "token"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string shownValue(const std::string& key, const std::string& value) {
    if (isSecretKey(key)) return value.empty() ? std::string() : "***";
    std::string shown = maskPasswordParameters(value);
    // scheme://user:password@host/...: the password is what lies between
    // the first ':' of the part before the last '@' of the authority and
    // that '@'. The authority ends at the query; a '/' inside an unencoded
    // password is masked along with it rather than shown.
    const size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const size_t begin = scheme + 3;
        const size_t query = std::min(shown.find('?', begin), shown.size());
        const size_t at = shown.rfind('@', query == 0 ? 0 : query - 1);
        if (at != std::string::npos && at >= begin) {
            const size_t colon = shown.find(':', begin);
            if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
        }
    }
    return shown;
}

}  // namespace vyr
