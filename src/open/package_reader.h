// Reads a sealed package back: one pass over the file hashes it, decrypts it
// and checks the archive inside, and hands the archive's bytes or entries on.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/seal.h"
#include "open/zip_reader.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace mappack {

// What a pass over a package that holds found. A package that does not hold
// fails the pass with a refusal (FailureKind::Refused).
struct PackageVerdict {
    std::optional<crypto::Md5Digest> md5;  // when the pass was asked for it
    // The archive's central records, once the package held.
    std::optional<zip::ArchiveReader> archive;
};

// Where the parts of a package lie, from its first bytes and its size.
struct SealedLayout {
    std::uint64_t size = 0;    // of the package file
    std::uint64_t length = 0;  // of the archive inside
    std::array<std::uint8_t, GcmSize> nonce{};
};

// A digest of each block a pass read, for a later pass to hold the file to.
using BlockDigests = std::vector<crypto::Sha256Digest>;

class PackageReader {
public:
    static constexpr std::size_t BlockSize = 1 << 20;
    static constexpr std::size_t BlockCount = 4;

    // keepWritersOut: see fs::File::openReadKeepingWritersOut.
    static Result<PackageReader> open(const std::string& path, bool keepWritersOut = false);
    const std::string& path() const { return file_.path(); }
    // Where passes add the bytes they read, for a progress line; null: nowhere.
    void countInto(std::atomic<std::uint64_t>* read) { counted_ = read; }
    Result<fs::FileInfo> info() const { return file_.info(); }

    // The checks before any decryption: a regular file, the signature, a
    // size that can hold a package.
    Result<SealedLayout> layout();
    // The archive's central records, decrypted but not authenticated: they
    // are only to be trusted once a pass has checked the tag.
    Result<zip::ArchiveReader> centralRecords(const SealingKey& key, const SealedLayout& layout,
                                              const PathStyle& style = hostPaths());
    // Fills out from offset in the package file; a file that ends first fails.
    // Safe from several threads at once.
    Result<> readFull(std::span<std::uint8_t> out, std::uint64_t offset);

    // Reads the whole package from its start. Archive bytes go to plain and
    // entries to sink, when given, before the tag has been checked: whatever
    // they wrote must be thrown away unless the pass succeeds. Memory stays
    // bounded: a fixed set of blocks, plus the archive's central records.
    // digest: also the package's MD5, on a thread of its own. blocks: filled
    // with a digest of each block read, for release() to hold the file to.
    Result<PackageVerdict> pass(const SealingKey& key, ByteSink* plain, zip::EntrySink* sink,
                                const PathStyle& style = hostPaths(), bool digest = true,
                                BlockDigests* blocks = nullptr);
    // Reads the file again after a pass that held and recorded blocks, and
    // hands the archive to plain a block at a time, each only once its bytes
    // are the ones the pass checked: a file changed in between is refused
    // where the change begins, and nothing from there on is handed out.
    Result<> release(const SealingKey& key, const BlockDigests& blocks, ByteSink& plain);

private:
    explicit PackageReader(fs::File file) : file_(std::move(file)) {}
    fs::File file_;
    std::atomic<std::uint64_t>* counted_ = nullptr;
};

}  // namespace mappack
