// libgcrypt backend. Its random generator is never used: nonces come from the OS.
#include <gcrypt.h>

#include <algorithm>

#include <mutex>
#include <string>

#include "platform/crypto.h"
#include "platform/gcm_counter.h"

namespace mappack::crypto {

namespace {

// The default argument is evaluated at the call, so a failure carries the caller's location and
// not this helper's.
std::unexpected<Failure> gcryFail(const char* what, gcry_error_t err, const std::source_location& where = std::source_location::current()) {
    return fail(std::string("crypto: ") + what + ": " + gcry_strerror(err), where);
}

// Sets the library up once per process; call_once makes other threads wait until ok is settled. A
// failed version check leaves ok false for good, so later calls fail without trying again.
Result<> initialise() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        // Has to be the first libgcrypt call, as it also sets up the library's internals. It
        // returns null when the loaded library is older than the header.
        if (!gcry_check_version(GCRYPT_VERSION)) return;
        // Keys live in our own wiped buffers; the secure heap would need privileges.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ok = true;
    });
    if (!ok) return fail("crypto: libgcrypt version mismatch");
    return {};
}

}  // namespace

// Both backends define these same functions, so a program can link only one of them.
const char* backendName() { return "gcrypt"; }

Result<Sha256Digest> sha256(ByteView data) {
    if (auto r = initialise(); !r) return passUp(r);
    Sha256Digest d{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), data.data(), data.size());
    return d;
}

struct Md5::Impl {
    gcry_md_hd_t hd = nullptr;
    ~Impl() {
        if (hd) gcry_md_close(hd);
    }
};

Md5::Md5(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A move leaves impl_ null, and the methods use it unchecked, so a moved-from object may only be
// destroyed or assigned to. The other classes here behave alike.
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;

Result<Md5> Md5::create() {
    if (auto r = initialise(); !r) return passUp(r);
    auto impl = std::make_unique<Impl>();
    if (gcry_error_t err = gcry_md_open(&impl->hd, GCRY_MD_MD5, 0)) return gcryFail("MD5 setup failed", err);
    return Md5(std::move(impl));
}

Result<> Md5::update(ByteView data) {
    gcry_md_write(impl_->hd, data.data(), data.size());
    return {};
}

Result<Md5Digest> Md5::finish() {
    Md5Digest d{};
    // Finalises the digest and returns a pointer into the handle's own memory, valid while the
    // handle is open; hence the copy.
    const unsigned char* p = gcry_md_read(impl_->hd, GCRY_MD_MD5);
    if (!p) return fail("crypto: MD5 failed");
    std::copy_n(p, d.size(), d.begin());
    return d;
}

struct GcmEncryptor::Impl {
    gcry_cipher_hd_t hd = nullptr;
    ~Impl() {
        if (hd) gcry_cipher_close(hd);  // wipes the key schedule
    }
};

GcmEncryptor::GcmEncryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GcmEncryptor::GcmEncryptor(GcmEncryptor&&) noexcept = default;
GcmEncryptor& GcmEncryptor::operator=(GcmEncryptor&&) noexcept = default;
GcmEncryptor::~GcmEncryptor() = default;

namespace {

// Serves both directions, since libgcrypt takes the direction from each call and not from setup.
// The handle has no owner until the caller stores it in an Impl.
Result<gcry_cipher_hd_t> openGcm(std::span<const std::uint8_t, AesKeySize> key,
                                 std::span<const std::uint8_t, GcmSize> nonce, const std::source_location& where = std::source_location::current()) {
    if (auto r = initialise(); !r) return passUp(r);
    gcry_cipher_hd_t hd = nullptr;
    if (gcry_error_t err = gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) {
        return gcryFail("AES-256 setup failed", err, where);
    }
    gcry_error_t err = gcry_cipher_setkey(hd, key.data(), key.size());
    // The key goes in first, because GCM's nonce setup already encrypts with it. An earlier error
    // skips this step and is the one reported.
    if (!err) err = gcry_cipher_setiv(hd, nonce.data(), nonce.size());
    if (err) {
        gcry_cipher_close(hd);
        return gcryFail("GCM setup failed", err, where);
    }
    return hd;
}

}  // namespace

// One object serves one message, as nothing resets the nonce given here. The caller must not
// repeat a nonce under the same key, which would break GCM.
Result<GcmEncryptor> GcmEncryptor::create(std::span<const std::uint8_t, AesKeySize> key,
                                          std::span<const std::uint8_t, GcmSize> nonce) {
    auto hd = openGcm(key, nonce);
    if (!hd) return passUp(hd);
    auto impl = std::make_unique<Impl>();
    impl->hd = *hd;
    return GcmEncryptor(std::move(impl));
}

// out must have room for in.size() bytes: that number is also passed as the output size, so
// libgcrypt cannot notice a shorter span.
Result<> GcmEncryptor::update(ByteView in, std::span<std::uint8_t> out) {
    // libgcrypt accepts a partial block only as the last piece; callers feed
    // whole blocks until the end, which is what the streaming sealer does.
    if (gcry_error_t err = gcry_cipher_encrypt(impl_->hd, out.data(), in.size(), in.data(), in.size())) {
        return gcryFail("GCM encryption failed", err);
    }
    return {};
}

Result<GcmTag> GcmEncryptor::finish() {
    GcmTag tag{};
    gcry_cipher_final(impl_->hd);
    if (gcry_error_t err = gcry_cipher_gettag(impl_->hd, tag.data(), tag.size())) {
        return gcryFail("GCM encryption failed", err);
    }
    return tag;
}

struct GcmDecryptor::Impl {
    gcry_cipher_hd_t hd = nullptr;
    ~Impl() {
        if (hd) gcry_cipher_close(hd);
    }
};

GcmDecryptor::GcmDecryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GcmDecryptor::GcmDecryptor(GcmDecryptor&&) noexcept = default;
GcmDecryptor& GcmDecryptor::operator=(GcmDecryptor&&) noexcept = default;
GcmDecryptor::~GcmDecryptor() = default;

Result<GcmDecryptor> GcmDecryptor::create(std::span<const std::uint8_t, AesKeySize> key,
                                          std::span<const std::uint8_t, GcmSize> nonce) {
    auto hd = openGcm(key, nonce);
    if (!hd) return passUp(hd);
    auto impl = std::make_unique<Impl>();
    impl->hd = *hd;
    return GcmDecryptor(std::move(impl));
}

// Plaintext comes out before it is authenticated; whether it is genuine is known only once
// verify() has returned true.
Result<> GcmDecryptor::update(ByteView in, std::span<std::uint8_t> out) {
    // Decrypting in place is asked for with a null input of length 0, the buffer being given as
    // the output. Spans that start at the same byte take that form.
    gcry_error_t err = in.data() == out.data()
                           ? gcry_cipher_decrypt(impl_->hd, out.data(), in.size(), nullptr, 0)
                           : gcry_cipher_decrypt(impl_->hd, out.data(), in.size(), in.data(), in.size());
    if (err) return gcryFail("GCM decryption failed", err);
    return {};
}

Result<bool> GcmDecryptor::verify(const GcmTag& tag) {
    gcry_error_t err = gcry_cipher_checktag(impl_->hd, tag.data(), tag.size());
    // The error value also carries its source, so the code is extracted before comparing. A wrong
    // tag is an ordinary answer, false, and not a failure.
    if (gpg_err_code(err) == GPG_ERR_CHECKSUM) return false;
    if (err) return gcryFail("GCM decryption failed", err);
    return true;
}

struct GcmRangeDecryptor::Impl {
    gcry_cipher_hd_t hd = nullptr;
    std::array<std::uint8_t, GcmSize> nonce{};
    ~Impl() {
        if (hd) gcry_cipher_close(hd);  // wipes the key schedule
    }
};

GcmRangeDecryptor::GcmRangeDecryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GcmRangeDecryptor::GcmRangeDecryptor(GcmRangeDecryptor&&) noexcept = default;
GcmRangeDecryptor& GcmRangeDecryptor::operator=(GcmRangeDecryptor&&) noexcept = default;
GcmRangeDecryptor::~GcmRangeDecryptor() = default;

// GCM encrypts its data in counter mode, so plain CTR with the right counter decrypts from any
// offset without what comes before. No tag is checked on this path. The nonce is kept because
// decryptAt() derives each counter from it.
Result<GcmRangeDecryptor> GcmRangeDecryptor::create(std::span<const std::uint8_t, AesKeySize> key,
                                                    std::span<const std::uint8_t, GcmSize> nonce) {
    if (auto r = initialise(); !r) return passUp(r);
    auto impl = std::make_unique<Impl>();
    std::copy(nonce.begin(), nonce.end(), impl->nonce.begin());
    if (gcry_error_t err = gcry_cipher_open(&impl->hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CTR, 0)) {
        impl->hd = nullptr;
        return gcryFail("AES-256 setup failed", err);
    }
    if (gcry_error_t err = gcry_cipher_setkey(impl->hd, key.data(), key.size())) return gcryFail("AES-256 setup failed", err);
    return GcmRangeDecryptor(std::move(impl));
}

Result<> GcmRangeDecryptor::decryptAt(std::uint64_t offset, ByteView in, std::span<std::uint8_t> out) {
    const auto start = gcmRangeStart(impl_->nonce, offset, in.size());
    if (!start) return fail("crypto: offset beyond a GCM message");
    // A counter addresses a whole 16-byte block. A range at byte 40 begins 8 bytes into the block
    // at 32, so 8 bytes of keystream have to be used up on this scratch buffer before the wanted
    // data.
    std::uint8_t skip[16]{};
    // Sets the position afresh on each call, so ranges may come in any order. The handle holds
    // that position, so two threads must not use one object at once.
    gcry_error_t err = gcry_cipher_setctr(impl_->hd, start->counter.data(), start->counter.size());
    if (!err && start->skip != 0) err = gcry_cipher_decrypt(impl_->hd, skip, start->skip, nullptr, 0);
    if (!err && !in.empty()) err = gcry_cipher_decrypt(impl_->hd, out.data(), in.size(), in.data(), in.size());
    if (err) return gcryFail("CTR decryption failed", err);
    return {};
}

struct Gmac::Impl {
    gcry_mac_hd_t hd = nullptr;
    ~Impl() {
        if (hd) gcry_mac_close(hd);  // wipes the key schedule
    }
};

Gmac::Gmac(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Gmac::Gmac(Gmac&&) noexcept = default;
Gmac& Gmac::operator=(Gmac&&) noexcept = default;
Gmac::~Gmac() = default;

Result<Gmac> Gmac::create(std::span<const std::uint8_t, AesKeySize> key) {
    if (auto r = initialise(); !r) return passUp(r);
    auto impl = std::make_unique<Impl>();
    if (gcry_error_t err = gcry_mac_open(&impl->hd, GCRY_MAC_GMAC_AES, 0, nullptr)) {
        impl->hd = nullptr;
        return gcryFail("GMAC setup failed", err);
    }
    if (gcry_error_t err = gcry_mac_setkey(impl->hd, key.data(), key.size())) return gcryFail("GMAC setup failed", err);
    return Gmac(std::move(impl));
}

Result<GcmTag> Gmac::tag(std::span<const std::uint8_t, GcmSize> nonce, ByteView data) {
    GcmTag tag{};
    std::size_t length = tag.size();
    // Drops the previous message but keeps the key, so one object can tag many messages.
    gcry_error_t err = gcry_mac_reset(impl_->hd);
    if (!err) err = gcry_mac_setiv(impl_->hd, nonce.data(), nonce.size());
    if (!err && !data.empty()) err = gcry_mac_write(impl_->hd, data.data(), data.size());
    // length goes in as the buffer's size and comes back as the bytes written; the check below
    // keeps a shorter tag from being returned padded with zeros.
    if (!err) err = gcry_mac_read(impl_->hd, tag.data(), &length);
    if (err) return gcryFail("GMAC failed", err);
    if (length != tag.size()) return fail("crypto: GMAC failed: a short tag");
    return tag;
}

void secureWipe(std::span<std::uint8_t> bytes) {
    // Writes through a volatile pointer count as observable, so the compiler cannot drop them even
    // when the buffer is not read again.
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace mappack::crypto
