/*
 * Converts bytes to base64 text and back through a 24-bit group in one integer: three bytes on one
 * side, four six-bit digits on the other. Encoding pads a short last group with "=". Decoding
 * settles the padding count first, then rebuilds each group and gives up at the first bad
 * character.
 */
#include "base/base64.h"

namespace mappack {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += Alphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes stay zero, so the single byte 0x4D gives v = 0x4D0000, digits 19
        // and 16, and the text "TQ==".
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += rest == 2 ? Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A non-empty text has at least four characters here, so size() - 2 cannot wrap.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // "=" counts as zero only in these final places; elsewhere digitValue returns -1, so
            // "T===" (padding 2) fails at its second character.
            const bool pad = last && j >= 4 - padding;
            const int d = pad ? 0 : digitValue(text[i + j]);
            if (d < 0) return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (!last || padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (!last || padding < 1) out.push_back(static_cast<std::uint8_t>(v));
        // Bits the padding leaves unused must be zero, or two texts would give the same bytes.
        if (last && padding == 1 && (v & 0xFF) != 0) return std::nullopt;
        // "TR==" gives v = 0x4D1000 and is refused here, while "TQ==" passes.
        if (last && padding == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace mappack
