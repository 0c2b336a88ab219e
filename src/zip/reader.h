// Reads back and checks an archive of stored entries, as the packager writes
// them: the end records and the central directory first, by random access,
// then every entry as its bytes stream by in order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "base/paths.h"

namespace mappack::zip {

// One entry as the central directory describes it.
struct Entry {
    std::string name;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint32_t externalAttrs = 0;
    std::optional<std::uint32_t> mtime;  // the extended timestamp, when present
    bool isDir() const { return !name.empty() && name.back() == '/'; }
};

// Takes the entries' contents as they pass. A sink that cannot take an entry
// for what the archive says (not for a failure of its own) returns a refusal,
// which the reader keeps as its verdict on the archive.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    virtual Result<> begin(const Entry& e) = 0;
    virtual Result<> data(ByteView bytes) = 0;
    // After the entry's bytes have matched its CRC-32 and size.
    virtual Result<> end(const Entry& e) = 0;
};

// A local header's fixed part; the name and the extra field follow it.
inline constexpr std::size_t LocalHeaderSize = 30;
// The whole local header's length, from its fixed part.
std::size_t localHeaderLength(ByteView fixed);
// Refuses a whole local header that is not one or does not agree with the
// entry's central record.
Result<> checkLocalHeader(ByteView header, const Entry& e);

// Fills out with the archive's bytes at offset; a failure is the reader's own (I/O).
using ReadAt = std::function<Result<>(std::uint64_t offset, std::span<std::uint8_t> out)>;

// feed() fails only for failures of readAt or the sink's own; an archive that
// does not hold is kept as a refusal, after which nothing more is checked, and
// finish() returns it: the caller decides when the verdict may be told (a
// package's tag is checked first).
class ArchiveReader {
public:
    // Reads the end records and the central directory of an archive of
    // length bytes, keeping the central records (and nothing else) in memory,
    // and holds them to the entry rules (open/entry_rules.h) of the host
    // whose path style is given.
    static Result<ArchiveReader> open(std::uint64_t length, const ReadAt& readAt, const PathStyle& style = hostPaths());

    void setSink(EntrySink* sink) { sink_ = sink; }
    // The archive's bytes in order from its start, in pieces of any size.
    Result<> feed(ByteView bytes);
    // After the last byte: the archive must have ended exactly there, and
    // nothing was refused on the way.
    Result<> finish();

    bool refused() const { return refusal_.has_value(); }
    // The refusal so far, if any, without waiting for the end.
    const std::optional<Failure>& refusal() const { return refusal_; }
    std::size_t entryCount() const { return index_.size(); }
    Entry entry(std::size_t i) const;
    std::string_view name(std::size_t i) const;
    // For whoever takes the records over once the archive has streamed by:
    // frees the kept central records that all lie before entry i's, after
    // which entry() and name() hold only from the first record kept on.
    void dropRecordsBefore(std::size_t i);
    // Where the entries end and the central directory begins.
    std::uint64_t centralOffset() const { return cdOffset_; }
    // Where entry i's data starts, once its local header has streamed by and held.
    std::optional<std::uint64_t> dataStart(std::size_t i) const {
        if (i < dataStarts_.size()) return dataStarts_[i];
        return std::nullopt;
    }
    // Those starts, handed over: dataStart() knows none after it.
    std::vector<std::uint64_t> takeDataStarts() { return std::move(dataStarts_); }

private:
    enum class State { LocalHeader, Data, Descriptor, Central, Done };
    ArchiveReader() = default;
    void reject(std::string text);
    Result<> readCentral(std::uint64_t length, const ReadAt& readAt, const PathStyle& style);
    void keepRecord(ByteView record);
    void startEntry();
    Result<> headerComplete();
    void descriptorComplete();
    // A sink's refusal becomes the archive's verdict; its failures pass up.
    Result<> fromSink(Result<> r);
    ByteView record(std::size_t i) const;

    std::optional<Failure> refusal_;
    std::uint64_t length_ = 0;
    std::uint64_t cdOffset_ = 0;
    // The central directory and the end records, byte for byte, in chunks
    // that each hold whole records; index_ finds entry i's record.
    std::vector<Bytes> tail_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index_;
    std::vector<std::uint64_t> dataStarts_;

    EntrySink* sink_ = nullptr;
    State state_ = State::LocalHeader;
    std::uint64_t pos_ = 0;
    std::size_t current_ = 0;
    Entry entry_;
    Bytes head_;            // the local header or descriptor so far
    std::size_t headNeed_ = 0;
    std::uint64_t dataLeft_ = 0;
    std::uint32_t crc_ = 0;
    std::size_t tailChunk_ = 0;  // where the streamed central directory is compared
    std::size_t tailAt_ = 0;
};

// Unix seconds of an entry's last write: the extended timestamp, else the
// MS-DOS time read as UTC.
std::int64_t entryWriteTime(const Entry& e);
// The time an extended timestamp's 32 bits stand for: the packager keeps only
// the low 32 bits of the Unix seconds, and the entry's MS-DOS time and date
// (UTC) tell which of the times that share them was meant, before 1970 or
// after 2106 too. Where none of them has those MS-DOS fields, the bits read
// as unsigned.
std::int64_t extendedWriteTime(std::uint32_t low, std::uint16_t dosTime, std::uint16_t dosDate);

// A name for messages, within quotes: as shownText() shows it, a quote as \x22.
std::string printableName(std::string_view name);

}  // namespace mappack::zip
