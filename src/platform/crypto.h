// Cryptographic primitives, served by one library per build (chosen in CMake).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/failure.h"

namespace mappack {

// The size of a GCM nonce: 96 bits, which GCM takes as it stands.
inline constexpr std::size_t GcmSize = 12;

}  // namespace mappack

namespace mappack::crypto {

inline constexpr std::size_t AesKeySize = 32;
inline constexpr std::size_t GcmTagSize = 16;

using Md5Digest = std::array<std::uint8_t, 16>;
using GcmTag = std::array<std::uint8_t, GcmTagSize>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Name of the library behind this build, for tests and benchmarks.
const char* backendName();

class Md5 {
public:
    static Result<Md5> create();
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;
    ~Md5();
    Result<> update(ByteView data);
    Result<Md5Digest> finish();

    struct Impl;

private:
    explicit Md5(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of data in one call: where bytes read twice must be the same bytes.
Result<Sha256Digest> sha256(ByteView data);

// AES-256-GCM encryption in pieces, with empty additional data.
class GcmEncryptor {
public:
    static Result<GcmEncryptor> create(std::span<const std::uint8_t, AesKeySize> key,
                                       std::span<const std::uint8_t, GcmSize> nonce);
    GcmEncryptor(GcmEncryptor&&) noexcept;
    GcmEncryptor& operator=(GcmEncryptor&&) noexcept;
    ~GcmEncryptor();
    // out must be at least as long as in; exactly in.size() bytes are written.
    Result<> update(ByteView in, std::span<std::uint8_t> out);
    Result<GcmTag> finish();

    struct Impl;

private:
    explicit GcmEncryptor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// AES-256-GCM decryption in pieces, with empty additional data. Nothing it
// returns may be trusted until verify() has accepted the tag.
class GcmDecryptor {
public:
    static Result<GcmDecryptor> create(std::span<const std::uint8_t, AesKeySize> key,
                                       std::span<const std::uint8_t, GcmSize> nonce);
    GcmDecryptor(GcmDecryptor&&) noexcept;
    GcmDecryptor& operator=(GcmDecryptor&&) noexcept;
    ~GcmDecryptor();
    // Every piece but the last must be a whole number of 16-byte blocks; out
    // may be in itself.
    Result<> update(ByteView in, std::span<std::uint8_t> out);
    // Whether the tag authenticates everything passed to update(); false is
    // an answer, a failure means the library could not tell.
    Result<bool> verify(const GcmTag& tag);

    struct Impl;

private:
    explicit GcmDecryptor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Decrypts ciphertext that lies at any offset within one GCM message,
// without authenticating it, from a key schedule set up once: GCM's counter
// mode lets any range be decrypted on its own. One object serves one thread
// at a time; it wipes the key schedule when it goes.
class GcmRangeDecryptor {
public:
    static Result<GcmRangeDecryptor> create(std::span<const std::uint8_t, AesKeySize> key,
                                            std::span<const std::uint8_t, GcmSize> nonce);
    GcmRangeDecryptor(GcmRangeDecryptor&&) noexcept;
    GcmRangeDecryptor& operator=(GcmRangeDecryptor&&) noexcept;
    ~GcmRangeDecryptor();
    // in lies at offset in the message; out may be in itself.
    Result<> decryptAt(std::uint64_t offset, ByteView in, std::span<std::uint8_t> out);

    struct Impl;

private:
    explicit GcmRangeDecryptor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The same in one call: a reader can look at a message's end before the tag
// can be checked, as long as it trusts nothing it saw until then.
inline Result<> gcmDecryptAt(std::span<const std::uint8_t, AesKeySize> key,
                             std::span<const std::uint8_t, GcmSize> nonce, std::uint64_t offset, ByteView in,
                             std::span<std::uint8_t> out) {
    auto d = GcmRangeDecryptor::create(key, nonce);
    if (!d) return passUp(d);
    return d->decryptAt(offset, in, out);
}

// GMAC: AES-256-GCM's tag over data alone, with no plaintext, under a key
// set up once and a nonce per message. Under a random key that never leaves
// memory it is a check that bytes read again are the bytes a first read
// tagged: whoever changes them cannot make their tag match. One object
// serves one thread at a time; it wipes the key schedule when it goes.
class Gmac {
public:
    static Result<Gmac> create(std::span<const std::uint8_t, AesKeySize> key);
    Gmac(Gmac&&) noexcept;
    Gmac& operator=(Gmac&&) noexcept;
    ~Gmac();
    Result<GcmTag> tag(std::span<const std::uint8_t, GcmSize> nonce, ByteView data);

    struct Impl;

private:
    explicit Gmac(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether two tags (or their first bytes) are equal, in a time that does not
// tell where they differ.
inline bool sameTag(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    volatile std::uint8_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ = differ | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return differ == 0;
}

// Overwrites memory that held a secret, in a way the compiler cannot drop.
void secureWipe(std::span<std::uint8_t> bytes);

}  // namespace mappack::crypto
