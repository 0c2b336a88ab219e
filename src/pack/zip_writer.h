// Zip records with stored entries, written to a byte sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/zip_format.h"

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

// MS-DOS time and date of a Unix time in UTC, each kept to its low 16 bits.
struct DosTime {
    std::uint16_t time;
    std::uint16_t date;
};
DosTime dosTimeOf(std::int64_t unixSeconds);

// The records, byte for byte, appended to out.
void appendLocalHeader(Bytes& out, const EntryHeader& h);
void appendDataDescriptor(Bytes& out, std::uint32_t crc, std::uint64_t size);
void appendCentralHeader(Bytes& out, const EntryHeader& h);
// Zip64 end record and locator when needed, then the end record.
void appendEndRecords(Bytes& out, std::uint64_t entries, std::uint64_t cdSize, std::uint64_t cdOffset);

// Writes entries in order, then the central directory. Offsets count from
// startOffset, which is 0 except where a test needs large offsets.
class Writer {
public:
    explicit Writer(ByteSink& out, std::uint64_t startOffset = 0) : out_(out), offset_(startOffset) {}
    // Closes the open file entry, then writes the local header of h.
    Result<> createEntry(EntryHeader h);
    // Data of the open file entry.
    Result<> write(ByteView data);
    // Closes the open entry, writes the central directory and end records, flushes.
    Result<> finish();

private:
    Result<> emitScratch();
    Result<> closeEntry();
    void keepCentral(const EntryHeader& h);
    ByteSink& out_;
    std::uint64_t offset_;
    EntryHeader open_;  // the file entry whose data is being written
    bool fileOpen_ = false;
    bool finished_ = false;
    // Central records are final once an entry is closed: kept as bytes in
    // chunks, so a large tree costs little more than its names.
    std::vector<Bytes> central_;
    std::uint64_t centralSize_ = 0;
    std::uint64_t entries_ = 0;
    Bytes scratch_;
};

}  // namespace mappack::zip
