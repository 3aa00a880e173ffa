#include "util/config.h"

namespace vyr {
bool Config::load(const std::string&) { return false; }
std::string Config::get(const std::string& key, const std::string& def) const {
    auto it = values.find(key);
    return it == values.end() ? def : it->second;
}
int Config::getInt(const std::string&, int def) const { return def; }
float Config::getFloat(const std::string&, float def) const { return def; }
void Config::set(const std::string& key, const std::string& value) { values[key] = value; }
std::string trim(const std::string& s) { return s; }
std::vector<std::string> splitWords(const std::string&) { return {}; }
}  // namespace vyr
