// MD5 and BLAKE2b-512 throughput through the project's own crypto interfaces,
// one binary per backend (sign_bench_openssl, sign_bench_gcrypt); run in
// rounds by bench/sign_hash.sh. Each run times, over the same buffer fed in
// 1 MiB pieces: MD5 alone, BLAKE2b-512 alone, and both at once on two
// threads, as the packager will run them (the package's MD5 on one core, the
// signature's hash on another).
// Usage: sign_bench_BACKEND [size_MiB=512]
// Prints: backend md5_s blake2b_s both_s (best of 3 each)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/crypto.h"
#include "platform/sign.h"

using namespace mappack;

namespace {

constexpr std::size_t Piece = 1 << 20;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "sign_bench: %s\n", what);
    std::exit(2);
}

template <typename Hash>
void hashAll(const Bytes& data) {
    auto h = Hash::create();
    if (!h) die("setup");
    for (std::size_t at = 0; at < data.size(); at += Piece) {
        if (!h->update(ByteView(data).subspan(at, std::min(Piece, data.size() - at)))) die("update");
    }
    auto d = h->finish();
    if (!d) die("finish");
    // Kept, so that no work is dropped as unused.
    static volatile std::uint8_t sink;
    sink = (*d)[0];
}

template <typename F>
double best(F f) {
    double b = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double t = now();
        f();
        b = std::min(b, now() - t);
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    Bytes data(mib << 20);
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (auto& b : data) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        b = static_cast<std::uint8_t>(s >> 24);
    }
    const double md5 = best([&] { hashAll<crypto::Md5>(data); });
    const double blake = best([&] { hashAll<crypto::Blake2b512>(data); });
    const double both = best([&] {
        std::thread t([&] { hashAll<crypto::Blake2b512>(data); });
        hashAll<crypto::Md5>(data);
        t.join();
    });
    std::printf("%s %.4f %.4f %.4f\n", crypto::backendName(), md5, blake, both);
    return 0;
}
