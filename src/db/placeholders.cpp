// The one SQL scanner of the project: just enough of the lexical rules to
// tell a placeholder or a type name from the same characters in quoted text.
#include "db/placeholders.h"

#include <cctype>

namespace vyr {

namespace {

// Bytes from 0x80 up count, so a UTF-8 name stays one word. The cast matters: a negative char
// passed to isalnum is undefined.
bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Length of "$tag$" starting at `i`, or 0 when no dollar quote starts there.
size_t dollarTagLength(const std::string& s, size_t i) {
    if (i > 0 && isIdentChar(s[i - 1])) return 0;  // a$b is a name
    size_t j = i + 1;
    if (j < s.size() && isDigit(s[j])) return 0;  // $1
    // No character of a tag may be a space or punctuation, so a lone `$` before other text ends
    // here with 0.
    while (j < s.size() && s[j] != '$') {
        const char c = s[j];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
              static_cast<unsigned char>(c) >= 0x80))
            return 0;
        ++j;
    }
    if (j >= s.size()) return 0;
    // Both dollar signs count: `$$` gives 2, `$fn$` gives 4.
    return j - i + 1;
}

bool equalsUpper(const std::string& word, const char* upper) {
    size_t i = 0;
    for (; upper[i]; ++i) {
        if (i >= word.size() || std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) return false;
    }
    // Rejects a longer word that merely starts the same: SERIAL8 is not SERIAL.
    return i == word.size();
}

enum class Engine { Postgres, Sqlite };

// A single pass in which each branch moves `i` forward, copying or rewriting what it consumed.
// Branches that `continue` set or keep `afterName` themselves; the others fall through to the
// reset at the bottom.
PlaceholderSql scan(const std::string& sql, Engine engine) {
    PlaceholderSql out;
    out.text.reserve(sql.size() + 8);
    const size_t n = sql.size();
    size_t i = 0;
    int questions = 0;
    int highestNumbered = 0;
    // Type names are translated in the column list of a CREATE TABLE only,
    // right after a column's name: `serial` as a name stays a name.
    bool firstWord = true;
    bool definesTable = false;
    int depth = 0;
    bool afterName = false;
    // Copies sql[from, to) unchanged and moves on.
    auto copyTo = [&](size_t to) {
        // Unterminated quotes hand in a position past the end; the clamp makes them run to the end
        // of the text.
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
            // A double-quoted name can be a column's name, so a type may follow it; a string
            // literal cannot.
            afterName = c == '"';
            continue;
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
        } else if (c == '$' && i + 1 < n && isDigit(sql[i + 1]) && (i == 0 || !isIdentChar(sql[i - 1]))) {
            size_t j = i + 1;
            int number = 0;
            while (j < n && isDigit(sql[j])) {
                // Stops growing at six digits, so a long run of digits cannot overflow; the rest
                // are still consumed.
                if (number < 100000) number = number * 10 + (sql[j] - '0');
                ++j;
            }
            if (number > highestNumbered) highestNumbered = number;
            if (engine == Engine::Sqlite) {
                out.text += '?';
                out.text.append(sql, i + 1, j - i - 1);
                i = j;
            } else {
                copyTo(j);
            }
        } else if (c == '$') {
            const size_t tag = dollarTagLength(sql, i);
            if (tag == 0) {
                copyTo(i + 1);
                continue;
            }
            // Only the identical tag closes the body, so `$b$` or `?` inside `$a$ ... $a$` is
            // plain text.
            const size_t close = sql.find(sql.substr(i, tag), i + tag);
            copyTo(close == std::string::npos ? n : close + tag);
        } else if (c == '?') {
            ++questions;
            if (engine == Engine::Postgres) {
                out.text += '$';
                out.text += std::to_string(questions);
            } else {
                out.text += '?';
            }
            ++i;
            // SQLite's ?NNN: numbered by the script.
            if (engine == Engine::Sqlite && i < n && isDigit(sql[i])) {
                // Takes back the count made above: `?5` is a numbered parameter and raises the
                // highest number to 5 instead.
                --questions;
                int number = 0;
                while (i < n && isDigit(sql[i])) {
                    if (number < 100000) number = number * 10 + (sql[i] - '0');
                    out.text += sql[i++];
                }
                if (number > highestNumbered) highestNumbered = number;
            }
        } else if (isIdentChar(c) && !isDigit(c)) {
            size_t j = i;
            while (j < n && isIdentChar(sql[j])) ++j;
            const std::string word = sql.substr(i, j - i);
            if (firstWord) {
                definesTable = equalsUpper(word, "CREATE");
                firstWord = false;
            }
            // In `CREATE TABLE t (serial BIGSERIAL)` the first word inside follows `(`, so it
            // stays a name; the second follows that name at depth 1 and becomes INTEGER.
            if (engine == Engine::Sqlite && definesTable && depth == 1 && afterName &&
                (equalsUpper(word, "BIGSERIAL") || equalsUpper(word, "SERIAL"))) {
                out.text += "INTEGER";
                i = j;
            } else {
                copyTo(j);
            }
            afterName = true;
            continue;
        } else {
            if (c == '(') ++depth;
            if (c == ')') --depth;
            copyTo(i + 1);
            // Spaces keep `afterName`, or a type would never be seen as following its column's
            // name.
            if (std::isspace(static_cast<unsigned char>(c))) continue;
        }
        afterName = false;
    }
    out.mixed = questions > 0 && highestNumbered > 0;
    // Numbered parameters count by the highest, not by occurrences: `$2, $1, $2` takes 2, and `$3`
    // alone takes 3.
    out.count = questions > 0 ? questions : highestNumbered;
    return out;
}

}  // namespace

// PostgresBackend::run checks `mixed` before it compares `count` with the values given, since for
// a mixed statement `count` covers the `?` marks alone.
PlaceholderSql numberPlaceholders(const std::string& sql) { return scan(sql, Engine::Postgres); }

PlaceholderSql sqlitePlaceholders(const std::string& sql) { return scan(sql, Engine::Sqlite); }

}  // namespace vyr
