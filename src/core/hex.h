// Digests as people compare them.
#pragma once

#include <span>
#include <string>

#include "platform/crypto.h"

namespace mappack {

// The digest in the form the digest line shows it: 32 lowercase hex digits.
inline std::string hexDigest(const crypto::Md5Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(d.size() * 2);
    for (std::uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

}  // namespace mappack
