#pragma once
// UTF-8 cleaning, code point encoding, the model-name hash, UTF-16 to UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vyr {

// Keeps at most `limit` code points of `s`, dropping broken sequences,
// control characters (U+0000..U+001F, U+007F) and U+FFFD. Surrogates and
// values above U+10FFFF come out as U+FFFD, so the result is valid UTF-8.
std::string utf8Sanitize(const std::string& s, size_t limit);
// Text fit for one log line: valid UTF-8 without C0 controls other than
// the tab, without C1 controls (so without CR, LF and escape sequences) and
// without U+2028/U+2029.
std::string logSafe(const std::string& s);
void utf8Append(std::string& out, unsigned int cp);
// One-at-a-time hash with ASCII A-Z folded to lower case.
uint32_t joaat(const std::string& s);
// UTF-16 (one unit per wchar_t element) to UTF-8.
std::string narrow(const std::wstring& s);

}  // namespace vyr
