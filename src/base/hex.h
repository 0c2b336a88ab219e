// Digests as people compare them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mappack {

// The lowercase hex digit of v's lowest four bits.
inline char hexDigit(std::uint64_t v) { return "0123456789abcdef"[v & 0x0F]; }

// The lowest 4 * digits bits of v as that many lowercase hex digits, leading zeros kept.
inline void appendHex(std::string& out, std::uint64_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigit(v >> shift);
}

// Bytes as lowercase hex digits, two to a byte.
inline std::string hexBytes(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) appendHex(s, b, 2);
    return s;
}

// The digest in the form the digest line shows it: 32 lowercase hex digits.
inline std::string hexDigest(std::span<const std::uint8_t, 16> d) { return hexBytes(d); }

// The value of one hexadecimal digit, either case; -1 for anything else.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills out from exactly 2 * out.size() hexadecimal digits; false if text is not that.
inline bool parseHex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace mappack
