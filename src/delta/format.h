// The patch format (docs/patch-format.md): the head, the coded streams and
// the operations, read and written piece by piece so that neither side holds
// more than a chunk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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
};

Bytes encodeHead(const Head& head);
// Refuses what is not a head of this version, with the reason.
Result<Head> decodeHead(ByteView bytes);

enum class OpKind : std::uint8_t { Copy = 0, Insert = 1 };

struct Op {
    OpKind kind = OpKind::Insert;
    std::uint64_t length = 0;
    std::uint64_t from = 0;  // copy: where in the base archive
};

// Writes a coded stream: bytes go in as they come, chunks come out whole.
class ChunkWriter {
public:
    explicit ChunkWriter(ByteSink& out) : out_(out) {}
    Result<> write(ByteView bytes);
    Result<> finish();

private:
    Result<> flush();
    ByteSink& out_;
    Bytes pending_;
};

// Reads a coded stream given its coded bytes piece by piece.
class ChunkReader {
public:
    // Decoded bytes, at most `want`; an empty view at the stream's end.
    // A stream that does not hold is refused.
    using Source = std::function<Result<std::size_t>(std::span<std::uint8_t> out)>;
    explicit ChunkReader(Source source) : source_(std::move(source)) {}
    Result<ByteView> next(std::size_t want);
    Result<> readExactly(std::span<std::uint8_t> out);

private:
    Source source_;
    Bytes coded_;
    Bytes decoded_;
    std::size_t at_ = 0;
};

// Operations to and from their encoding; the copy offsets are relative to
// the previous copy's end, which both sides keep.
class OpEncoder {
public:
    void append(const Op& op, Bytes& out);

private:
    std::uint64_t copyEnd_ = 0;
};

class OpDecoder {
public:
    explicit OpDecoder(ChunkReader& in) : in_(in) {}
    // nullopt at the stream's end.
    Result<std::optional<Op>> next();

private:
    ChunkReader& in_;
    std::uint64_t copyEnd_ = 0;
};

void appendVarint(Bytes& out, std::uint64_t v);
void appendSignedVarint(Bytes& out, std::int64_t v);

}  // namespace mappack::delta
