// Zip records with stored entries, written to a byte sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "zip/format.h"
#include "platform/fs.h"

namespace mappack::zip {

struct EntryHeader {
    std::string name;
    bool isDir = false;
    std::uint16_t flags = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t mtime = 0;  // Unix seconds, low 32 bits
    std::uint32_t externalAttrs = 0;
    // Known once the entry's data has passed.
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local header
};

// Whether a name sets the UTF-8 flag: valid UTF-8 holding anything outside 0x20..0x7D, or "\".
bool nameNeedsUtf8Flag(std::string_view name);
bool isValidUtf8(std::string_view s);

// The records, byte for byte, appended to out.
void appendLocalHeader(Bytes& out, const EntryHeader& h);
void appendDataDescriptor(Bytes& out, std::uint32_t crc, std::uint64_t size);
void appendCentralHeader(Bytes& out, const EntryHeader& h);
// Zip64 end record and locator when needed, then the end record.
void appendEndRecords(Bytes& out, std::uint64_t entries, std::uint64_t cdSize, std::uint64_t cdOffset);

// Central records past what memory is to hold, in a file made when first
// needed and read back when the directory is written: a tree of millions of
// entries, or of names as long as a deep tree makes them, costs no more memory
// than a small one.
class CentralSpill {
public:
    // make: an empty file open for reading and writing, kept open by its maker.
    CentralSpill(std::size_t threshold, std::function<Result<fs::File*>()> make)
        : threshold_(threshold), make_(std::move(make)) {}
    // Records held in memory before they go to the file.
    std::size_t threshold() const { return threshold_; }
    Result<> append(ByteView records);
    // Everything appended, in order.
    Result<> copyTo(ByteSink& out);
    std::uint64_t size() const { return size_; }
    // The file failed: the records in it are not all there.
    const std::optional<Failure>& failure() const { return failure_; }

private:
    Result<> remember(Result<> r);
    std::size_t threshold_;
    std::function<Result<fs::File*>()> make_;
    fs::File* file_ = nullptr;
    std::uint64_t size_ = 0;
    std::optional<Failure> failure_;
};

// Writes entries in order, then the central directory. Offsets count from
// startOffset, which is 0 except where a test needs large offsets.
class Writer {
public:
    explicit Writer(ByteSink& out, std::uint64_t startOffset = 0, CentralSpill* spill = nullptr)
        : out_(out), offset_(startOffset), spill_(spill) {}
    // Closes the open file entry, then writes the local header of h.
    Result<> createEntry(EntryHeader h);
    // Data of the open file entry.
    Result<> write(ByteView data);
    // Closes the open entry, writes the central directory and end records, flushes.
    Result<> finish();

private:
    Result<> emitScratch();
    Result<> closeEntry();
    Result<> keepCentral(const EntryHeader& h);
    ByteSink& out_;
    std::uint64_t offset_;
    EntryHeader open_;  // the file entry whose data is being written
    bool fileOpen_ = false;
    bool finished_ = false;
    // Central records are final once an entry is closed: kept as bytes in
    // chunks, the older ones in the spill once they pass its threshold.
    std::vector<Bytes> central_;
    std::vector<Bytes> spare_;  // chunks already spilled, emptied for reuse
    std::size_t held_ = 0;  // bytes in central_
    CentralSpill* spill_;
    std::uint64_t centralSize_ = 0;
    std::uint64_t entries_ = 0;
    Bytes scratch_;
};

}  // namespace mappack::zip
