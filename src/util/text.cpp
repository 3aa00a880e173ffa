#include "util/text.h"

namespace vyr {
std::string utf8Sanitize(const std::string& s, size_t) { return s; }
void utf8Append(std::string&, unsigned int) {}
uint32_t joaat(const std::string&) { return 0; }
std::string narrow(const std::wstring&) { return {}; }
}  // namespace vyr
