// The one SQL scanner of the project: just enough of the lexical rules to
// tell a placeholder from a question mark that belongs to quoted text.
#include "db/placeholders.h"

#include <cctype>

namespace vyr {

namespace {

bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Length of "$tag$" starting at `i`, or 0 when no dollar quote starts there.
size_t dollarTagLength(const std::string& s, size_t i) {
    if (i > 0 && isIdentChar(s[i - 1])) return 0;  // a$b is a name
    size_t j = i + 1;
    if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) return 0;  // $1
    while (j < s.size() && s[j] != '$') {
        const char c = s[j];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
              static_cast<unsigned char>(c) >= 0x80))
            return 0;
        ++j;
    }
    if (j >= s.size()) return 0;
    return j - i + 1;
}

}  // namespace

PlaceholderSql numberPlaceholders(const std::string& sql) {
    PlaceholderSql out;
    out.text.reserve(sql.size() + 8);
    const size_t n = sql.size();
    size_t i = 0;
    // Copies sql[from, to) unchanged and moves on.
    auto copyTo = [&](size_t to) {
        if (to > n) to = n;
        out.text.append(sql, i, to - i);
        i = to;
    };
    while (i < n) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            // E'...' strings take backslash escapes; elsewhere a doubled
            // quote is the escape, which this loop reads as close-and-reopen.
            const bool backslashes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                                     (i < 2 || !isIdentChar(sql[i - 2]));
            size_t j = i + 1;
            while (j < n && sql[j] != c) {
                if (backslashes && sql[j] == '\\') ++j;
                ++j;
            }
            copyTo(j + 1);
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            size_t j = sql.find('\n', i);
            copyTo(j == std::string::npos ? n : j + 1);
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            // PostgreSQL nests block comments.
            int depth = 0;
            size_t j = i;
            while (j < n) {
                if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
                    ++depth;
                    j += 2;
                } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
                    j += 2;
                    if (--depth == 0) break;
                } else {
                    ++j;
                }
            }
            copyTo(j);
        } else if (c == '$') {
            const size_t tag = dollarTagLength(sql, i);
            if (tag == 0) {
                copyTo(i + 1);
                continue;
            }
            const size_t close = sql.find(sql.substr(i, tag), i + tag);
            copyTo(close == std::string::npos ? n : close + tag);
        } else if (c == '?') {
            out.text += '$';
            out.text += std::to_string(++out.count);
            ++i;
        } else {
            copyTo(i + 1);
        }
    }
    return out;
}

}  // namespace vyr
