/*
 * Turns UTF-8 text, with surrogates let through, into UTF-16 by reading one sequence at a time and
 * appending its one or two units.
 */
#include "base/utf16.h"

#include "base/utf8.h"

namespace mappack {

namespace {

constexpr char16_t Replacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // U+1F600 leaves 0xF600: its top ten bits give 0xD83D, its low ten 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | c >> 10);
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

}  // namespace

std::u16string utf16FromWtf8(std::string_view s) {
    std::u16string out;
    // Enough for any input, as no sequence yields more units than it has bytes.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Sequence seq = readUtf8(s, i, Surrogates::Allow);
        // One replacement for the longest start of a sequence that was going well.
        if (seq.valid) {
            appendUtf16(out, seq.code);
        } else {
            out += Replacement;
        }
        i += seq.length;
    }
    return out;
}

}  // namespace mappack
