#include "util/text.h"

namespace vyr {

void utf8Append(std::string& out, unsigned int cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf8Sanitize(const std::string& s, size_t limit) {
    std::string out;
    size_t count = 0;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && count < limit) {
        unsigned char lead = static_cast<unsigned char>(s[i]);
        unsigned int cp = 0;
        int follow = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if (lead < 0xC0) {
            ++i;  // a continuation byte where a character should start
            continue;
        } else if (lead < 0xE0) {
            cp = lead & 0x1Fu;
            follow = 1;
        } else if (lead < 0xF0) {
            cp = lead & 0x0Fu;
            follow = 2;
        } else {
            cp = lead & 0x07u;
            follow = 3;
        }
        size_t j = i + 1;
        bool broken = false;
        for (int k = 0; k < follow; ++k, ++j) {
            if (j >= n) return out;  // the text ends inside a character
            unsigned char c = static_cast<unsigned char>(s[j]);
            if ((c & 0xC0) != 0x80) {
                broken = true;  // resume at this byte as a new character
                break;
            }
            cp = (cp << 6) | (c & 0x3Fu);
        }
        i = j;
        if (broken) continue;
        if (cp <= 0x1F || cp == 0x7F || cp == 0xFFFD) continue;
        // Surrogates and values past U+10FFFF fit the byte pattern but are no
        // characters: passed on, they would make the text invalid UTF-8 for
        // every reader after us (clients, the log, JSON).
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
        utf8Append(out, cp);
        ++count;
    }
    return out;
}

std::string logSafe(const std::string& s) {
    // Decoding once more is cheap next to writing the line, and it gives
    // valid UTF-8 whatever came in. A tab is the one control kept: it can
    // neither end a line nor drive a terminal, and console lines quote it.
    std::string valid;
    for (size_t from = 0;;) {
        const size_t tab = s.find('\t', from);
        valid += utf8Sanitize(s.substr(from, tab == std::string::npos ? std::string::npos : tab - from), s.size());
        if (tab == std::string::npos) break;
        valid += '\t';
        from = tab + 1;
    }
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        // C1 controls (U+0080..U+009F): 0xC2 0x80..0x9F. 0x9B alone starts a
        // terminal escape sequence on some consoles.
        if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        // U+2028 and U+2029 end a line for many viewers: 0xE2 0x80 0xA8/0xA9.
        if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(valid[i + 2]) == 0xA8 || static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
            i += 2;
            continue;
        }
        out.push_back(valid[i]);
    }
    return out;
}

uint32_t joaat(const std::string& s) {
    uint32_t h = 0;
    for (unsigned char c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 0x20);
        h += c;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

}  // namespace vyr
