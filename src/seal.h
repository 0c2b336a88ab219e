// The sealed package: signature, nonce, AES-256-GCM ciphertext and tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "bytes.h"
#include "failure.h"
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

// Seals everything written into it and passes the package on to out: the
// signature and nonce at begin(), ciphertext as it comes, the tag at finish().
class Sealer final : public ByteSink {
public:
    static Result<Sealer> begin(const SealingKey& key, ByteSink& out);
    Result<> write(ByteView data) override;
    Result<> finish();
    std::uint64_t sealedLength() const { return length_; }

private:
    Sealer(crypto::GcmEncryptor enc, ByteSink& out) : enc_(std::move(enc)), out_(&out) {}
    Result<> encryptAndForward(ByteView data);
    crypto::GcmEncryptor enc_;
    ByteSink* out_;
    std::uint64_t length_ = 0;
    std::array<std::uint8_t, 16> pending_{};  // a partial block waits for more bytes
    std::size_t pendingLen_ = 0;
    Bytes scratch_;
};

// Streaming form: seals `length` bytes from zip into out.
Result<> encryptZipAESGCM(ByteSource& zip, std::uint64_t length, const SealingKey& key, ByteSink& out);
// In-memory form, for small archives.
Result<Bytes> encryptZipAESGCM(ByteView zipData, const SealingKey& key);

}  // namespace mappack
