#pragma once
// The configuration file (key = value lines) and the line helpers that read it.
#include <map>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vyr {

class Config {
public:
    // Adds the file's pairs to what is held; false when it cannot be opened.
    bool load(const std::string& path);
    // The stored value (even when empty), else `def`.
    std::string get(const std::string& key, const std::string& def) const;
    // atoi reading; `def` when absent or empty.
    int getInt(const std::string& key, int def) const;
    // atof reading narrowed to float; `def` when absent or empty.
    float getFloat(const std::string& key, float def) const;
    void set(const std::string& key, const std::string& value);

    std::map<std::string, std::string> values;
    // Lines load() could not read (neither a setting nor a comment): how
    // many, and the first kShownBadLines: line number and the line's start.
    static constexpr size_t kShownBadLines = 5;
    size_t badLineCount = 0;
    std::vector<std::pair<size_t, std::string>> badLines;
};

// How the server reads one of its own keys, for the warnings below.
struct ConfigKey {
    enum class Kind { Text, List, Int, Float, Port };
    const char* name;
    Kind kind;
    int low = 0;   // Int, Float: the range the value is brought into
    int high = 0;  // (Int: none when low > high; Float: none unless low < high)
};

// Every key the server reads itself. A key added to the server belongs here
// too, or start-up calls it unknown.
const std::vector<ConfigKey>& serverConfigKeys();

// What an operator should hear about a loaded configuration, one text per
// key, in key order: a key the server does not read (naming the closest
// known key when one is near, else listed once among the keys left to
// scripts), a number that is no number or has text after it, a number brought
// into its range, a port number wrapped to its low 16 bits. Reading is not
// changed by any of this: the texts only say what the reading did.
std::vector<std::string> configWarnings(const Config& config,
                                        const std::vector<ConfigKey>& known = serverConfigKeys());

// Removes bytes 0x00..0x20 at both ends.
std::string trim(const std::string& s);
// Words separated by space, tab, LF, VT, FF or CR.
std::vector<std::string> splitWords(const std::string& s);

}  // namespace vyr
