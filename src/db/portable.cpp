// PostgreSQL cannot hold a zero byte in text and refuses bytes that are not
// UTF-8; SQLite stores both. Refusing them before either engine sees them
// gives one behaviour, and the safe one: bytes go through DB.blob.
#include "db/portable.h"

#include <string>

#include "db/errors.h"

namespace vyr {

namespace {

// Length of the well-formed UTF-8 sequence at `p` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t utf8SequenceLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    unsigned int cp;
    unsigned int min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool validUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        const size_t len = utf8SequenceLength(p + i, s.size() - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void lowerAscii(std::string& s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

void applyPortableRules(DbResult& result, bool wrote) {
    long idColumn = -1;
    for (size_t c = 0; c < result.columns.size(); ++c) {
        lowerAscii(result.columns[c]);
        if (idColumn < 0 && result.columns[c] == "id") idColumn = static_cast<long>(c);
    }
    if (!wrote || idColumn < 0 || result.rows.empty()) return;
    const DbValue& id = result.rows.back()[static_cast<size_t>(idColumn)];
    if (id.type == DbValue::Type::Integer) {
        result.hasLastId = true;
        result.lastId = id.integer;
    }
}

std::optional<DbResult> checkTextParameters(const std::vector<DbValue>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        const DbValue& v = params[i];
        if (v.type != DbValue::Type::Text) continue;
        const std::string position = std::to_string(i + 1);
        if (v.bytes.find('\0') != std::string::npos) {
            // parameter N: a string with a zero byte is not text; pass bytes as DB.blob
            return DbResult::failure("параметр " + position +
                                         ": строка с нулевым байтом не текст; байты передавайте через DB.blob",
                                     dbcode::kInvalidText);
        }
        if (!validUtf8(v.bytes)) {
            // parameter N: the string is not UTF-8; pass bytes as DB.blob
            return DbResult::failure(
                "параметр " + position + ": строка не в UTF-8; байты передавайте через DB.blob",
                dbcode::kInvalidText);
        }
    }
    return std::nullopt;
}

}  // namespace vyr
