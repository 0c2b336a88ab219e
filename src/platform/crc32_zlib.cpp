// CRC-32 from zlib.
#include <zlib.h>

#include "platform/crc32.h"

namespace mappack::checksum {

std::uint32_t crc32(std::uint32_t crc, ByteView data) {
    return static_cast<std::uint32_t>(::crc32_z(crc, data.data(), data.size()));
}

}  // namespace mappack::checksum
