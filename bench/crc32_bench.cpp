// CRC-32 throughput: zlib vs libdeflate.
// Build: g++ -std=c++23 -O2 bench/crc32_bench.cpp -lz -ldeflate -o /tmp/libbench/crc32_bench
// Usage: crc32_bench [size_MiB=1024] [chunk_KiB=1024]
// MB/s below means 10^6 bytes per second.

#include <zlib.h>
#include <libdeflate.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Times two libraries computing one CRC-32 over the same generated buffer, then compares speed and
// result. The buffer is filled before any clock starts, and one timing loop takes each library as
// a callable, so the two runs differ just in that step. Within a pass the running CRC is carried
// from chunk to chunk. The exit status is 0 when the values agree, 1 when they differ and 2 for a
// zero size or chunk.
constexpr int kReps = 3;

// Incompressible-looking input so neither library hits a data-dependent fast path.
void fill_random(std::vector<unsigned char>& buf) {
    // The seed must not be zero, since xorshift maps zero to zero and the buffer would be all
    // zeros.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 8 <= buf.size(); i += 8) {
        s ^= s << 13; s ^= s >> 7; s ^= s << 17;
        for (int b = 0; b < 8; ++b) buf[i + b] = static_cast<unsigned char>(s >> (8 * b));
    }
    for (; i < buf.size(); ++i) { s ^= s << 13; s ^= s >> 7; s ^= s << 17; buf[i] = static_cast<unsigned char>(s); }
}

struct Result { std::uint32_t crc; double best_s; };

template <class F>
Result run(const std::vector<unsigned char>& buf, std::size_t chunk, F step) {
    // 1e300 is above any real duration, so the first repetition replaces it.
    Result r{0, 1e300};
    for (int rep = 0; rep < kReps; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        std::uint32_t c = 0;
        for (std::size_t off = 0; off < buf.size(); off += chunk) {
            // The last chunk may be short: 1 MiB in 768 KiB chunks is read as 768 KiB, then 256
            // KiB.
            std::size_t n = buf.size() - off < chunk ? buf.size() - off : chunk;
            c = step(c, buf.data() + off, n);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < r.best_s) r.best_s = s;
        r.crc = c;
    }
    return r;
}

void report(const char* name, const Result& r, std::size_t bytes) {
    std::printf("%-12s crc=%08x  best %.4f s  %9.1f MB/s\n", name, r.crc, r.best_s,
                static_cast<double>(bytes) / r.best_s / 1e6);
}

} // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    std::size_t chunk_kib = argc > 2 ? std::stoull(argv[2]) : 1024;
    std::size_t bytes = mib << 20, chunk = chunk_kib << 10;
    // A zero chunk would keep the loop in run at the same offset for ever.
    if (bytes == 0 || chunk == 0) { std::fprintf(stderr, "size and chunk must be > 0\n"); return 2; }

    std::vector<unsigned char> buf(bytes);
    fill_random(buf);
    std::printf("data %zu MiB, chunk %zu KiB, best of %d; zlib %s, libdeflate %s\n",
                mib, chunk_kib, kReps, zlibVersion(), LIBDEFLATE_VERSION_STRING);

    // crc32_z: plain crc32 takes uInt, which would truncate chunks >= 4 GiB.
    Result z = run(buf, chunk, [](std::uint32_t c, const unsigned char* p, std::size_t n) {
        return static_cast<std::uint32_t>(crc32_z(c, p, n));
    });
    Result d = run(buf, chunk, [](std::uint32_t c, const unsigned char* p, std::size_t n) {
        return libdeflate_crc32(c, p, n);
    });

    report("zlib", z, bytes);
    report("libdeflate", d, bytes);
    // Times divide the other way round from speeds: 0.10 s for zlib and 0.05 s for libdeflate
    // print 2.00x.
    std::printf("libdeflate/zlib speed ratio: %.2fx\n", z.best_s / d.best_s);
    if (z.crc != d.crc) { std::printf("MISMATCH\n"); return 1; }
    std::printf("crc values agree\n");
    return 0;
}
