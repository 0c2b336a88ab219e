// minisign's key and signature files, and signing and verifying in one pass
// over a file's bytes: Ed25519 over the BLAKE2b-512 of the file (the
// prehashed form), and a second signature binding the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/failure.h"
#include "platform/sign.h"

namespace mappack::sign {

// Chosen at random when a key pair is made; a signature names its key by it.
using KeyId = std::array<std::uint8_t, 8>;

// As minisign shows it: the 8 bytes as one little-endian number, in
// uppercase hexadecimal digits without leading zeros.
std::string keyIdText(const KeyId& id);

struct PublicKey {
    KeyId id{};
    crypto::Ed25519PublicKey key{};
    bool operator==(const PublicKey&) const = default;
};

// A public key file: its untrusted comment line, then the key's line.
Result<PublicKey> parsePublicKeyFile(std::string_view text);
// The key's line alone (base64 of "Ed", the key id and the key), as minisign -P takes it.
Result<PublicKey> parsePublicKeyLine(std::string_view line);
std::string formatPublicKeyFile(const PublicKey& key);

// How libsodium's scrypt (crypto_pwhash_scryptsalsa208sha256) turns a key
// file's opslimit and memlimit into scrypt's cost.
struct ScryptCost {
    unsigned nLog2 = 0;
    std::uint32_t r = 0;
    std::uint32_t p = 0;
    bool operator==(const ScryptCost&) const = default;
};
ScryptCost scryptCost(std::uint64_t opslimit, std::uint64_t memlimit);

// A secret key, held only in memory that is wiped when it goes.
class SecretKey {
public:
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();

    const PublicKey& publicKey() const { return public_; }
    Result<crypto::Ed25519Signature> sign(ByteView message) const;

private:
    friend Result<SecretKey> parseSecretKeyFile(std::string_view, ByteView);
    SecretKey() = default;
    crypto::Ed25519Seed seed_{};
    PublicKey public_;
};

// Whether a secret key file is encrypted with a password (kdf "Sc") or not ("\0\0").
Result<bool> secretKeyNeedsPassword(std::string_view text);

// A secret key file, decrypted with password when it is encrypted (the
// password is then not looked at otherwise). A wrong password is found out
// by the key's public half, which must be the one its secret gives.
Result<SecretKey> parseSecretKeyFile(std::string_view text, ByteView password);

// The four lines of a .minisig file.
struct SignatureFile {
    std::string untrustedComment;  // without "untrusted comment: "
    bool prehashed = true;         // "ED"; false for the legacy "Ed" over the whole file
    KeyId id{};
    crypto::Ed25519Signature signature{};
    std::string trustedComment;  // without "trusted comment: "
    crypto::Ed25519Signature globalSignature{};  // over signature || trusted comment
};

Result<SignatureFile> parseSignatureFile(std::string_view text);
// Fails on a comment that is not one line or is longer than minisign reads.
Result<std::string> formatSignatureFile(const SignatureFile& file);

inline constexpr std::string_view DefaultUntrustedComment = "signature from mappack secret key";

// Signs a file's bytes as they are fed. The key must outlive the signer.
class Signer {
public:
    static Result<Signer> create(const SecretKey& key);
    Result<> update(ByteView data);
    // The .minisig file's text.
    Result<std::string> finish(std::string_view trustedComment,
                               std::string_view untrustedComment = DefaultUntrustedComment);

private:
    Signer(const SecretKey& key, crypto::Blake2b512 hash) : key_(&key), hash_(std::move(hash)) {}
    const SecretKey* key_;
    crypto::Blake2b512 hash_;
};

// What a signature that verified says.
struct Verdict {
    KeyId id{};
    std::string trustedComment;
};

// Verifies a file's bytes as they are fed against its .minisig and a list of
// trusted keys. The signature file and its key are looked at before any byte
// is fed, so a signature that cannot verify is refused before the file is read.
class Verifier {
public:
    static Result<Verifier> create(std::string_view signatureText, std::span<const PublicKey> trusted);
    Result<> update(ByteView data);
    // A refusal unless both signatures verify.
    Result<Verdict> finish();

private:
    Verifier(SignatureFile file, PublicKey key, crypto::Blake2b512 hash)
        : file_(std::move(file)), key_(key), hash_(std::move(hash)) {}
    SignatureFile file_;
    PublicKey key_;
    crypto::Blake2b512 hash_;
};

}  // namespace mappack::sign
