// utf8Sanitize on any bytes with any limit. The result must be valid UTF-8:
// a sequence of whole characters, each in its shortest form (a lead byte and
// exactly the continuation bytes it announces), none a surrogate or beyond
// U+10FFFF; hold no control character; count at most `limit` characters;
// and come back unchanged when cleaned again, except for the U+FFFD that
// stand in for surrogates and values beyond U+10FFFF (U+FFFD in the input
// is dropped, so a second cleaning drops those too).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "util/text.h"

using vyr::fuzz::fuzzCheck;

namespace {

// Decodes one character of a sanitized text; false when the bytes at `i` do
// not form a whole shortest-form character.
bool nextCharacter(const std::string& s, size_t& i, uint32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[i]);
    int follow = 0;
    if (lead < 0x80) {
        cp = lead;
    } else if (lead >= 0xC0 && lead < 0xE0) {
        cp = lead & 0x1Fu;
        follow = 1;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        cp = lead & 0x0Fu;
        follow = 2;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        cp = lead & 0x07u;
        follow = 3;
    } else {
        return false;
    }
    if (i + 1 + static_cast<size_t>(follow) > s.size()) return false;
    for (int k = 1; k <= follow; ++k) {
        const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    static const uint32_t kShortestBelow[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kShortestBelow[follow]) return false;
    i += 1 + static_cast<size_t>(follow);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the limit; 0 and the two real limits come often.
    const size_t limit = data[0] < 200 ? data[0] % 40 : (data[0] & 1 ? 24 : 200);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string out = vyr::utf8Sanitize(text, limit);
    fuzzCheck(out.size() <= text.size(), "output longer than the input");
    size_t characters = 0;
    for (size_t i = 0; i < out.size();) {
        uint32_t cp = 0;
        fuzzCheck(nextCharacter(out, i, cp), "output holds a broken or overlong character");
        fuzzCheck(cp > 0x1F && cp != 0x7F, "output holds a control character");
        fuzzCheck(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF), "output holds a surrogate or a value past U+10FFFF");
        ++characters;
    }
    fuzzCheck(characters <= limit, "more characters than the limit");
    std::string withoutStandIns = out;
    for (size_t at; (at = withoutStandIns.find("\xEF\xBF\xBD")) != std::string::npos;) withoutStandIns.erase(at, 3);
    fuzzCheck(vyr::utf8Sanitize(out, limit) == withoutStandIns, "cleaning twice changes more than the stand-ins");
    return 0;
}
