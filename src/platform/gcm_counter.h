// Where a range of one GCM message starts in counter mode, for both crypto
// backends: GCM encrypts block k of the message with counter nonce || (k + 2)
// and counts in the last 32 bits alone, so any range decrypts as plain CTR
// from there, as long as that counter does not wrap.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/crypto.h"

namespace mappack::crypto {

struct GcmRangeStart {
    std::array<std::uint8_t, 16> counter{};  // the CTR block of the range's first block
    std::size_t skip = 0;                     // bytes of that block before the range
};

// nullopt where the length bytes at offset run past the message's last counter.
inline std::optional<GcmRangeStart> gcmRangeStart(std::span<const std::uint8_t, GcmSize> nonce, std::uint64_t offset,
                                                  std::uint64_t length) {
    const std::uint64_t counter = offset / 16 + 2;
    const std::uint64_t skip = offset % 16;
    // The first test keeps the sum from wrapping; such a length fails the second anyway.
    if (length > (std::uint64_t{1} << 36) || counter + (skip + length + 15) / 16 > 0x100000000ULL) return std::nullopt;
    GcmRangeStart start;
    std::copy(nonce.begin(), nonce.end(), start.counter.begin());
    for (std::size_t i = 0; i < 4; ++i) start.counter[GcmSize + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    start.skip = static_cast<std::size_t>(skip);
    return start;
}

}  // namespace mappack::crypto
