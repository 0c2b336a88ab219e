#include "base/shown.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace mappack {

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
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const Utf8Sequence seq = readUtf8(text, i);
        if (seq.valid && seq.length == 1 && c >= 0x20 && c != 0x7F) {
            s += text[i];
        } else if (c == '\t' || c == '\n' || c == '\r') {
            s += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
        } else if (seq.valid && seq.length > 1) {
            if ((seq.code >= 0x80 && seq.code <= 0x9F) || isFormatCharacter(seq.code)) {
                const int width = seq.code > 0xFFFF ? 8 : 4;
                s += width == 8 ? "\\U" : "\\u";
                appendHex(s, seq.code, width);
            } else {
                s.append(text.substr(i, seq.length));
            }
        } else {
            s += "\\x";
            appendHex(s, c, 2);
            i += 1;
            continue;
        }
        i += seq.length;
    }
    return s;
}

}  // namespace mappack
