// The sealed package: signature, nonce, AES-256-GCM ciphertext and tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/failure.h"
#include "platform/crypto.h"

namespace mappack {

inline constexpr std::array<std::uint8_t, 4> EncryptMagic{0xFF, 0xAA, 0xFF, 0xBB};
inline constexpr std::size_t GcmTagSize = crypto::GcmTagSize;
// GCM's counter allows 2^32 - 2 blocks of plaintext in one message.
inline constexpr std::uint64_t MaxGcmMessage = 0xFFFFFFFE0;
inline constexpr std::size_t SealOverhead = EncryptMagic.size() + GcmSize + GcmTagSize;

inline constexpr const char* KeyVariable = "MAPPACK_KEY";
inline constexpr const char* KeyFileVariable = "MAPPACK_KEY_FILE";

// The 32-byte sealing key; wiped when it goes out of scope.
class SealingKey {
public:
    SealingKey() = default;
    SealingKey(const SealingKey&) = delete;
    SealingKey& operator=(const SealingKey&) = delete;
    SealingKey(SealingKey&& o) noexcept : bytes_(o.bytes_) { crypto::secureWipe(o.bytes_); }
    SealingKey& operator=(SealingKey&& o) noexcept {
        bytes_ = o.bytes_;
        crypto::secureWipe(o.bytes_);
        return *this;
    }
    ~SealingKey() { crypto::secureWipe(bytes_); }

    std::span<const std::uint8_t, crypto::AesKeySize> bytes() const { return bytes_; }
    std::span<std::uint8_t, crypto::AesKeySize> mutableBytes() { return bytes_; }

private:
    std::array<std::uint8_t, crypto::AesKeySize> bytes_{};
};

// The key from the two settings' values (nullopt: not set). Failures name the
// setting and what is wrong with it, never the key itself.
Result<SealingKey> sealingKeyFrom(const std::optional<std::string>& keyValue,
                                  const std::optional<std::string>& keyFile);
// The same, from the process environment, which is left as it is.
Result<SealingKey> sealingKeyFromEnvironment();
// The same for the programs, which also wipe MAPPACK_KEY's value where the
// process keeps it once it is read.
Result<SealingKey> loadSealingKey();

// A package's first bytes: the signature, then the nonce.
inline constexpr std::size_t SealedHeaderSize = EncryptMagic.size() + GcmSize;
using SealedHeader = std::array<std::uint8_t, SealedHeaderSize>;

bool startsWithSignature(ByteView bytes);
// The nonce of a package whose first bytes are header; nullopt unless they
// start with the signature and hold a whole header.
std::optional<std::array<std::uint8_t, GcmSize>> sealedNonce(ByteView header);

// Seals an archive piece by piece, in place. Every piece but the last must be
// a whole number of 16-byte blocks, so that any backend can take it as it is.
class PackageSealer {
public:
    // Draws a fresh nonce. maxMessage bounds the archive: GCM's own bound,
    // or less where a caller has a smaller one.
    static Result<PackageSealer> begin(const SealingKey& key, std::uint64_t maxMessage = MaxGcmMessage);
    // Under a nonce given: only to seal again, byte for byte, an archive that
    // was sealed under it before (a patch's target).
    static Result<PackageSealer> withNonce(const SealingKey& key, const std::array<std::uint8_t, GcmSize>& nonce,
                                           std::uint64_t maxMessage = MaxGcmMessage);

    SealedHeader header() const;
    // Refuses, before any of it is sealed, more bytes than the bound leaves room for.
    Result<> checkRoom(std::uint64_t more) const;
    Result<> sealInPlace(std::span<std::uint8_t> piece);
    Result<crypto::GcmTag> finish();
    std::uint64_t sealedLength() const { return length_; }

private:
    PackageSealer(crypto::GcmEncryptor enc, const std::array<std::uint8_t, GcmSize>& nonce, std::uint64_t limit)
        : enc_(std::move(enc)), nonce_(nonce), limit_(limit) {}
    crypto::GcmEncryptor enc_;
    std::array<std::uint8_t, GcmSize> nonce_;
    std::uint64_t length_ = 0;
    std::uint64_t limit_;
};

// The whole archive in memory: signature, nonce, ciphertext and tag. The
// programs seal in blocks with PackageSealer; this is the same seal in one call.
Result<Bytes> encryptZipAESGCM(ByteView zipData, const SealingKey& key);

}  // namespace mappack
