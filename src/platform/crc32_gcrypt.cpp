// CRC-32 from libgcrypt (carry-less multiply where the CPU has it).
//
// libgcrypt's CRC always starts from an empty message, so a running value is
// continued arithmetically: for messages A and B over GF(2),
//   crc(A B) = crc(A) * x^(8 |B|) mod P  xor  crc(B),
// the pre- and post-inversion of both values cancelling out.
#include <gcrypt.h>

#include <mutex>

#include "platform/crc32.h"

namespace mappack::checksum {

namespace {

constexpr std::uint32_t Polynomial = 0xEDB88320;  // bit-reflected: bit 31 is x^0

// a * b mod P in the reflected representation.
std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ Polynomial : b >> 1;  // b *= x
    }
    return product;
}

// x^(8 n) mod P, by squaring.
std::uint32_t shiftByBytes(std::uint64_t n) {
    std::uint32_t result = 1u << 31;  // 1
    std::uint32_t power = 1u << 23;   // x^8
    for (; n != 0; n >>= 1) {
        if (n & 1) result = multiplyModP(power, result);
        power = multiplyModP(power, power);
    }
    return result;
}

void initialise() {
    // The same set-up as the cipher backend's; whichever comes first does it.
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_check_version(GCRYPT_VERSION);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

}  // namespace

std::uint32_t crc32(std::uint32_t crc, ByteView data) {
    if (data.empty()) return crc;
    initialise();
    unsigned char digest[4];
    gcry_md_hash_buffer(GCRY_MD_CRC32, digest, data.data(), data.size());
    // libgcrypt gives the value most significant byte first.
    const std::uint32_t fresh = static_cast<std::uint32_t>(digest[0]) << 24 |
                                static_cast<std::uint32_t>(digest[1]) << 16 |
                                static_cast<std::uint32_t>(digest[2]) << 8 | digest[3];
    if (crc == 0) return fresh;
    return multiplyModP(shiftByBytes(data.size()), crc) ^ fresh;
}

}  // namespace mappack::checksum
