// Little-endian integers, as zip records and block nonces hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace mappack {

// The width-byte integer at b[at] (width 1 to 8); b must hold it.
inline std::uint64_t readLittleEndian(ByteView b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = v << 8 | b[at + i];
    return v;
}
inline std::uint16_t le16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(readLittleEndian(b, at, 2)); }
inline std::uint32_t le32(ByteView b, std::size_t at) { return static_cast<std::uint32_t>(readLittleEndian(b, at, 4)); }
inline std::uint64_t le64(ByteView b, std::size_t at) { return readLittleEndian(b, at, 8); }

// v's lowest out.size() bytes (8 at most) into out, lowest first.
inline void storeLittleEndian(std::span<std::uint8_t> out, std::uint64_t v) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The same, appended: width bytes.
inline void appendLittleEndian(Bytes& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace mappack
