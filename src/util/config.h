#pragma once
// The configuration file (key = value lines) and the line helpers that read it.
#include <map>
#include <string>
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
};

// Removes bytes 0x00..0x20 at both ends.
std::string trim(const std::string& s);
// Words separated by space, tab, LF, VT, FF or CR.
std::vector<std::string> splitWords(const std::string& s);

}  // namespace vyr
