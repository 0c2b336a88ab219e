// CRC-32 as zip uses it, served by one library per build (chosen in CMake).
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace mappack::checksum {

// Start from 0 and feed the previous value back in.
std::uint32_t crc32(std::uint32_t crc, ByteView data);

}  // namespace mappack::checksum
