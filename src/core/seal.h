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
inline constexpr std::size_t GcmSize = 12;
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
// The same, from the process environment.
Result<SealingKey> loadSealingKey();

// Refuses a message longer than GCM can seal.
Result<> checkGcmLength(std::uint64_t length);

// Seals an archive piece by piece, in place. Every piece but the last must be
// a whole number of 16-byte blocks, so that any backend can take it as it is.
class PackageSealer {
public:
    // Draws a fresh nonce.
    static Result<PackageSealer> begin(const SealingKey& key);
    // The keystream of an earlier package: applying it to that package's
    // ciphertext gives the archive back (GCM's counter mode is its own inverse).
    static Result<PackageSealer> resume(const SealingKey& key, std::span<const std::uint8_t, GcmSize> nonce);

    // Signature and nonce: the package's first 16 bytes.
    std::array<std::uint8_t, 16> header() const;
    Result<> sealInPlace(std::span<std::uint8_t> piece);
    Result<crypto::GcmTag> finish();
    std::uint64_t sealedLength() const { return length_; }
    // For tests: a smaller bound than GCM's own.
    void setLimitForTesting(std::uint64_t limit) { limit_ = limit; }

private:
    PackageSealer(crypto::GcmEncryptor enc, const std::array<std::uint8_t, GcmSize>& nonce)
        : enc_(std::move(enc)), nonce_(nonce) {}
    crypto::GcmEncryptor enc_;
    std::array<std::uint8_t, GcmSize> nonce_;
    std::uint64_t length_ = 0;
    std::uint64_t limit_ = MaxGcmMessage;
};

// The whole archive in memory: signature, nonce, ciphertext and tag.
Result<Bytes> encryptZipAESGCM(ByteView zipData, const SealingKey& key);

}  // namespace mappack
