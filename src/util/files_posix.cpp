#include "util/files.h"

namespace vyr {
bool readFile(const std::string&, std::string&) { return false; }
bool fileExists(const std::string&) { return false; }
bool isDirectory(const std::string&) { return false; }
bool isRegularFile(const std::string&) { return false; }
std::vector<DirEntry> listDirectory(const std::string&) { return {}; }
bool makeDirectories(const std::string&) { return false; }
bool writeFileAtomic(const std::string&, const std::string&) { return false; }
std::string enterExeDir() { return {}; }
}  // namespace vyr
