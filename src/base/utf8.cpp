/*
 * Decodes and encodes single UTF-8 sequences. The reader takes length and second-byte range from
 * the first byte, then gathers six bits from each byte that follows; callers step through a text
 * by the length it returns, valid or not.
 */
#include "base/utf8.h"

namespace mappack {

// at must be below text.size(), since the first byte is read unchecked.
Utf8Sequence readUtf8(std::string_view text, std::size_t at, Surrogates surrogates) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    // The length, and the range allowed for the second byte, which rules out
    // overlong forms and values past U+10FFFF (and surrogates, if asked).
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED && surrogates == Surrogates::Refuse) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up starts no sequence.
        return {0, 1, false};
    }
    char32_t c = b0 & (0x7Fu >> n);
    std::size_t k = 1;
    for (; k < n && at + k < text.size(); ++k) {
        const unsigned char b = byte(k);
        if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
        c = c << 6 | (b & 0x3F);
    }
    // E2 82 followed by 41 stops at k = 2, so the next read begins at the 41.
    if (k < n) return {0, k, false};
    return {c, n, true};
}

// c must not exceed U+10FFFF. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace mappack
