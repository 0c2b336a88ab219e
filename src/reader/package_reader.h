// Reads a sealed package back: one pass over the file hashes it, decrypts it
// and checks the archive inside, and hands the archive's bytes or entries on.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "seal/seal.h"
#include "zip/reader.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace mappack {

// A keyed tag of each block of a file as a pass read it, for later reads to
// hold the file to. The key is random, made for the record from the host's
// random source and kept in memory only: nothing in the file, nor the sealing
// key, tells it, so no change to the file can be made to match a tag.
// Block i covers the file's bytes from i * blockSize, the last one to the end.
// A tag of 8 bytes, GMAC's first, still leaves whoever changes a block of
// 2^k bytes about one chance in 2^(68-k) per try of its passing, and every
// try needs a read of the changed block to tell.
class BlockRecord {
public:
    // blockSize: a power of two, 1 MiB at most, so that a pass's reads hold
    // whole blocks; tagSize: 8 to 16 bytes of each block's GMAC kept.
    static Result<BlockRecord> make(std::uint64_t fileSize, std::size_t blockSize,
                                    std::size_t tagSize = crypto::GcmTagSize);
    BlockRecord(BlockRecord&&) noexcept = default;
    BlockRecord& operator=(BlockRecord&&) noexcept = default;
    ~BlockRecord();

    std::uint64_t fileSize() const { return fileSize_; }
    std::size_t blockSize() const { return blockSize_; }
    std::uint64_t blockCount() const { return tags_.size() / tagSize_; }
    // The bytes block i covers.
    std::size_t blockLength(std::uint64_t i) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(blockSize_, fileSize_ - i * blockSize_));
    }
    // What the record takes in memory.
    std::size_t memory() const { return tags_.size(); }
    // A MAC under the record's key, for one thread.
    Result<crypto::Gmac> mac() const;
    // Records the bytes of block i.
    Result<> note(crypto::Gmac& mac, std::uint64_t i, ByteView bytes);
    // Records the blocks of a piece of the file that starts at a block's start, at.
    Result<> notePiece(crypto::Gmac& mac, std::uint64_t at, ByteView piece);
    // Whether bytes are the ones recorded for block i.
    Result<bool> holds(crypto::Gmac& mac, std::uint64_t i, ByteView bytes) const;
    // Blocks first to last are about to be checked: their tags are fetched
    // meanwhile, as the record is too large to stay in a cache.
    void prefetch(std::uint64_t first, std::uint64_t last) const {
        for (std::uint64_t i = first; i <= last && i < blockCount(); ++i) __builtin_prefetch(tags_.data() + i * tagSize_);
    }

private:
    BlockRecord() = default;
    std::array<std::uint8_t, crypto::AesKeySize> key_{};
    std::uint64_t fileSize_ = 0;
    std::size_t blockSize_ = 0;
    std::size_t tagSize_ = crypto::GcmTagSize;
    std::vector<std::uint8_t> tags_;  // tagSize_ bytes a block
};

// Where the parts of a package lie, from its first bytes and its size.
struct SealedLayout {
    std::uint64_t size = 0;    // of the package file
    std::uint64_t length = 0;  // of the archive inside
    std::array<std::uint8_t, GcmSize> nonce{};
};

// What a pass over a package that holds found. A package that does not hold
// fails the pass with a refusal (FailureKind::Refused).
struct PackageVerdict {
    // The size and nonce the pass read and authenticated with: what later
    // reads of the same package must use, never a header read again.
    SealedLayout layout;
    std::optional<crypto::Md5Digest> md5;  // when the pass was asked for it
    // The archive's central records, once the package held.
    std::optional<zip::ArchiveReader> archive;
    // When the pass was asked for one: a tag of each block it read.
    std::optional<BlockRecord> record;
};

// Takes every byte of the package file a pass reads, in order, and judges
// them once the pass has read the last: a check beside the tag's, in the
// same read. Its refusal fails the pass as the tag's does.
class FileCheck {
public:
    virtual ~FileCheck() = default;
    virtual Result<> update(ByteView bytes) = 0;
    // md5: the package's, when the pass worked it out.
    virtual Result<> finish(const std::optional<crypto::Md5Digest>& md5) = 0;
};

class PackageReader {
public:
    static constexpr std::size_t BlockSize = 1 << 20;
    static constexpr std::size_t BlockCount = 4;

    // keepWritersOut: see fs::File::openReadKeepingWritersOut.
    static Result<PackageReader> open(const std::string& path, bool keepWritersOut = false);
    const std::string& path() const { return file_.path(); }
    // Where passes add the bytes they read, for a progress line; null: nowhere.
    void countInto(std::atomic<std::uint64_t>* read) { counted_ = read; }
    // Told by pass() how far it read (bytes of the file's size), first at 0
    // and after each block; a failure returned ends the pass with it.
    void reportTo(std::function<Result<>(std::uint64_t done, std::uint64_t total)> progress) {
        progress_ = std::move(progress);
    }
    Result<fs::FileInfo> info() const { return file_.info(); }
    // The next passes also feed check, which must outlive them; null: none.
    void checkFileWith(FileCheck* check) { check_ = check; }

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
    // The same, but a file that ends first gives how much it filled.
    Result<std::size_t> readAt(std::span<std::uint8_t> out, std::uint64_t offset);

    // Reads the whole package from its start. Archive bytes go to plain and
    // entries to sink, when given, before the tag has been checked: whatever
    // they wrote must be thrown away unless the pass succeeds. Memory stays
    // bounded: a fixed set of blocks, plus the archive's central records.
    // digest: also the package's MD5, on a thread of its own. recordBlock:
    // not 0, the verdict's record of blocks of that size with tags of
    // recordTag bytes (see BlockRecord), made on a thread of its own, for
    // release() or later reads to hold the file to.
    Result<PackageVerdict> pass(const SealingKey& key, ByteSink* plain, zip::EntrySink* sink,
                                const PathStyle& style = hostPaths(), bool digest = true,
                                std::size_t recordBlock = 0, std::size_t recordTag = crypto::GcmTagSize);
    // Reads the file again after a pass that held and made a record, and
    // hands the archive to plain a block at a time, each only once its bytes
    // are the ones the pass checked, decrypted with the nonce that pass
    // authenticated: a file changed in between (another size, other bytes
    // anywhere, another package) is refused where the change begins, and
    // nothing from there on is handed out.
    Result<> release(const SealingKey& key, const PackageVerdict& checked, ByteSink& plain);
    // The same for entries: sink takes the entries of the archive the pass
    // checked, their central records read again through the same checks.
    Result<> release(const SealingKey& key, const PackageVerdict& checked, zip::EntrySink& sink,
                     const PathStyle& style = hostPaths());

    // Called after each read of the file with where it began and how much it
    // asked for: where tests change the file between two reads.
    void afterEachRead(std::function<void(std::uint64_t offset, std::size_t length)> hook) { afterRead_ = std::move(hook); }

private:
    explicit PackageReader(fs::File file) : file_(std::move(file)) {}
    // Reads block after block of the file as the pass recorded them, each
    // held to its tag, and hands on the archive's bytes in them, decrypted.
    // A change met is refused with outcome added, what it means for the caller.
    Result<> releaseBlocks(const SealingKey& key, const PackageVerdict& checked, std::string_view outcome,
                           const std::function<Result<>(ByteView clear)>& take);
    fs::File file_;
    std::atomic<std::uint64_t>* counted_ = nullptr;
    std::function<void(std::uint64_t, std::size_t)> afterRead_;
    std::function<Result<>(std::uint64_t, std::uint64_t)> progress_;
    FileCheck* check_ = nullptr;
};

}  // namespace mappack
