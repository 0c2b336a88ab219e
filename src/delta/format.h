// The patch format (docs/patch-format.md): the head, the coded streams and
// the operations, read and written piece by piece so that neither side holds
// more than a chunk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "seal/seal.h"
#include "platform/crypto.h"

namespace mappack::delta {

inline constexpr std::string_view HeadName = "head";
inline constexpr std::string_view OpsName = "ops";
inline constexpr std::string_view DataName = "data";
inline constexpr std::string_view TreeName = "tree";
inline constexpr std::string_view SignatureName = "target.minisig";

inline constexpr std::array<std::uint8_t, 8> PatchMagic{'M', 'P', 'K', 'P', 'A', 'T', 'C', 'H'};
inline constexpr std::uint32_t PatchVersion = 1;
inline constexpr std::size_t IdentitySize = 52;
inline constexpr std::size_t HeadSize = 136;
inline constexpr std::size_t MaxChunk = 4 << 20;
// A chunk's method byte and its two lengths.
inline constexpr std::size_t ChunkHeaderSize = 9;
inline constexpr std::size_t MaxVarintSize = 10;

enum class ChunkMethod : std::uint8_t { Stored = 0, Deflated = 1 };

// What names one package exactly.
struct Identity {
    std::uint64_t size = 0;  // of the package file
    std::array<std::uint8_t, GcmSize> nonce{};
    crypto::GcmTag tag{};
    crypto::Md5Digest md5{};
    std::uint64_t archiveLength() const { return size - SealOverhead; }
    bool operator==(const Identity&) const = default;
};

struct Head {
    Identity base;
    Identity target;
    std::uint64_t opCount = 0;
    std::uint64_t dataLength = 0;
    bool operator==(const Head&) const = default;
};

Bytes encodeHead(const Head& head);
// Refuses what is not a head of this version, with the reason.
Result<Head> decodeHead(ByteView bytes);

// Varints (unsigned LEB128) and their zigzag signed form.
void appendVarint(Bytes& out, std::uint64_t v);
void appendSignedVarint(Bytes& out, std::int64_t v);
std::uint64_t zigzag(std::int64_t v);
std::int64_t unzigzag(std::uint64_t v);

// Takes a varint's bytes one at a time; refuses one longer than 10 bytes,
// over 2^64 - 1, or with a redundant trailing zero group.
class VarintDecoder {
public:
    // True once b was the varint's last byte; value() then holds it.
    Result<bool> feed(std::uint8_t b);
    std::uint64_t value() const { return value_; }
    bool started() const { return count_ > 0; }

private:
    std::uint64_t value_ = 0;
    unsigned count_ = 0;
};

// The varint at bytes[at], moving at past it.
Result<std::uint64_t> decodeVarint(ByteView bytes, std::size_t& at);

// Writes a coded stream: bytes go in as they come, chunks come out whole,
// deflated where that makes them smaller.
class ChunkWriter {
public:
    // zlib's levels, 0 to 9; 0 stores every chunk. 9 deflated a tree map
    // at 3 MB/s, 6 at 21 MB/s to within 0.5 % of its size.
    static constexpr int DefaultLevel = 6;
    explicit ChunkWriter(ByteSink& out, int level = DefaultLevel);
    ChunkWriter(ChunkWriter&&) noexcept;
    ~ChunkWriter();
    Result<> write(ByteView bytes);
    // Writes the last chunk, if any bytes are pending; nothing more may be written.
    Result<> finish();
    std::uint64_t decodedLength() const { return decoded_; }
    std::uint64_t codedLength() const { return coded_; }

    struct Deflater;

private:
    Result<> flush();
    // Whether samples of the pending chunk deflate at all: most of what a
    // map's patch inserts is compressed already, and deflating it whole
    // costs as much as deflating what pays.
    Result<bool> worthDeflating();
    ByteSink* out_;
    int level_;
    std::unique_ptr<Deflater> deflater_;
    Bytes pending_;
    Bytes packed_;
    std::uint64_t decoded_ = 0;
    std::uint64_t coded_ = 0;
};

// Reads a coded stream given its coded bytes piece by piece.
class ChunkReader {
public:
    // Coded bytes into out, as many as it gives (fewer only at the end; 0
    // there).
    using Source = std::function<Result<std::size_t>(std::span<std::uint8_t> out)>;
    // name: the entry's, for messages ("ops").
    ChunkReader(Source source, std::string name);
    ChunkReader(ChunkReader&&) noexcept;
    ~ChunkReader();

    // Decoded bytes, at most want (and at least 1 unless want is 0); an
    // empty view at the stream's end. The view holds until the next call. A
    // stream that does not hold is refused.
    Result<ByteView> next(std::size_t want);
    // Exactly out.size() bytes; refused where the stream ends first.
    Result<> readExactly(std::span<std::uint8_t> out);
    // The next byte, or nullopt at the stream's end.
    Result<std::optional<std::uint8_t>> nextByte() {
        if (at_ < decodedSize_) return decoded_[at_++];
        if (auto r = refill(); !r) return passUp(r);
        else if (!*r) return std::optional<std::uint8_t>{};
        return decoded_[at_++];
    }
    // The next varint, or nullopt at the stream's end before its first byte.
    Result<std::optional<std::uint64_t>> nextVarint();
    // The same where the stream must go on.
    Result<std::uint64_t> varint();
    // Decoded bytes handed out so far.
    std::uint64_t position() const { return handedOut_ + at_; }

    struct Inflater;

private:
    // Decodes the next chunk; false at the stream's end.
    Result<bool> refill();
    Result<std::size_t> readCoded(std::span<std::uint8_t> out);
    Source source_;
    std::string name_;
    std::unique_ptr<Inflater> inflater_;
    Bytes coded_;
    Bytes decoded_;
    std::size_t decodedSize_ = 0;
    std::size_t at_ = 0;
    std::uint64_t handedOut_ = 0;  // of the chunks before this one
    bool ended_ = false;
};

// A chunk reader over bytes in memory, which must outlive it.
ChunkReader::Source memorySource(ByteView bytes);

enum class OpKind : std::uint8_t { Copy = 0, Insert = 1 };

struct Op {
    OpKind kind = OpKind::Insert;
    std::uint64_t length = 0;
    std::uint64_t from = 0;  // copy: where in the base archive
    bool operator==(const Op&) const = default;
};

// Operations to and from their encoding; the copy offsets are relative to
// the previous copy's end, which both sides keep.
class OpEncoder {
public:
    void append(const Op& op, Bytes& out);

private:
    std::uint64_t copyEnd_ = 0;
};

// Decodes the operations and holds them to the head: every copy inside the
// base archive, no more operations, target bytes or inserted bytes than the
// head says, and at the end exactly as many.
class OpDecoder {
public:
    OpDecoder(ChunkReader& in, const Head& head);
    // nullopt at the stream's end, once the totals are the head's.
    Result<std::optional<Op>> next();
    // Where in the target archive the next operation's bytes go.
    std::uint64_t targetPosition() const { return target_; }
    // Inserted bytes so far: where in data the next insert starts.
    std::uint64_t dataPosition() const { return data_; }
    std::uint64_t count() const { return count_; }

private:
    ChunkReader& in_;
    std::uint64_t baseLength_;
    std::uint64_t targetLength_;
    std::uint64_t opCount_;
    std::uint64_t dataLength_;
    std::uint64_t copyEnd_ = 0;
    std::uint64_t target_ = 0;
    std::uint64_t data_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace mappack::delta
