// OpenSSL 3 backend for sign.h.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>

#include "platform/sign.h"

namespace mappack::crypto {

namespace {

// Takes the oldest entry of the thread's OpenSSL error queue as the cause and drops the rest, so
// that a later failure does not report a leftover of this one. With the queue empty, the text is
// what alone.
std::unexpected<Failure> sslFail(const char* what, const std::source_location& where = std::source_location::current()) {
    unsigned long code = ERR_get_error();
    std::string text = std::string("crypto: ") + what;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return fail(std::move(text), where);
}

// Must run before any other OpenSSL call: the library otherwise sets itself up on first use and
// reads the system's configuration file. The static makes it once per process, also with threads
// racing.
void initialise() {
    static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)done;
}

struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// EVP_PKEY_free cleanses the private key it was given a copy of.
std::unique_ptr<EVP_PKEY, Free> privateKey(std::span<const std::uint8_t, Ed25519SeedSize> seed) {
    initialise();
    return std::unique_ptr<EVP_PKEY, Free>(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

Result<Ed25519PublicKey> ed25519PublicKey(std::span<const std::uint8_t, Ed25519SeedSize> seed) {
    auto key = privateKey(seed);
    Ed25519PublicKey pub{};
    // In: the room in pub; out: the bytes written, so a key of another size is refused as well.
    std::size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
        return sslFail("Ed25519 key setup failed");
    }
    return pub;
}

Result<Ed25519Signature> ed25519Sign(std::span<const std::uint8_t, Ed25519SeedSize> seed, ByteView message) {
    auto key = privateKey(seed);
    // Made after privateKey(), which has run initialise().
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    // No digest is named, as Ed25519 does its own SHA-512 hashing; it also takes the message in
    // one EVP_DigestSign call, never in updates.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return sslFail("Ed25519 key setup failed");
    }
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
        return sslFail("Ed25519 signing failed");
    }
    return sig;
}

Result<bool> ed25519Verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature) {
    initialise();
    // Only the length is checked at this point; 32 bytes that are no point of the curve fail in
    // EVP_DigestVerify below, and so answer false instead of a failure.
    std::unique_ptr<EVP_PKEY, Free> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return sslFail("Ed25519 key setup failed");
    }
    // 0 is a signature that does not verify; below 0 one OpenSSL could not
    // read, which for a well-formed 64 bytes is also a signature that does not verify.
    const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
    // A refused signature can leave entries in the error queue, which the next sslFail() on this
    // thread would give as its own cause.
    ERR_clear_error();
    return rc == 1;
}

struct Blake2b512::Impl {
    std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

// These are defined here because unique_ptr needs Impl complete to delete it. A moved-from object
// holds no Impl: it may be destroyed or assigned to, but not updated or finished.
Blake2b512::Blake2b512(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

Result<Blake2b512> Blake2b512::create() {
    initialise();
    // Fetched once for the process rather than looked up at every init.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    auto impl = std::make_unique<Impl>();
    impl->ctx.reset(EVP_MD_CTX_new());
    if (!md || !impl->ctx || EVP_DigestInit_ex2(impl->ctx.get(), md, nullptr) != 1) {
        return sslFail("BLAKE2b-512 setup failed");
    }
    return Blake2b512(std::move(impl));
}

Result<> Blake2b512::update(ByteView data) {
    if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) return sslFail("BLAKE2b-512 failed");
    return {};
}

// Finalising ends the context, and only create() initialises one, so each object gives one digest
// and takes no data afterwards.
Result<Blake2b512Digest> Blake2b512::finish() {
    Blake2b512Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len) != 1 || len != d.size()) {
        return sslFail("BLAKE2b-512 failed");
    }
    return d;
}

Result<> scryptR8(ByteView password, ByteView salt, unsigned nLog2, std::uint32_t p, std::span<std::uint8_t> out) {
    initialise();
    // Up to 40 the shift below is defined and the memory sum stays near 2^50, far from wrapping 64
    // bits.
    if (nLog2 < 1 || nLog2 > 40) return fail("crypto: scrypt cost out of range");
    constexpr std::uint64_t r = 8;
    // For nLog2 = 15 and p = 1, n is 32768 and maxmem comes to 33556480 + 1024 + 1048576 =
    // 34606080 bytes, just over the default limit of 32 MiB.
    const std::uint64_t n = std::uint64_t{1} << nLog2;
    // OpenSSL refuses more than 32 MiB unless told: what this cost needs
    // (its V and B arrays), the caller having bounded the cost.
    const std::uint64_t maxmem = 128 * r * (n + 2) + 128 * r * std::uint64_t{p} + (1u << 20);
    static const char empty = 0;
    const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    if (EVP_PBE_scrypt(pass, password.size(), salt.data(), salt.size(), n, r, p, maxmem, out.data(), out.size()) != 1) {
        return sslFail("scrypt failed");
    }
    return {};
}

}  // namespace mappack::crypto
