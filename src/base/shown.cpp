#include "base/shown.h"

namespace mappack {

std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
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
    if (text.size() - at < n) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return n;
}

char32_t codePointAt(std::string_view text, std::size_t at, std::size_t n) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    if (n == 1) return byte(0);
    char32_t c = byte(0) & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) c = c << 6 | (byte(i) & 0x3F);
    return c;
}

bool isFormatCharacter(char32_t c) {
    // Unicode 15.1's Cf, Zl and Zp, and the other code points a renderer
    // ignores (the Hangul fillers, the grapheme joiner, the Mongolian
    // selectors, the reserved ones), as ranges in order. The variation
    // selectors are left out: they only pick a form of the character before
    // them, as in the emoji of many names.
    static constexpr struct {
        char32_t first, last;
    } ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
        {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF},
    };
    if (c < 0xAD) return false;
    for (const auto& r : ranges) {
        if (c < r.first) return false;
        if (c <= r.last) return true;
    }
    return false;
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
        } else if (n > 1) {
            const char32_t code = codePointAt(text, i, n);
            if ((code >= 0x80 && code <= 0x9F) || isFormatCharacter(code)) {
                const int width = code > 0xFFFF ? 8 : 4;
                s += width == 8 ? "\\U" : "\\u";
                for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) s += digits[(code >> shift) & 15];
            } else {
                s.append(text.substr(i, n));
            }
        } else {
            s += "\\x";
            s += digits[c >> 4];
            s += digits[c & 15];
            i += 1;
            continue;
        }
        i += n == 0 ? 1 : n;
    }
    return s;
}

}  // namespace mappack
