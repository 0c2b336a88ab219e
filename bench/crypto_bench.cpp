// AES-256-GCM and MD5 throughput: OpenSSL 3 EVP vs libgcrypt.
// Build: g++ -std=c++23 -O2 bench/crypto_bench.cpp -lcrypto -lgcrypt -o /tmp/libbench/crypto_bench
// Usage: crypto_bench [size_MiB=1024] [chunk_KiB=1024]
// MB/s below means 10^6 bytes per second.

#include <gcrypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Times encryption and hashing of one generated buffer in two libraries and checks that both give
// the same results. Each timed function does a complete operation, from creating its context to
// freeing it, and returns the elapsed seconds, of which the smallest is kept. The two encryption
// runs share one output buffer, so the first ciphertext is fingerprinted and the buffer cleared
// before the second run. A mismatch makes the exit status 1, while a failed call or bad sizes end
// the program with 2.
constexpr int kReps = 3;
using Bytes = std::vector<unsigned char>;

void die(const char* what) { std::fprintf(stderr, "error: %s\n", what); std::exit(2); }

void fill_random(Bytes& buf) {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    // One generator step per byte, taking bits 24 to 31 of the state.
    for (auto& b : buf) { s ^= s << 13; s ^= s >> 7; s ^= s << 17; b = static_cast<unsigned char>(s >> 24); }
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // High nibble first, so the byte 0xca becomes "ca".
    for (std::size_t i = 0; i < n; ++i) { s += d[p[i] >> 4]; s += d[p[i] & 15]; }
    return s;
}

// Fingerprint of the ciphertext, computed outside the timed region so it costs neither side.
std::string sha256_hex(const Bytes& b) {
    unsigned char md[32]; unsigned int len = 0;
    if (!EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr)) die("sha256");
    return hex(md, len);
}

void report(const char* name, double best, std::size_t bytes) {
    std::printf("%-22s best %.4f s  %9.1f MB/s\n", name, best, static_cast<double>(bytes) / best / 1e6);
}

// Fixed key/IV: reuse is unsafe in real use, but both libraries must see identical input to compare.
const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// 12 bytes is the default GCM IV length in OpenSSL, so ossl_gcm needs no call to set it.
const unsigned char kIv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};

double ossl_gcm(const Bytes& in, Bytes& out, std::size_t chunk, unsigned char tag[16]) {
    // The clock starts before the context exists, so key setup, the tag and cleanup count towards
    // the time, as they do in the other timed functions.
    double t0 = now_s();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c || !EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, kKey, kIv)) die("EVP init");
    std::size_t outpos = 0;
    for (std::size_t off = 0; off < in.size(); off += chunk) {
        int n = static_cast<int>(std::min(chunk, in.size() - off)), w = 0;
        if (!EVP_EncryptUpdate(c, out.data() + outpos, &w, in.data() + off, n)) die("EVP update");
        // GCM works as a stream cipher, so w equals n here and outpos keeps step with off.
        outpos += static_cast<std::size_t>(w);
    }
    int w = 0;
    // For GCM this adds no ciphertext, but it completes the tag, so it must come before the tag is
    // fetched.
    if (!EVP_EncryptFinal_ex(c, out.data() + outpos, &w)) die("EVP final");
    if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag)) die("EVP tag");
    EVP_CIPHER_CTX_free(c);
    return now_s() - t0;
}

double gcry_gcm(const Bytes& in, Bytes& out, std::size_t chunk, unsigned char tag[16]) {
    double t0 = now_s();
    gcry_cipher_hd_t h;
    // libgcrypt returns 0 for success, so a nonzero result leads to die, the reverse of the EVP
    // tests above.
    if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) die("gcry open");
    if (gcry_cipher_setkey(h, kKey, sizeof kKey) || gcry_cipher_setiv(h, kIv, sizeof kIv)) die("gcry key/iv");
    for (std::size_t off = 0; off < in.size(); off += chunk) {
        std::size_t n = std::min(chunk, in.size() - off);
        // libgcrypt GCM only accepts a non-block-multiple length on the last call.
        if (off + n == in.size()) gcry_cipher_final(h);
        if (gcry_cipher_encrypt(h, out.data() + off, n, in.data() + off, n)) die("gcry encrypt");
    }
    if (gcry_cipher_gettag(h, tag, 16)) die("gcry tag");
    gcry_cipher_close(h);
    return now_s() - t0;
}

double ossl_md5(const Bytes& in, std::size_t chunk, unsigned char md[16]) {
    double t0 = now_s();
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c || !EVP_DigestInit_ex(c, EVP_md5(), nullptr)) die("EVP md5 init");
    for (std::size_t off = 0; off < in.size(); off += chunk)
        if (!EVP_DigestUpdate(c, in.data() + off, std::min(chunk, in.size() - off))) die("EVP md5 update");
    unsigned int len = 0;
    if (!EVP_DigestFinal_ex(c, md, &len)) die("EVP md5 final");
    EVP_MD_CTX_free(c);
    return now_s() - t0;
}

double gcry_md5(const Bytes& in, std::size_t chunk, unsigned char md[16]) {
    double t0 = now_s();
    gcry_md_hd_t h;
    if (gcry_md_open(&h, GCRY_MD_MD5, 0)) die("gcry md open");
    for (std::size_t off = 0; off < in.size(); off += chunk)
        gcry_md_write(h, in.data() + off, std::min(chunk, in.size() - off));
    // gcry_md_read finalizes the hash and returns a pointer into memory owned by the handle, so
    // the 16 bytes are copied out before the close.
    std::memcpy(md, gcry_md_read(h, GCRY_MD_MD5), 16);
    gcry_md_close(h);
    return now_s() - t0;
}

template <class F>
double best_of(F f) {
    // Starts above any real time so the first run wins. The minimum is the run least disturbed by
    // other load; each call to f repeats the whole operation and overwrites its outputs with the
    // same values.
    double best = 1e300;
    for (int i = 0; i < kReps; ++i) best = std::min(best, f());
    return best;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    std::size_t chunk_kib = argc > 2 ? std::stoull(argv[2]) : 1024;
    std::size_t bytes = mib << 20, chunk = chunk_kib << 10;
    // gcry_gcm passes whole chunks in all calls but the last, and those must be full 16-byte
    // blocks. The argument is in KiB, so 1 becomes 1024 bytes, which is 64 blocks.
    if (bytes == 0 || chunk == 0 || chunk % 16) die("size > 0 and chunk a multiple of 16 bytes required");

    // This call also initializes libgcrypt, so it has to come before the other gcry calls. It
    // returns null when the library is older than the header used to build.
    if (!gcry_check_version(GCRYPT_VERSION)) die("libgcrypt version mismatch");
    // Secure memory is irrelevant for a throughput test and would only add warnings.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    // Ends the setup phase, so settings such as the one above must be made before it.
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

    // Both vectors are zero-filled here, so the first timed run does not pay for first touching
    // the output pages.
    Bytes in(bytes), out(bytes);
    fill_random(in);
    std::printf("data %zu MiB, chunk %zu KiB, best of %d; %s, libgcrypt %s\n", mib, chunk_kib, kReps,
                OpenSSL_version(OPENSSL_VERSION), gcry_check_version(nullptr));

    unsigned char tag_o[16], tag_g[16], md_o[16], md_g[16];
    double t;
    int bad = 0;

    t = best_of([&] { return ossl_gcm(in, out, chunk, tag_o); });
    report("openssl aes-256-gcm", t, bytes);
    // Must be taken before out is cleared and reused by the libgcrypt run.
    std::string ct_o = sha256_hex(out);
    std::memset(out.data(), 0, out.size()); // so a silent no-op in the next run cannot pass the check

    t = best_of([&] { return gcry_gcm(in, out, chunk, tag_g); });
    report("libgcrypt aes-256-gcm", t, bytes);
    std::string ct_g = sha256_hex(out);

    // MD5 runs over the plaintext in, so its result does not depend on the encryption runs.
    t = best_of([&] { return ossl_md5(in, chunk, md_o); });
    report("openssl md5", t, bytes);
    t = best_of([&] { return gcry_md5(in, chunk, md_g); });
    report("libgcrypt md5", t, bytes);

    auto check = [&](const char* what, const std::string& a, const std::string& b) {
        // The empty string padded to 16 columns lines up the gcrypt value under the openssl one.
        std::printf("%-16s openssl %s\n%-16s gcrypt  %s  %s\n", what, a.c_str(), "", b.c_str(),
                    a == b ? "agree" : "MISMATCH");
        // Or-ing keeps an earlier mismatch: results of agree, MISMATCH, agree give 0, 1, 1, and
        // main returns 1.
        bad |= a != b;
    };
    check("gcm ct sha256", ct_o, ct_g);
    check("gcm tag", hex(tag_o, 16), hex(tag_g, 16));
    check("md5", hex(md_o, 16), hex(md_g, 16));
    return bad;
}
