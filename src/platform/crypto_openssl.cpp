// OpenSSL 3 EVP backend.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <string>

#include "platform/crypto.h"
#include "platform/gcm_counter.h"

namespace mappack::crypto {

namespace {

// Uses the oldest queued error for the text, then empties the thread's queue so that leftovers are
// not blamed for a later failure. With an empty queue, as when just a length check failed, the
// message is the text in what alone.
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

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The program is configured by its command line and key alone, so OpenSSL's
// configuration file is not loaded.
void initialise() {
    // A function-local static is initialised once even with several threads. This has to come
    // before other OpenSSL calls, because the library otherwise initialises itself on first use,
    // configuration file included; hence the call at the start of each create() and of sha256().
    static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)done;
}

// EVP takes int lengths; feed larger pieces in slices.
constexpr std::size_t MaxSlice = 1u << 30;

}  // namespace

const char* backendName() { return "openssl"; }

Result<Sha256Digest> sha256(ByteView data) {
    initialise();
    Sha256Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) {
        return sslFail("SHA-256 failed");
    }
    return d;
}

struct Md5::Impl {
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx;
};

Md5::Md5(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;

Result<Md5> Md5::create() {
    initialise();
    auto impl = std::make_unique<Impl>();
    impl->ctx.reset(EVP_MD_CTX_new());
    // A failed allocation is caught first, as || stops before the null context is used.
    if (!impl->ctx || EVP_DigestInit_ex(impl->ctx.get(), EVP_md5(), nullptr) != 1) {
        return sslFail("MD5 setup failed");
    }
    return Md5(std::move(impl));
}

Result<> Md5::update(ByteView data) {
    // Takes a size_t length, so unlike the cipher calls it needs no slicing.
    if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) return sslFail("MD5 failed");
    return {};
}

Result<Md5Digest> Md5::finish() {
    Md5Digest d{};
    unsigned int len = 0;
    // Ends the digest: the context takes no more data without a new init, which this class does
    // not offer.
    if (EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len) != 1 || len != d.size()) {
        return sslFail("MD5 failed");
    }
    return d;
}

struct GcmEncryptor::Impl {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
};

GcmEncryptor::GcmEncryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GcmEncryptor::GcmEncryptor(GcmEncryptor&&) noexcept = default;
GcmEncryptor& GcmEncryptor::operator=(GcmEncryptor&&) noexcept = default;
GcmEncryptor::~GcmEncryptor() = default;  // EVP_CIPHER_CTX_free cleanses the key schedule

Result<GcmEncryptor> GcmEncryptor::create(std::span<const std::uint8_t, AesKeySize> key,
                                          std::span<const std::uint8_t, GcmSize> nonce) {
    initialise();
    auto impl = std::make_unique<Impl>();
    impl->ctx.reset(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* c = impl->ctx.get();
    if (!c || EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        return sslFail("AES-256 setup failed");
    }
    // The order matters: cipher first, then the nonce length, then key and nonce, because the last
    // call reads as many nonce bytes as the length says.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(GcmSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) != 1) {
        return sslFail("GCM setup failed");
    }
    return GcmEncryptor(std::move(impl));
}

Result<> GcmEncryptor::update(ByteView in, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < in.size()) {
        // The cast is exact because a slice is at most 2^30, below the int limit of 2^31 - 1. An
        // input of 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB, with the context carrying the
        // state across them.
        int slice = static_cast<int>(std::min(in.size() - done, MaxSlice));
        int outLen = 0;
        // GCM works as a stream, so each call must give out as many bytes as it took; done can
        // then serve as the offset into both buffers.
        if (EVP_EncryptUpdate(impl_->ctx.get(), out.data() + done, &outLen, in.data() + done, slice) != 1 ||
            outLen != slice) {
            return sslFail("GCM encryption failed");
        }
        done += static_cast<std::size_t>(slice);
    }
    return {};
}

Result<GcmTag> GcmEncryptor::finish() {
    int outLen = 0;
    std::uint8_t none[16];
    GcmTag tag{};
    // Finishing yields no bytes in GCM, but it computes the tag, which can be read only
    // afterwards. none just gives the call somewhere to write.
    if (EVP_EncryptFinal_ex(impl_->ctx.get(), none, &outLen) != 1 || outLen != 0 ||
        EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) !=
            1) {
        return sslFail("GCM encryption failed");
    }
    return tag;
}

struct GcmDecryptor::Impl {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
};

GcmDecryptor::GcmDecryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GcmDecryptor::GcmDecryptor(GcmDecryptor&&) noexcept = default;
GcmDecryptor& GcmDecryptor::operator=(GcmDecryptor&&) noexcept = default;
GcmDecryptor::~GcmDecryptor() = default;

Result<GcmDecryptor> GcmDecryptor::create(std::span<const std::uint8_t, AesKeySize> key,
                                          std::span<const std::uint8_t, GcmSize> nonce) {
    initialise();
    auto impl = std::make_unique<Impl>();
    impl->ctx.reset(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* c = impl->ctx.get();
    if (!c || EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(GcmSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) != 1) {
        return sslFail("GCM setup failed");
    }
    return GcmDecryptor(std::move(impl));
}

// The output is unauthenticated until verify() returns true. in and out may start at the same
// byte, as EVP ciphers can work in place.
Result<> GcmDecryptor::update(ByteView in, std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < in.size();) {
        int slice = static_cast<int>(std::min(in.size() - done, MaxSlice));
        int outLen = 0;
        if (EVP_DecryptUpdate(impl_->ctx.get(), out.data() + done, &outLen, in.data() + done, slice) != 1 ||
            outLen != slice) {
            return sslFail("GCM decryption failed");
        }
        done += static_cast<std::size_t>(slice);
    }
    return {};
}

Result<bool> GcmDecryptor::verify(const GcmTag& tag) {
    // The control call takes a non-const pointer, so it gets a copy of the caller's tag.
    GcmTag expected = tag;
    if (EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                            expected.data()) != 1) {
        return sslFail("GCM decryption failed");
    }
    int outLen = 0;
    std::uint8_t none[16];
    // The comparison with the expected tag happens here, so the tag has to be set before. A
    // mismatch is an answer and not a failure; the queue is cleared so that no trace of it shows
    // up in a later message.
    const bool ok = EVP_DecryptFinal_ex(impl_->ctx.get(), none, &outLen) == 1;
    ERR_clear_error();
    return ok;
}

// EVP_CIPHER_fetch gives a reference that has to be released, unlike the built-in
// EVP_aes_256_gcm().
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

struct GcmRangeDecryptor::Impl {
    // Fetched once: a cipher named by EVP_aes_256_ctr() is looked up again at every new counter.
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
    std::array<std::uint8_t, GcmSize> nonce{};
};

GcmRangeDecryptor::GcmRangeDecryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GcmRangeDecryptor::GcmRangeDecryptor(GcmRangeDecryptor&&) noexcept = default;
GcmRangeDecryptor& GcmRangeDecryptor::operator=(GcmRangeDecryptor&&) noexcept = default;
GcmRangeDecryptor::~GcmRangeDecryptor() = default;

Result<GcmRangeDecryptor> GcmRangeDecryptor::create(std::span<const std::uint8_t, AesKeySize> key,
                                                    std::span<const std::uint8_t, GcmSize> nonce) {
    initialise();
    auto impl = std::make_unique<Impl>();
    std::copy(nonce.begin(), nonce.end(), impl->nonce.begin());
    impl->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
    impl->ctx.reset(EVP_CIPHER_CTX_new());
    // A placeholder: decryptAt() sets the real counter before it decrypts, so no data is processed
    // with this one.
    const std::array<std::uint8_t, 16> iv{};
    if (!impl->cipher || !impl->ctx ||
        EVP_DecryptInit_ex2(impl->ctx.get(), impl->cipher.get(), key.data(), iv.data(), nullptr) != 1) {
        return sslFail("AES-256 setup failed");
    }
    return GcmRangeDecryptor(std::move(impl));
}

// Decrypts any part of a message without what precedes it, since GCM's data encryption is counter
// mode. No tag is checked. The context's position changes with each call, so two threads must not
// use one object at once.
Result<> GcmRangeDecryptor::decryptAt(std::uint64_t offset, ByteView in, std::span<std::uint8_t> out) {
    // The length is judged together with the offset, so a refused range leaves out untouched.
    const auto start = gcmRangeStart(impl_->nonce, offset, in.size());
    if (!start) return fail("crypto: offset beyond a GCM message");
    EVP_CIPHER_CTX* c = impl_->ctx.get();
    // A new counter on the key schedule already set up.
    if (EVP_DecryptInit_ex2(c, nullptr, nullptr, start->counter.data(), nullptr) != 1) return sslFail("CTR setup failed");
    std::uint8_t skip[16]{};
    int outLen = 0;
    // The counter selects a whole 16-byte block, and decrypting scratch bytes moves the keystream
    // on to the wanted byte within it. Offset 35 lies 3 bytes past the block at 32, so 3 bytes
    // have to be passed over.
    if (start->skip != 0 && EVP_DecryptUpdate(c, skip, &outLen, skip, static_cast<int>(start->skip)) != 1) {
        return sslFail("CTR decryption failed");
    }
    for (std::size_t done = 0; done < in.size();) {
        int slice = static_cast<int>(std::min(in.size() - done, MaxSlice));
        if (EVP_DecryptUpdate(c, out.data() + done, &outLen, in.data() + done, slice) != 1 || outLen != slice) {
            return sslFail("CTR decryption failed");
        }
        done += static_cast<std::size_t>(slice);
    }
    return {};
}

struct Gmac::Impl {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
};

Gmac::Gmac(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Gmac::Gmac(Gmac&&) noexcept = default;
Gmac& Gmac::operator=(Gmac&&) noexcept = default;
Gmac::~Gmac() = default;

Result<Gmac> Gmac::create(std::span<const std::uint8_t, AesKeySize> key) {
    initialise();
    auto impl = std::make_unique<Impl>();
    impl->ctx.reset(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* c = impl->ctx.get();
    // The key is loaded without a nonce here; tag() supplies one for each message.
    if (!c || EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(GcmSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nullptr) != 1) {
        return sslFail("GMAC setup failed");
    }
    return Gmac(std::move(impl));
}

// Computes a GCM tag over an empty message. Empty data skips the loop and still gives a tag, one
// that depends on key and nonce alone. A nonce must not serve two different messages under one
// key.
Result<GcmTag> Gmac::tag(std::span<const std::uint8_t, GcmSize> nonce, ByteView data) {
    EVP_CIPHER_CTX* c = impl_->ctx.get();
    // A new nonce on the key schedule already set up; the data goes in as additional data.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return sslFail("GMAC failed");
    int outLen = 0;
    for (std::size_t done = 0; done < data.size();) {
        const int slice = static_cast<int>(std::min(data.size() - done, MaxSlice));
        // A null output marks the bytes as additional data: they count towards the tag and produce
        // no ciphertext, so outLen is not compared with slice.
        if (EVP_EncryptUpdate(c, nullptr, &outLen, data.data() + done, slice) != 1) return sslFail("GMAC failed");
        done += static_cast<std::size_t>(slice);
    }
    std::uint8_t none[16];
    GcmTag tag{};
    // Asked for as a parameter: the control call that asks for the same goes
    // through a translation to parameters first, a cost at every block read.
    OSSL_PARAM ask[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
                        OSSL_PARAM_construct_end()};
    // The left-to-right order of || is needed: the tag exists only after the final call, and ask
    // then makes OpenSSL write it straight into tag.
    if (EVP_EncryptFinal_ex(c, none, &outLen) != 1 || outLen != 0 || EVP_CIPHER_CTX_get_params(c, ask) != 1) {
        return sslFail("GMAC failed");
    }
    return tag;
}

// OPENSSL_cleanse is built so that the compiler does not remove it, as it may a memset on a buffer
// about to be freed.
void secureWipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace mappack::crypto
