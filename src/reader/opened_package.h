// A package opened for reading: checked once, its entries indexed, and any
// range of any entry decrypted on demand, by any number of threads at once.
// The library's C interface wraps this; mappack-open checks, lists and
// writes out packages with it.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/paths.h"
#include "seal/seal.h"
#include "reader/entry_index.h"
#include "reader/package_reader.h"
#include "platform/crypto.h"

namespace mappack {

// What a verified package keeps a tag of, for each read to hold the file to:
// the record's memory (a tag a block) against the bytes a small read must
// read and check (one block or two). bench/lib.sh measures the choice; a
// build may set another block size (a power of two, 1 MiB at most) or tag
// size (8 to 16 bytes) to measure it against.
#ifndef MAPPACK_CHECK_BLOCK_SIZE
#define MAPPACK_CHECK_BLOCK_SIZE 4096
#endif
#ifndef MAPPACK_CHECK_TAG_SIZE
#define MAPPACK_CHECK_TAG_SIZE 8
#endif

class OpenedPackage {
public:
    static constexpr std::size_t DefaultCheckBlock = MAPPACK_CHECK_BLOCK_SIZE;
    static constexpr std::size_t DefaultCheckTag = MAPPACK_CHECK_TAG_SIZE;

    struct Settings {
        // Read the whole package once: the tag, the MD5, every record and
        // CRC-32. Without it only the end records and the central directory
        // are read, and each local header when its entry is first read, and
        // reads are held to nothing but the file as it is then.
        bool verify = true;
        // With verify, not 0: also keep a tag of checkTag bytes of each
        // block of checkBlock bytes, under a random key of the open's own;
        // every later read then reads the blocks it touches whole and holds
        // them to their tags before a byte reaches its caller. 0: reads, if
        // any, are held to the file as it is then (enough for a caller that
        // only lists).
        std::size_t checkBlock = 0;
        std::size_t checkTag = DefaultCheckTag;
        // With verify: the package's MD5 in the same pass, on a thread of its
        // own. Without it md5() reads the file again when it is first asked.
        bool digest = false;
        // With verify: takes the archive's bytes as they pass, to be thrown
        // away unless the open succeeds.
        ByteSink* plain = nullptr;
        // The entry rules of which host; null: this one.
        const PathStyle* style = nullptr;
    };

    static Result<std::unique_ptr<OpenedPackage>> open(PackageReader reader, std::span<const std::uint8_t, crypto::AesKeySize> key,
                                                       const Settings& settings);
    static Result<std::unique_ptr<OpenedPackage>> open(const std::string& path, std::span<const std::uint8_t, crypto::AesKeySize> key,
                                                       const Settings& settings);
    OpenedPackage(const OpenedPackage&) = delete;
    OpenedPackage& operator=(const OpenedPackage&) = delete;

    const EntryIndex& entries() const { return index_; }
    bool verified() const { return verified_; }
    // The package's MD5, as the packager printed it: from the open's pass,
    // or read from the file the first time it is asked (no lock held while
    // it is read: threads asking at once each read, the first kept):
    // verified, each block held to the open's record; without, the file as
    // it is now.
    Result<crypto::Md5Digest> md5() const;
    // What the verified open's record of blocks takes in memory; 0 without.
    std::size_t recordMemory() const { return record_ ? record_->memory() : 0; }

    // Decrypts min(out.size(), size - offset) bytes of entry i from offset
    // (none at or past its end) into out, and returns how many. With a
    // record of blocks, every byte is one the open checked, or the read fails; a whole entry is
    // held to its CRC-32 too. A failed read leaves zeros where it would have
    // put bytes. Safe from several threads at once; no lock is held while
    // the file is read or the bytes decrypted.
    Result<std::size_t> read(std::size_t i, std::uint64_t offset, std::span<std::uint8_t> out) const;

    // The archive as it lies in the package, for whoever needs its records
    // too (the patch maker): its bytes at offset, held as read() holds them;
    // where entry i's data starts; where the central directory starts.
    Result<> readArchive(std::span<std::uint8_t> out, std::uint64_t offset) const;
    Result<std::uint64_t> dataStart(std::size_t i) const;
    // Verified: where every entry's data starts, the pass having checked
    // each local header; empty without.
    std::span<const std::uint64_t> dataStarts() const {
        if (!verified_) return {};
        return dataStarts_;
    }
    std::uint64_t centralOffset() const { return entriesEnd_; }
    const SealedLayout& layout() const { return layout_; }

private:
    explicit OpenedPackage(PackageReader reader) : reader_(std::move(reader)) {}
    // What a reader needs, made the first time it is needed.
    struct Tools {
        std::optional<crypto::GcmRangeDecryptor> decryptor;
        std::optional<crypto::Gmac> mac;
        std::optional<AlignedBuffer> scratch;
    };
    Result<> readWith(Tools& tools, std::span<std::uint8_t> out, std::uint64_t offset) const;
    // The blocks of the file from `at` that fill out, each held to the record.
    Result<> readHeld(Tools& tools, std::span<std::uint8_t> out, std::uint64_t at) const;

    // Only readFull is used once open, which is safe from several threads.
    mutable PackageReader reader_;
    SealingKey key_;
    SealedLayout layout_;
    std::optional<BlockRecord> record_;
    std::uint64_t entriesEnd_ = 0;  // where the central directory starts
    EntryIndex index_;
    // Where each entry's data starts; 0 until its local header has been
    // checked. Plain words, taken through the atomic built-ins, so that the pass's own
    // are kept, not copied, and a verified open (which never writes them
    // again) can lend them out as they are.
    mutable std::vector<std::uint64_t> dataStarts_;
    mutable std::mutex md5Mutex_;
    mutable std::optional<crypto::Md5Digest> md5_;
    bool verified_ = false;
    // Key schedules and buffers for readers, each taken by one reader at a
    // time without a lock; more readers at once than slots make their own
    // for their read alone.
    struct alignas(64) Slot {
        std::atomic<bool> busy{false};
        Tools tools;
    };
    static constexpr std::size_t SlotCount = 16;
    mutable std::array<Slot, SlotCount> slots_;
};

}  // namespace mappack
