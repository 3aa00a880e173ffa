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

// One key of a program's settings table: how it is read, what it takes when
// absent, and the line an operator reads about it. The table itself belongs
// to the program (the server keeps its own); this file only reads by it.
struct ConfigKey {
    enum class Kind {
        Text,  // the value as written
        List,  // the value as written; its reader splits it
        Int,   // atoi reading, brought into the range
        Float, // atof reading (as a float), brought into the range
        Port,  // atoi reading; only the low 16 bits count
        Flag,  // atoi reading; anything but 0 is on
    };
    const char* name;
    Kind kind;
    // Int, Float: the range a configured value is brought into; none when
    // low > high. A default is taken as it is.
    double low = 1;
    double high = 0;
    // Taken when the key is absent or empty, written as in the file.
    const char* fallback = "";
    const char* help = "";

    bool ranged() const { return low <= high; }
};

// What reading one key gave: the text (Text, List), the number (the other
// kinds, after the range) and, for the warnings, what the forgiving reading
// did to a configured value.
struct ConfigReading {
    std::string text;
    double number = 0;
    std::vector<std::string> notes;
};

ConfigReading readConfigKey(const Config& config, const ConfigKey& key);

// What an operator should hear about a loaded configuration, one text per
// key, in key order: a key none of `known` names (naming the closest known
// key when one is near, else listed once among the keys left to scripts), a
// number that is no number or has text after it, a number brought into its
// range, a port number wrapped to its low 16 bits. The texts only say what
// readConfigKey did.
std::vector<std::string> configWarnings(const Config& config, const std::vector<ConfigKey>& known);

// Removes bytes 0x00..0x20 at both ends.
std::string trim(const std::string& s);
// Words separated by space, tab, LF, VT, FF or CR.
std::vector<std::string> splitWords(const std::string& s);

}  // namespace vyr
