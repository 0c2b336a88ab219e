// Fuzz target: bytes as the decrypted archive inside a package, so that the
// zip parsing is exercised rather than the tag. The archive is read the way
// mappack-open reads it: the central records by random access, then every
// byte streamed in pieces whose sizes the input itself chooses.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/paths.h"
#include "extract/extract.h"
#include "zip/attributes.h"
#include "zip/reader.h"

namespace {

using namespace mappack;

// Takes what an extraction would, writing nothing, and checks that the
// reader hands over exactly the bytes it announced.
class CountingSink final : public zip::EntrySink {
public:
    Result<> begin(const zip::Entry& e) override {
        (void)extractionPath(e.name, e.isDir(), windowsPaths);
        got_ = 0;
        auto p = extractionPath(e.name, e.isDir(), posixPaths);
        if (!p && !isRefusal(p.error())) __builtin_trap();
        if (!p) return passUp(p);
        return {};
    }
    Result<> data(ByteView bytes) override {
        got_ += bytes.size();
        return {};
    }
    Result<> end(const zip::Entry& e) override {
        if (got_ != e.size) __builtin_trap();
        (void)zip::entryPermissions(e);
        (void)zip::entryWriteTime(e);
        return {};
    }

private:
    std::uint64_t got_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    auto reader = zip::ArchiveReader::open(size, [&](std::uint64_t at, std::span<std::uint8_t> out) -> Result<> {
        if (at > size || out.size() > size - at) return fail("read beyond the input");
        std::memcpy(out.data(), data + at, out.size());
        return {};
    });
    if (!reader) return 0;
    CountingSink sink;
    reader->setSink(&sink);
    // Piece sizes from the last byte: 1 to 256, so that records straddle pieces.
    const std::size_t piece = size ? std::size_t{data[size - 1]} + 1 : 1;
    for (std::size_t at = 0; at < size; at += piece) {
        if (!reader->feed(bytes.subspan(at, std::min(piece, size - at)))) return 0;
    }
    if (reader->finish()) {
        for (std::size_t i = 0; i < reader->entryCount(); ++i) (void)reader->entry(i);
    }
    return 0;
}
