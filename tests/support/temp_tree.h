// A scratch directory tree for tests, removed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/bytes.h"

namespace mappack::test {

class TempTree {
public:
    TempTree();
    // Under base instead of the system's folder for temporary files.
    explicit TempTree(const std::filesystem::path& base);
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Path as a UTF-8 string, the form the program works with.
    std::string str(const std::filesystem::path& rel = {}) const;
    void file(const std::filesystem::path& rel, std::string_view content, std::int64_t mtime = FixedTime);
    void dir(const std::filesystem::path& rel, std::int64_t mtime = FixedTime);
    void touch(const std::filesystem::path& rel, std::int64_t mtime);

    // 2021-03-04 05:06:08 UTC: an even second, so the MS-DOS time is exact.
    static constexpr std::int64_t FixedTime = 1614834368;

private:
    std::filesystem::path root_;
};

// Sets the last-write time of a file or a directory; one definition per host,
// since the C runtime on Windows cannot set a directory's time.
void setWriteTime(const std::filesystem::path& p, std::int64_t unixSeconds);

Bytes readAll(const std::filesystem::path& p);
std::uint16_t le16(const Bytes& b, std::size_t at);
std::uint32_t le32(const Bytes& b, std::size_t at);
std::uint64_t le64(const Bytes& b, std::size_t at);
// Reproducible bytes for a seed.
Bytes randomBytes(std::size_t n, unsigned seed);

}  // namespace mappack::test
