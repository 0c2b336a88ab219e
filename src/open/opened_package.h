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
#include "core/seal.h"
#include "open/entry_index.h"
#include "open/package_reader.h"
#include "platform/crypto.h"

namespace mappack {

class OpenedPackage {
public:
    struct Settings {
        // Read the whole package once: the tag, the MD5, every record and
        // CRC-32. Without it only the end records and the central directory
        // are read, and each local header when its entry is first read.
        bool verify = true;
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
    // or read from the file as it is now, once, the first time it is asked.
    Result<crypto::Md5Digest> md5() const;

    // Decrypts min(out.size(), size - offset) bytes of entry i from offset
    // (none at or past its end) into out, and returns how many. A read of a
    // whole entry is held to its CRC-32. Safe from several threads at once;
    // no lock is held while the file is read or the bytes decrypted.
    Result<std::size_t> read(std::size_t i, std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    explicit OpenedPackage(PackageReader reader) : reader_(std::move(reader)) {}
    Result<std::uint64_t> dataStart(std::size_t i) const;
    // Reads and decrypts out from offset in the archive.
    Result<> readArchive(std::span<std::uint8_t> out, std::uint64_t offset) const;

    // Only readFull is used once open, which is safe from several threads.
    mutable PackageReader reader_;
    SealingKey key_;
    SealedLayout layout_;
    std::uint64_t entriesEnd_ = 0;  // where the central directory starts
    EntryIndex index_;
    // Where each entry's data starts; 0 until its local header has been checked.
    std::unique_ptr<std::atomic<std::uint64_t>[]> dataStarts_;
    mutable std::mutex md5Mutex_;
    mutable std::optional<crypto::Md5Digest> md5_;
    bool verified_ = false;
    // Key schedules for readers, each taken by one reader at a time without
    // a lock; more readers at once than slots make one for their read alone.
    struct alignas(64) Slot {
        std::atomic<bool> busy{false};
        std::optional<crypto::GcmRangeDecryptor> decryptor;
    };
    static constexpr std::size_t SlotCount = 16;
    mutable std::array<Slot, SlotCount> slots_;
};

}  // namespace mappack
