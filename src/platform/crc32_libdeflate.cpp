// CRC-32 from libdeflate (carry-less multiply where the CPU has it).
#include <libdeflate.h>

#include "platform/crc32.h"

namespace mappack::checksum {

std::uint32_t crc32(std::uint32_t crc, ByteView data) { return ::libdeflate_crc32(crc, data.data(), data.size()); }

}  // namespace mappack::checksum
