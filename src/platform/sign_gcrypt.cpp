// libgcrypt backend for sign.h.
#include <gcrypt.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/crypto.h"
#include "platform/sign.h"

namespace mappack::crypto {

namespace {

std::unexpected<Failure> gcryFail(const char* what, gcry_error_t err,
                                  const std::source_location& where = std::source_location::current()) {
    return fail(std::string("crypto: ") + what + ": " + gcry_strerror(err), where);
}

// The same once-only setup crypto_gcrypt.cpp makes; whichever runs first does it.
Result<> initialise() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        if (!gcry_check_version(GCRYPT_VERSION)) return;
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        ok = true;
    });
    if (!ok) return fail("crypto: libgcrypt version mismatch");
    return {};
}

struct Sexp {
    gcry_sexp_t s = nullptr;
    Sexp() = default;
    Sexp(const Sexp&) = delete;
    Sexp& operator=(const Sexp&) = delete;
    ~Sexp() {
        if (s) gcry_sexp_release(s);
    }
};

// The message as EdDSA data: libgcrypt hashes it with SHA-512 itself.
gcry_error_t eddsaData(Sexp& out, ByteView message) {
    // An empty %b is taken as no value at all; a zero-length buffer must still point somewhere.
    static const std::uint8_t none = 0;
    const void* p = message.empty() ? &none : message.data();
    return gcry_sexp_build(&out.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                           static_cast<int>(message.size()), p);
}

// The named part of a signature, which must be exactly 32 bytes.
bool signaturePart(gcry_sexp_t sig, const char* name, std::uint8_t* out) {
    gcry_sexp_t token = gcry_sexp_find_token(sig, name, 0);
    if (!token) return false;
    std::size_t len = 0;
    const char* data = gcry_sexp_nth_data(token, 1, &len);
    const bool ok = data && len == 32;
    if (ok) std::copy_n(reinterpret_cast<const std::uint8_t*>(data), 32, out);
    gcry_sexp_release(token);
    return ok;
}

struct Mpi {
    gcry_mpi_t m = gcry_mpi_new(256);
    Mpi() = default;
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    ~Mpi() { gcry_mpi_release(m); }
};

gcry_mpi_t hexMpi(const char* hex) {
    gcry_mpi_t m = nullptr;
    return gcry_mpi_scan(&m, GCRYMPI_FMT_HEX, hex, 0, nullptr) == 0 ? m : nullptr;
}

// libgcrypt 1.10 aborts the process (mulm_25519: different sizes) when it
// decodes a public key whose point has a coordinate below 2^192, which only
// a made-up key has (one random key in 2^63). Such a key is found here with
// the library's general arithmetic (recovering x as RFC 8032, 5.1.3 does)
// and is then a key that verifies nothing. Whether the point is on the
// curve at all is left to libgcrypt.
bool keyLibgcryptAbortsOn(const Ed25519PublicKey& key) {
    static const struct Constants {
        gcry_mpi_t p = hexMpi("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
        gcry_mpi_t d = hexMpi("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
        gcry_mpi_t sqrtMinus1 = hexMpi("2B8324804FC1DF0B2B4D00993DFBD7A72F431806AD2FE478C4EE1B274A0EA0B0");
        gcry_mpi_t exponent = hexMpi("0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE");  // (p + 3) / 8
    } c;
    std::array<std::uint8_t, 32> bigEndian{};
    std::reverse_copy(key.begin(), key.end(), bigEndian.begin());
    bigEndian[0] &= 0x7F;  // the sign of x
    gcry_mpi_t y = nullptr;
    if (gcry_mpi_scan(&y, GCRYMPI_FMT_USG, bigEndian.data(), bigEndian.size(), nullptr) != 0) return true;
    Mpi yy, u, v, x2, x, check, one;
    gcry_mpi_set_ui(one.m, 1);
    const bool small = gcry_mpi_get_nbits(y) <= 192;
    gcry_mpi_mulm(yy.m, y, y, c.p);
    gcry_mpi_release(y);
    if (small) return true;
    gcry_mpi_subm(u.m, yy.m, one.m, c.p);
    gcry_mpi_mulm(v.m, c.d, yy.m, c.p);
    gcry_mpi_addm(v.m, v.m, one.m, c.p);
    if (!gcry_mpi_invm(v.m, v.m, c.p)) return false;  // no such y; libgcrypt refuses it
    gcry_mpi_mulm(x2.m, u.m, v.m, c.p);
    gcry_mpi_powm(x.m, x2.m, c.exponent, c.p);
    gcry_mpi_mulm(check.m, x.m, x.m, c.p);
    if (gcry_mpi_cmp(check.m, x2.m) != 0) {
        gcry_mpi_mulm(x.m, x.m, c.sqrtMinus1, c.p);
        gcry_mpi_mulm(check.m, x.m, x.m, c.p);
        if (gcry_mpi_cmp(check.m, x2.m) != 0) return false;  // not on the curve; libgcrypt refuses it
    }
    Mpi other;
    gcry_mpi_subm(other.m, c.p, x.m, c.p);
    return gcry_mpi_get_nbits(x.m) <= 192 || gcry_mpi_get_nbits(other.m) <= 192;
}

}  // namespace

Result<Ed25519PublicKey> ed25519PublicKey(std::span<const std::uint8_t, Ed25519SeedSize> seed) {
    if (auto r = initialise(); !r) return passUp(r);
    Sexp key;
    if (gcry_error_t err = gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                                           static_cast<int>(seed.size()), seed.data())) {
        return gcryFail("Ed25519 key setup failed", err);
    }
    gcry_ctx_t ctx = nullptr;
    if (gcry_error_t err = gcry_mpi_ec_new(&ctx, key.s, nullptr)) return gcryFail("Ed25519 key setup failed", err);
    // The point is computed from d when asked for; it must be set back
    // before it can be asked for in EdDSA's encoding (libgcrypt 1.10 aborts
    // the process when that comes first).
    gcry_mpi_t q = nullptr;
    if (gcry_mpi_point_t point = gcry_mpi_ec_get_point("q", ctx, 1)) {
        if (!gcry_mpi_ec_set_point("q", point, ctx)) q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
        gcry_mpi_point_release(point);
    }
    gcry_ctx_release(ctx);  // wipes d
    if (!q) return fail("crypto: Ed25519 key setup failed: no public point");
    unsigned int bits = 0;
    const void* raw = gcry_mpi_get_opaque(q, &bits);
    Ed25519PublicKey pub{};
    const bool ok = raw && bits == 8 * pub.size();
    if (ok) std::copy_n(static_cast<const std::uint8_t*>(raw), pub.size(), pub.begin());
    gcry_mpi_release(q);
    if (!ok) return fail("crypto: Ed25519 key setup failed: an odd public point");
    return pub;
}

Result<Ed25519Signature> ed25519Sign(std::span<const std::uint8_t, Ed25519SeedSize> seed, ByteView message) {
    auto pub = ed25519PublicKey(seed);
    if (!pub) return passUp(pub);
    Sexp key, data, sig;
    gcry_error_t err = gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                                       static_cast<int>(pub->size()), pub->data(), static_cast<int>(seed.size()),
                                       seed.data());
    if (err) return gcryFail("Ed25519 key setup failed", err);
    if ((err = eddsaData(data, message))) return gcryFail("Ed25519 signing failed", err);
    err = gcry_pk_sign(&sig.s, data.s, key.s);
    if (err) return gcryFail("Ed25519 signing failed", err);
    Ed25519Signature out{};
    if (!signaturePart(sig.s, "r", out.data()) || !signaturePart(sig.s, "s", out.data() + 32)) {
        return fail("crypto: Ed25519 signing failed: an odd signature");
    }
    return out;
}

Result<bool> ed25519Verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature) {
    if (auto r = initialise(); !r) return passUp(r);
    if (keyLibgcryptAbortsOn(key)) return false;
    Sexp pkey, data, sig;
    gcry_error_t err = gcry_sexp_build(&pkey.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                                       static_cast<int>(key.size()), key.data());
    if (!err) err = eddsaData(data, message);
    if (!err) {
        err = gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                              signature.data() + 32);
    }
    if (err) return gcryFail("Ed25519 verification failed", err);
    // Bad signature, a key that is no point, a scalar out of range: all are
    // a signature that does not verify, as OpenSSL answers them.
    return gcry_pk_verify(sig.s, data.s, pkey.s) == 0;
}

struct Blake2b512::Impl {
    gcry_md_hd_t hd = nullptr;
    ~Impl() {
        if (hd) gcry_md_close(hd);
    }
};

Blake2b512::Blake2b512(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

Result<Blake2b512> Blake2b512::create() {
    if (auto r = initialise(); !r) return passUp(r);
    auto impl = std::make_unique<Impl>();
    if (gcry_error_t err = gcry_md_open(&impl->hd, GCRY_MD_BLAKE2B_512, 0)) {
        impl->hd = nullptr;
        return gcryFail("BLAKE2b-512 setup failed", err);
    }
    return Blake2b512(std::move(impl));
}

Result<> Blake2b512::update(ByteView data) {
    gcry_md_write(impl_->hd, data.data(), data.size());
    return {};
}

Result<Blake2b512Digest> Blake2b512::finish() {
    Blake2b512Digest d{};
    const unsigned char* p = gcry_md_read(impl_->hd, GCRY_MD_BLAKE2B_512);
    if (!p) return fail("crypto: BLAKE2b-512 failed");
    std::copy_n(p, d.size(), d.begin());
    return d;
}

Result<> scryptR8(ByteView password, ByteView salt, unsigned nLog2, std::uint32_t p, std::span<std::uint8_t> out) {
    if (auto r = initialise(); !r) return passUp(r);
    // libgcrypt takes N as an int and r as 8 always.
    if (nLog2 < 1 || nLog2 > 30) return fail("crypto: scrypt cost out of range");
    static const std::uint8_t empty = 0;
    const void* pass = password.empty() ? &empty : password.data();
    if (gcry_error_t err = gcry_kdf_derive(pass, password.size(), GCRY_KDF_SCRYPT, 1 << nLog2, salt.data(), salt.size(),
                                           p, out.size(), out.data())) {
        return gcryFail("scrypt failed", err);
    }
    return {};
}

}  // namespace mappack::crypto
