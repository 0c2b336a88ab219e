// What signatures need from the crypto library: Ed25519, BLAKE2b-512 and
// scrypt, served by the same backend as crypto.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/failure.h"

namespace mappack::crypto {

inline constexpr std::size_t Ed25519SeedSize = 32;
using Ed25519Seed = std::array<std::uint8_t, Ed25519SeedSize>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

// The public half of the key whose secret is seed (RFC 8032's 32-byte private key).
Result<Ed25519PublicKey> ed25519PublicKey(std::span<const std::uint8_t, Ed25519SeedSize> seed);

// Pure Ed25519: the message is read twice, so it is passed whole.
Result<Ed25519Signature> ed25519Sign(std::span<const std::uint8_t, Ed25519SeedSize> seed, ByteView message);

// Whether signature is key's over message; false is an answer (also for a
// key that is no point of the curve), a failure means the library could not tell.
Result<bool> ed25519Verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature);

class Blake2b512 {
public:
    static Result<Blake2b512> create();
    Blake2b512(Blake2b512&&) noexcept;
    Blake2b512& operator=(Blake2b512&&) noexcept;
    ~Blake2b512();
    Result<> update(ByteView data);
    Result<Blake2b512Digest> finish();

    struct Impl;

private:
    explicit Blake2b512(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// scrypt (RFC 7914) with block size r = 8, the one size libgcrypt offers;
// cost N = 2^nLog2, parallelism p. Fills out entirely.
Result<> scryptR8(ByteView password, ByteView salt, unsigned nLog2, std::uint32_t p, std::span<std::uint8_t> out);

}  // namespace mappack::crypto
