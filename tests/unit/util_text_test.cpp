/*
 * Pins down the text helpers from util/text.h: cleaning UTF-8 for display and for the log,
 * encoding a code point, hashing with case folded, and turning UTF-16 units into UTF-8. Apart from
 * the hash test, each test walks a table of inputs and exact expected bytes, so a new case is a
 * new row. The tests share no state and can run in any order. The Cyrillic, euro and emoji
 * expectations need this source to be compiled as UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"

namespace vyr::unit {
namespace {

// Repeats the whole string, not one byte: 24 copies of a two-byte Cyrillic letter make 48 bytes,
// which shows that the limit counts code points. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Utf8Sanitize, KeepsShowableCodePointsUpToTheLimit) {
    struct Row {
        const char* what;
        std::string in;
        size_t limit;
        std::string out;
    };
    // A hex escape takes in every hex digit after it, so "\x7F" "d" must stay two literals;
    // joined, the d would become part of the escape. The nul row passes its length, 3, because
    // construction from a plain literal would stop at the nul.
    const std::vector<Row> rows = {
        {"empty", "", 10, ""},
        {"limit zero", "abc", 0, ""},
        {"ascii cut", "abc", 2, "ab"},
        {"cyrillic cut at 24", repeat("Я", 30), 24, repeat("Я", 24)},
        {"controls dropped without using the limit", "a\tb\nc\x7F" "d", 3, "abc"},
        {"nul dropped", std::string("a\0b", 3), 5, "ab"},
        {"truncated two-byte letter at the end", "ab\xD0", 10, "ab"},
        {"truncated three-byte character at the end", "a\xE2\x82", 10, "a"},
        {"lead byte then ascii", "\xD0" "A", 10, "A"},
        {"lead byte inside three-byte char then ascii", "\xE2\x82" "Z", 10, "Z"},
        {"stray continuation bytes", "\x80\xBF" "x", 10, "x"},
        {"overlong A", "\xC1\x81", 10, "A"},
        {"overlong nul dropped", "\xC0\x80" "b", 10, "b"},
        {"replacement char dropped", "a\xEF\xBF\xBD" "b", 10, "ab"},
        {"C1 control passes", "\xC2\x85", 10, "\xC2\x85"},
        {"four-byte emoji", "\xF0\x9F\x98\x80", 10, "\xF0\x9F\x98\x80"},
        {"mixed limit counts code points", "Яa€b", 3, "Яa€"},
        {"lead byte followed by lead byte", "\xD0\xD0\x90", 10, "\xD0\x90"},
        {"surrogate becomes U+FFFD", "a\xED\xA0\x80" "b", 10, "a\xEF\xBF\xBD" "b"},
        {"last surrogate becomes U+FFFD", "\xED\xBF\xBF", 10, "\xEF\xBF\xBD"},
        {"U+10FFFF passes", "\xF4\x8F\xBF\xBF", 10, "\xF4\x8F\xBF\xBF"},
        {"above U+10FFFF becomes U+FFFD", "\xF4\x90\x80\x80", 10, "\xEF\xBF\xBD"},
        {"five-bit lead above the range becomes U+FFFD", "\xF7\xBF\xBF\xBF" "x", 10, "\xEF\xBF\xBD" "x"},
        {"replacement counts against the limit", "\xED\xA0\x80" "ab", 2, "\xEF\xBF\xBD" "a"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by its
    // label.
    for (const Row& row : rows) {
        EXPECT_EQ(utf8Sanitize(row.in, row.limit), row.out) << row.what;
    }
}

TEST(LogSafe, LeavesOneLineOfValidTextWithoutControls) {
    struct Row {
        const char* what;
        std::string in;
        std::string out;
    };
    // Unlike utf8Sanitize, which keeps U+0085, logSafe must drop it. In the invalid-bytes row the
    // surrogate turns into U+FFFD, while the lone 0xFF vanishes.
    const std::vector<Row> rows = {
        {"plain text stays", "Игрок 1: привет", "Игрок 1: привет"},
        {"line feed and carriage return go", "evil\n[2026-01-01 00:00:00] x\r", "evil[2026-01-01 00:00:00] x"},
        {"escape sequence loses its escape", "a\x1b[2Jb", "a[2Jb"},
        {"C1 controls go", "a\xC2\x85\xC2\x9B" "31mb", "a31mb"},
        {"U+00A0 stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"line and paragraph separators go", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "abc"},
        {"other punctuation of that block stays", "a\xE2\x80\xA6", "a\xE2\x80\xA6"},
        {"invalid bytes made valid", "a\xED\xA0\x80\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"a tab stays", "a\tb\x01" "c", "a\tbc"},
    };
    for (const Row& row : rows) EXPECT_EQ(logSafe(row.in), row.out) << row.what;
}

TEST(Utf8Append, WritesTheStandardByteLayout) {
    struct Row {
        unsigned int cp;
        std::string bytes;
    };
    // Rows sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
    // 0x10000.
    const std::vector<Row> rows = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x42F, "Я"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "€"},
        {0xD800, "\xED\xA0\x80"},  // surrogates are encoded like anything else
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Row& row : rows) {
        // The existing "x" must survive, which proves that the call appends and does not
        // overwrite.
        std::string out = "x";
        utf8Append(out, row.cp);
        EXPECT_EQ(out, "x" + row.bytes) << std::hex << row.cp;
    }
}

TEST(Joaat, HashesWithAsciiCaseFolded) {
    EXPECT_EQ(joaat(""), 0u);
    // A fixed number, not just equality between spellings, catches a change to the hash itself.
    EXPECT_EQ(joaat("abc"), 3977453403u);
    EXPECT_EQ(joaat("ABC"), 3977453403u);
    EXPECT_EQ(joaat("aBc"), 3977453403u);
    // Only ASCII folds: Cyrillic capitals and small letters differ.
    EXPECT_NE(joaat("Я"), joaat("я"));
    // Bytes just outside A..Z are not folded.
    EXPECT_NE(joaat("@"), joaat("`"));
    // These characters are 0x5B and 0x7B, exactly 0x20 apart like a capital and its small letter,
    // so a fold with a range one too wide would make them collide.
    EXPECT_NE(joaat("["), joaat("{"));
}

TEST(Narrow, ConvertsUtf16UnitsToUtf8) {
    struct Row {
        const char* what;
        std::wstring in;
        std::string out;
    };
    // Units are listed one by one so that surrogates stay separate even where wchar_t has 32 bits.
    // The pair works out as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
    const std::vector<Row> rows = {
        {"empty", L"", ""},
        {"ascii", L"server", "server"},
        {"cyrillic folder", std::wstring{0x0421, 0x0435, 0x0440, 0x0432}, "Серв"},
        {"surrogate pair", std::wstring{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"lone high surrogate", std::wstring{L'a', 0xD83D, L'b'}, "a\xEF\xBF\xBD" "b"},
        {"lone low surrogate", std::wstring{0xDE00}, "\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) EXPECT_EQ(narrow(row.in), row.out) << row.what;
}

}  // namespace
}  // namespace vyr::unit
