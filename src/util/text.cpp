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

namespace {

// Decodes `s` leniently and re-encodes at most `limit` code points that
// `keep(cp, replaced)` accepts. Broken sequences are skipped; surrogates
// and values past U+10FFFF fit the byte pattern but are no characters, so
// they come out as U+FFFD (`replaced` set): passed on, they would make the
// text invalid UTF-8 for every reader after us (clients, the log, JSON).
template <class Keep>
std::string decodeValid(const std::string& s, size_t limit, Keep keep) {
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
        bool replaced = false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = 0xFFFD;
            replaced = true;
        }
        if (!keep(cp, replaced)) continue;
        utf8Append(out, cp);
        ++count;
    }
    return out;
}

}  // namespace

std::string utf8Sanitize(const std::string& s, size_t limit) {
    return decodeValid(s, limit, [](unsigned int cp, bool replaced) {
        return !(cp <= 0x1F || cp == 0x7F || (cp == 0xFFFD && !replaced));
    });
}

std::string logSafe(const std::string& s) {
    // Decoding once more is cheap next to writing the line, and it gives
    // valid UTF-8 whatever came in. A U+FFFD is kept here: it may be what
    // an earlier cleaning put in place of something invalid. A tab is the
    // one control kept: it can neither end a line nor drive a terminal.
    return decodeValid(s, s.size(), [](unsigned int cp, bool) {
        if (cp == '\t') return true;
        // C0 controls (CR, LF, ESC), DEL, C1 controls (U+009B alone starts a
        // terminal escape sequence on some consoles), and U+2028/U+2029,
        // which end a line for many viewers.
        return !(cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029);
    });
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
