/*
 * Turns arbitrary bytes into printable text in one pass. shownText asks utf8Length at each
 * position whether a well-formed sequence starts there, then copies it or writes an escape.
 * Neither function keeps state between calls.
 */
#include "base/shown.h"

namespace mappack {

// Requires at < text.size(), since the first byte is read before any length check.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;   // no overlong forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Subtracting cannot wrap, as at lies inside text.
    if (text.size() - at < n) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return n;
}

std::string shownText(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8Length(text, i);
        if (n == 1 && c >= 0x20 && c != 0x7F) {
            s += text[i];
        } else if (c == '\t' || c == '\n' || c == '\r') {
            s += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto code = static_cast<unsigned char>(text[i + 1]);
            s += "\\u00";
            s += digits[code >> 4];
            s += digits[code & 15];
        } else if (n > 1) {
            s.append(text.substr(i, n));
        } else {
            s += "\\x";
            s += digits[c >> 4];
            s += digits[c & 15];
            // Only one byte is consumed, so the next is judged afresh: E2 82 41 gives \xe2\x82A.
            i += 1;
            continue;
        }
        i += n == 0 ? 1 : n;
    }
    return s;
}

}  // namespace mappack
