/*
 * Encodes and decodes a patch's fixed-size head, its varints, its chunked streams and its
 * copy/insert operations. On the writing side, operations become varint bytes, and a chunk writer
 * gathers bytes into blocks, storing or deflating each behind a small header. On the reading side,
 * a chunk reader pulls coded bytes from a source, decodes one chunk at a time and hands out bytes
 * or varints, which the operation decoder turns into operations checked against the head. So the
 * head must be decoded first. Content that breaks the format ends in refuse, while zlib setup or
 * memory trouble ends in fail.
 */
#include "delta/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/hex.h"
#include "base/little_endian.h"

namespace mappack::delta {
namespace {

// Where the base and target identities start: 8 bytes of magic, 4 of version and 4 of flags make
// 16, and one identity of 52 bytes more makes 68. The two counts follow at 120 and 128, which ends
// the head at 136.
constexpr std::size_t IdentityAt[2] = {16, 68};

// Field order and widths must stay in step with the offsets identityAt reads: size at 0, nonce at
// 8, tag at 20, md5 at 36.
void appendIdentity(Bytes& out, const Identity& id) {
    appendLittleEndian(out, id.size, 8);
    out.insert(out.end(), id.nonce.begin(), id.nonce.end());
    out.insert(out.end(), id.tag.begin(), id.tag.end());
    out.insert(out.end(), id.md5.begin(), id.md5.end());
}

// Does no bounds check of its own; decodeHead has already held the buffer to HeadSize.
Identity identityAt(ByteView b, std::size_t at) {
    Identity id;
    id.size = le64(b, at);
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at + 8), id.nonce.size(), id.nonce.begin());
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at + 20), id.tag.size(), id.tag.begin());
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at + 36), id.md5.size(), id.md5.begin());
    return id;
}

// zlib counts its input and output room in 32 bits. The values passed here are at most MaxChunk +
// 1, so nothing is cut off.
std::uint32_t narrow32(std::size_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// Writes the fields as given, without checking them; the limits on sizes and counts are enforced
// only in decodeHead. The zero after the version is the flags word.
Bytes encodeHead(const Head& head) {
    Bytes out;
    out.reserve(HeadSize);
    out.insert(out.end(), PatchMagic.begin(), PatchMagic.end());
    appendLittleEndian(out, PatchVersion, 4);
    appendLittleEndian(out, 0, 4);
    appendIdentity(out, head.base);
    appendIdentity(out, head.target);
    appendLittleEndian(out, head.opCount, 8);
    appendLittleEndian(out, head.dataLength, 8);
    return out;
}

Result<Head> decodeHead(ByteView bytes) {
    // The exact length is settled first, because every read below uses a fixed offset without
    // checking it again.
    if (bytes.size() != HeadSize) {
        return refuse("the patch's head is " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(HeadSize));
    }
    if (!std::equal(PatchMagic.begin(), PatchMagic.end(), bytes.begin())) return refuse("the patch's head is not a patch head");
    if (const std::uint32_t version = le32(bytes, 8); version != PatchVersion) {
        return refuse("the patch is of format version " + std::to_string(version) + "; this build reads version " +
                      std::to_string(PatchVersion));
    }
    if (const std::uint32_t flags = le32(bytes, 12); flags != 0) {
        std::string hex;
        appendHex(hex, flags, 8);
        return refuse("the patch's head has flags this build does not know: 0x" + hex);
    }
    Head head;
    head.base = identityAt(bytes, IdentityAt[0]);
    head.target = identityAt(bytes, IdentityAt[1]);
    head.opCount = le64(bytes, 120);
    head.dataLength = le64(bytes, 128);
    for (const auto& [id, name] : {std::pair{&head.base, "base"}, std::pair{&head.target, "target"}}) {
        // The order matters: archiveLength() subtracts SealOverhead from an unsigned size and
        // would wrap to a huge number for a smaller one.
        if (id->size < SealOverhead || id->archiveLength() > MaxGcmMessage) {
            return refuse(std::string("the patch's head gives the ") + name + " a size no package has: " +
                          std::to_string(id->size) + " bytes");
        }
    }
    // Every operation brings at least one byte of the target archive.
    if (head.opCount > head.target.archiveLength() || head.dataLength > head.target.archiveLength()) {
        return refuse("the patch's head counts more operations or inserted bytes than the target archive has bytes");
    }
    return head;
}

// Emits seven bits at a time, lowest first, with the top bit set on all but the last byte. For
// example, 300 gives 0xAC (low bits 0x2C plus the mark), then 0x02. Zero still gives one byte.
void appendVarint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Puts the sign in the lowest bit so that small negative numbers stay short: 0, -1, 1, -2 become
// 0, 1, 2, 3. The right shift yields all ones for a negative v, which flips the doubled bits.
std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
    // Subtracting the low bit from 0 gives either no bits or all of them. For 3: 3 >> 1 is 1, and
    // flipping every bit of 1 gives -2.
    return static_cast<std::int64_t>((v >> 1) ^ (0 - (v & 1)));
}

void appendSignedVarint(Bytes& out, std::int64_t v) { appendVarint(out, zigzag(v)); }

Result<bool> VarintDecoder::feed(std::uint8_t b) {
    // Nine bytes have already filled 63 bits, so the tenth may bring only bit 63: its value must
    // be 0 or 1 with no continuation mark. A tenth byte of 0 is refused further down as redundant.
    if (count_ == MaxVarintSize - 1) {
        if (b & 0x80) return refuse("a number in the patch is longer than 10 bytes");
        if (b > 1) return refuse("a number in the patch is over 2^64 - 1");
    }
    value_ |= static_cast<std::uint64_t>(b & 0x7F) << (7 * count_);
    ++count_;
    if (b & 0x80) return false;
    // Keeps the encoding unique: 0x80 0x00 would also mean 0, which has to be the single byte
    // 0x00.
    if (b == 0 && count_ > 1) return refuse("a number in the patch ends in a redundant zero group");
    return true;
}

// On failure, at has still moved past the bytes that were taken.
Result<std::uint64_t> decodeVarint(ByteView bytes, std::size_t& at) {
    VarintDecoder d;
    while (at < bytes.size()) {
        auto done = d.feed(bytes[at++]);
        if (!done) return passUp(done);
        if (*done) return d.value();
    }
    return refuse("a number in the patch is cut short");
}

// ---- writing coded streams

struct ChunkWriter::Deflater {
    // zlib's internal state points back at its z_stream, so the stream must not change address.
    // Living behind the writer's unique_ptr, it stays put when the writer is moved.
    z_stream z{};
    bool ready = false;
    // The fastest level, for the samples.
    z_stream probe{};
    bool probeReady = false;
    // Only streams that were set up are ended; each flag is set right after its init succeeds.
    ~Deflater() {
        if (ready) deflateEnd(&z);
        if (probeReady) deflateEnd(&probe);
    }
};

namespace {

// Chunks smaller than this are deflated without a look first.
constexpr std::size_t ProbeFrom = 256 << 10;
// Four samples of 16 KiB look at 64 KiB in all. With ProbeFrom at 256 KiB the samples start at
// least 64 KiB apart, so they neither overlap nor run past the chunk.
constexpr std::size_t ProbeSamples = 4;
constexpr std::size_t ProbeSample = 16 << 10;

}  // namespace

Result<bool> ChunkWriter::worthDeflating() {
    if (pending_.size() < ProbeFrom) return true;
    Deflater& d = *deflater_;
    if (!d.probeReady) {
        // The negative window size means raw deflate with no zlib header or checksum. The probe's
        // output is only measured, never written.
        if (deflateInit2(&d.probe, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            return fail("zlib could not set up a deflate stream");
        }
        d.probeReady = true;
    }
    std::array<std::uint8_t, ProbeSample + 64> out{};
    std::size_t in = 0, produced = 0;
    for (std::size_t i = 0; i < ProbeSamples; ++i) {
        if (deflateReset(&d.probe) != Z_OK) return fail("zlib could not reset its deflate stream");
        // Samples start at 0, 1/4, 1/2 and 3/4 of the chunk; for a full 4 MiB chunk that is every
        // 1 MiB.
        const std::size_t at = pending_.size() / ProbeSamples * i;
        d.probe.next_in = pending_.data() + at;
        d.probe.avail_in = narrow32(ProbeSample);
        d.probe.next_out = out.data();
        d.probe.avail_out = narrow32(out.size());
        const int rc = deflate(&d.probe, Z_FINISH);
        // Running out of room is no error here: the sample then counts as the full 16 KiB + 64
        // bytes, larger than it went in, which weighs against deflating.
        if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) return fail("zlib failed to deflate a chunk");
        in += ProbeSample;
        produced += out.size() - d.probe.avail_out;
    }
    // Less than 3 % saved in the samples: not worth the time.
    return produced * 100 < in * 97;
}

// A level outside 0 to 9 is clamped, so zlib's own -1 for its default turns into 0 here and stores
// every chunk.
ChunkWriter::ChunkWriter(ByteSink& out, int level)
    : out_(&out), level_(std::clamp(level, 0, 9)), deflater_(std::make_unique<Deflater>()) {}
ChunkWriter::ChunkWriter(ChunkWriter&&) noexcept = default;
ChunkWriter::~ChunkWriter() = default;

Result<> ChunkWriter::write(ByteView bytes) {
    while (!bytes.empty()) {
        // Reserving a whole chunk once spares regrowth as small writes come in; clear() in flush
        // keeps the capacity for the next chunk.
        if (pending_.capacity() < MaxChunk) pending_.reserve(MaxChunk);
        const std::size_t take = std::min(bytes.size(), MaxChunk - pending_.size());
        pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        decoded_ += take;
        // A full chunk goes out at once, so pending_ is always shorter than MaxChunk when the loop
        // starts again. One write of 10 MiB into an empty writer flushes two chunks of 4 MiB and
        // leaves 2 MiB for finish.
        if (pending_.size() == MaxChunk) {
            if (auto r = flush(); !r) return r;
        }
    }
    return {};
}

Result<> ChunkWriter::finish() { return flush(); }

Result<> ChunkWriter::flush() {
    // An empty chunk is never written, as the reader refuses a decoded length of 0. A stream with
    // no bytes at all therefore has no chunks.
    if (pending_.empty()) return {};
    ChunkMethod method = ChunkMethod::Stored;
    std::size_t packedSize = 0;
    // Deflated only where it comes out smaller: room for one byte less.
    auto worth = level_ > 0 && pending_.size() > 1 ? worthDeflating() : Result<bool>(false);
    if (!worth) return passUp(worth);
    if (*worth) {
        Deflater& d = *deflater_;
        if (!d.ready) {
            // Raw deflate again, and here the reader depends on it: its inflateInit2 must be given
            // the same -15. The stream is set up once and only reset for later chunks.
            if (deflateInit2(&d.z, level_, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
                return fail("zlib could not set up a deflate stream");
            }
            d.ready = true;
        } else if (deflateReset(&d.z) != Z_OK) {
            return fail("zlib could not reset its deflate stream");
        }
        // With the output one byte shorter than the input, Z_STREAM_END can only mean the chunk
        // shrank. Otherwise deflate stops for lack of room with Z_OK or Z_BUF_ERROR, and the chunk
        // stays Stored.
        packed_.resize(pending_.size() - 1);
        d.z.next_in = pending_.data();
        d.z.avail_in = narrow32(pending_.size());
        d.z.next_out = packed_.data();
        d.z.avail_out = narrow32(packed_.size());
        const int rc = deflate(&d.z, Z_FINISH);
        if (rc == Z_STREAM_END) {
            method = ChunkMethod::Deflated;
            packedSize = packed_.size() - d.z.avail_out;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return fail("zlib failed to deflate a chunk");
        }
    }
    const ByteView body = method == ChunkMethod::Deflated ? ByteView(packed_.data(), packedSize) : ByteView(pending_);
    std::array<std::uint8_t, ChunkHeaderSize> header{};
    header[0] = static_cast<std::uint8_t>(method);
    // Decoded length at byte 1, coded length at byte 5, both 4 bytes little-endian; refill reads
    // them back from the same places. For a stored chunk the two are equal.
    storeLittleEndian(std::span(header).subspan(1, 4), pending_.size());
    storeLittleEndian(std::span(header).subspan(5, 4), body.size());
    if (auto r = out_->write(header); !r) return r;
    if (auto r = out_->write(body); !r) return r;
    // Counted only once header and body are both out, so codedLength() leaves out pending bytes,
    // while decodedLength() already includes them.
    coded_ += header.size() + body.size();
    pending_.clear();
    return {};
}

// ---- reading coded streams

struct ChunkReader::Inflater {
    z_stream z{};
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&z);
    }
};

ChunkReader::ChunkReader(Source source, std::string name)
    : source_(std::move(source)), name_(std::move(name)), inflater_(std::make_unique<Inflater>()) {}
ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader::~ChunkReader() = default;

// Keeps asking until out is full or the source gives 0. A short count is not an error here; refill
// tells a clean end from a cut one by it.
Result<std::size_t> ChunkReader::readCoded(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = source_(out.subspan(got));
        if (!n) return passUp(n);
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

Result<bool> ChunkReader::refill() {
    if (ended_) return false;
    // Callers come here only when the current chunk is used up, so adding its whole size while at_
    // goes back to 0 leaves position() unchanged.
    handedOut_ += decodedSize_;
    decodedSize_ = 0;
    at_ = 0;
    const std::string what = "the patch's " + name_ + " stream";
    std::array<std::uint8_t, ChunkHeaderSize> header{};
    auto got = readCoded(header);
    if (!got) return passUp(got);
    // The stream may end only between chunks: no header byte at all is the end, and 1 to 8 bytes
    // are a cut header. ended_ keeps later calls from asking the source again.
    if (*got == 0) {
        ended_ = true;
        return false;
    }
    if (*got < header.size()) return refuse(what + " ends inside a chunk's header");
    const std::uint8_t method = header[0];
    const std::size_t decoded = le32(header, 1);
    const std::size_t coded = le32(header, 5);
    if (method != static_cast<std::uint8_t>(ChunkMethod::Stored) && method != static_cast<std::uint8_t>(ChunkMethod::Deflated)) {
        return refuse(what + " has a chunk of unknown method " + std::to_string(method));
    }
    // Both lengths are bounded before any buffer grows, so a header cannot demand more than about
    // 4 MiB for either one.
    if (decoded == 0 || decoded > MaxChunk) {
        return refuse(what + " has a chunk of " + std::to_string(decoded) + " decoded bytes (1 to 4 MiB)");
    }
    if (method == static_cast<std::uint8_t>(ChunkMethod::Stored)) {
        if (coded != decoded) return refuse(what + " has a stored chunk whose two lengths differ");
        // The buffers grow but never shrink, so decodedSize_, not decoded_.size(), says how many
        // bytes are valid.
        if (decoded_.size() < decoded) decoded_.resize(decoded);
        auto n = readCoded(std::span(decoded_).first(decoded));
        if (!n) return passUp(n);
        if (*n != decoded) return refuse(what + " ends inside a chunk");
        decodedSize_ = decoded;
        return true;
    }
    if (coded == 0 || coded > MaxChunk) {
        return refuse(what + " has a deflated chunk of " + std::to_string(coded) + " bytes (1 to 4 MiB)");
    }
    if (coded_.size() < coded) coded_.resize(coded);
    auto n = readCoded(std::span(coded_).first(coded));
    if (!n) return passUp(n);
    if (*n != coded) return refuse(what + " ends inside a chunk");
    Inflater& inf = *inflater_;
    if (!inf.ready) {
        if (inflateInit2(&inf.z, -15) != Z_OK) return fail("zlib could not set up an inflate stream");
        inf.ready = true;
    } else if (inflateReset(&inf.z) != Z_OK) {
        return fail("zlib could not reset its inflate stream");
    }
    // One byte of room past the decoded length: a stream that goes on past
    // it is told from one that ends exactly there.
    if (decoded_.size() < decoded + 1) decoded_.resize(decoded + 1);
    inf.z.next_in = coded_.data();
    inf.z.avail_in = narrow32(coded);
    inf.z.next_out = decoded_.data();
    inf.z.avail_out = narrow32(decoded + 1);
    const int rc = inflate(&inf.z, Z_FINISH);
    const std::size_t produced = decoded + 1 - inf.z.avail_out;
    if (rc == Z_MEM_ERROR) return fail("zlib ran out of memory inflating a chunk");
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return refuse(what + " has a chunk that is not a deflate stream");
    // Must come before the Z_STREAM_END check: a stream that is too long also stops without
    // reaching its end and would be reported as cut short. With a decoded length of 100 there is
    // room for 101, and a 101st byte gives it away.
    if (produced > decoded) return refuse(what + " has a chunk that inflates past its decoded length");
    if (rc != Z_STREAM_END) return refuse(what + " has a chunk whose deflate stream is cut short");
    if (produced < decoded) {
        return refuse(what + " has a chunk that inflates to " + std::to_string(produced) + " bytes, not " +
                      std::to_string(decoded));
    }
    // Inflate stops at its own end mark, so a coded length that reaches beyond it shows up as
    // unread input.
    if (inf.z.avail_in != 0) return refuse(what + " has bytes after a chunk's deflate stream");
    decodedSize_ = decoded;
    return true;
}

Result<ByteView> ChunkReader::next(std::size_t want) {
    if (want == 0) return ByteView{};
    // Also true before the first chunk, when both are 0, so the first call loads it.
    if (at_ == decodedSize_) {
        auto more = refill();
        if (!more) return passUp(more);
        if (!*more) return ByteView{};
    }
    // A view never spans two chunks, so it can be shorter than want in mid-stream; readExactly
    // loops for that reason.
    const std::size_t n = std::min(want, decodedSize_ - at_);
    const ByteView view(decoded_.data() + at_, n);
    at_ += n;
    return view;
}

Result<> ChunkReader::readExactly(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        auto piece = next(out.size());
        if (!piece) return passUp(piece);
        if (piece->empty()) return refuse("the patch's " + name_ + " stream ends early");
        std::memcpy(out.data(), piece->data(), piece->size());
        out = out.subspan(piece->size());
    }
    return {};
}

// Goes byte by byte through nextByte, so a number may straddle two chunks. started() tells a clean
// end, before any byte, from an end inside a number.
Result<std::optional<std::uint64_t>> ChunkReader::nextVarint() {
    VarintDecoder d;
    for (;;) {
        auto b = nextByte();
        if (!b) return passUp(b);
        if (!*b) {
            if (!d.started()) return std::optional<std::uint64_t>{};
            return refuse("the patch's " + name_ + " stream ends inside a number");
        }
        auto done = d.feed(**b);
        if (!done) return passUp(done);
        if (*done) return d.value();
    }
}

Result<std::uint64_t> ChunkReader::varint() {
    auto v = nextVarint();
    if (!v) return passUp(v);
    if (!*v) return refuse("the patch's " + name_ + " stream ends where a number was due");
    return **v;
}

ChunkReader::Source memorySource(ByteView bytes) {
    // The position lives in the returned function itself, so a copy of it reads on independently
    // from where the copy was made. Once everything is handed out it returns 0, which the reader
    // takes as the end.
    return [bytes, at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
        const std::size_t n = std::min(out.size(), bytes.size() - at);
        if (n > 0) std::memcpy(out.data(), bytes.data() + at, n);
        at += n;
        return n;
    };
}

// ---- operations

void OpEncoder::append(const Op& op, Bytes& out) {
    // The kind sits in the lowest bit: a copy of 100 bytes is written as 200, an insert of 100 as
    // 201. The length must be below 2^63, or the shift loses its top bit.
    appendVarint(out, op.length << 1 | static_cast<std::uint64_t>(op.kind));
    if (op.kind == OpKind::Copy) {
        // Two's complement: the difference of two offsets below 2^63.
        appendSignedVarint(out, static_cast<std::int64_t>(op.from - copyEnd_));
        // Inserts leave copyEnd_ alone. After a first copy of 50 bytes from 1000 it is 1050, so
        // another copy from 1000 is written as -50, zigzagged to 99.
        copyEnd_ = op.from + op.length;
    }
}

// Keeps a reference to the reader, which must outlive the decoder, but copies the numbers it needs
// from the head.
OpDecoder::OpDecoder(ChunkReader& in, const Head& head)
    : in_(in),
      baseLength_(head.base.archiveLength()),
      targetLength_(head.target.archiveLength()),
      opCount_(head.opCount),
      dataLength_(head.dataLength) {}

Result<std::optional<Op>> OpDecoder::next() {
    auto h = in_.nextVarint();
    if (!h) return passUp(h);
    if (!*h) {
        // The end is accepted only when the count, the target bytes and the inserted bytes all
        // match, so a stream cut between two operations is still noticed.
        if (count_ != opCount_) {
            return refuse("the patch's operations end after " + std::to_string(count_) + " of the head's " +
                          std::to_string(opCount_));
        }
        if (target_ != targetLength_ || data_ != dataLength_) {
            return refuse("the patch's operations do not add up to the head's lengths");
        }
        return std::optional<Op>{};
    }
    if (count_ == opCount_) return refuse("the patch has more operations than its head's " + std::to_string(opCount_));
    Op op;
    op.kind = (**h & 1) ? OpKind::Insert : OpKind::Copy;
    op.length = **h >> 1;
    if (op.length == 0) return refuse("the patch has an operation of length 0");
    // The limits are tested by subtracting what is used from the total. target_ never passes
    // targetLength_, so this cannot wrap, whereas adding a huge length to target_ could.
    if (op.length > targetLength_ - target_) return refuse("the patch's operations run past the target archive's end");
    if (op.kind == OpKind::Copy) {
        auto u = in_.varint();
        if (!u) return passUp(u);
        const std::int64_t d = unzigzag(*u);
        // Negating after the cast to unsigned also works for the lowest int64 value, whose
        // magnitude 2^63 has no positive signed form.
        const std::uint64_t magnitude = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
        // A step back may reach 0 at most, a step forward the base archive's end. With copyEnd_ at
        // 1050 and a base of 1200, -1050 to +150 pass.
        if (d < 0 ? magnitude > copyEnd_ : magnitude > baseLength_ - copyEnd_) {
            return refuse("the patch copies from outside the base archive");
        }
        op.from = d < 0 ? copyEnd_ - magnitude : copyEnd_ + magnitude;
        // from may equal baseLength_ after the check above, but as the length is at least 1, such
        // a copy is refused here.
        if (op.length > baseLength_ - op.from) return refuse("the patch copies from outside the base archive");
        copyEnd_ = op.from + op.length;
    } else {
        if (op.length > dataLength_ - data_) return refuse("the patch inserts more bytes than its data holds");
        data_ += op.length;
    }
    // The totals move only after every check has passed, and targetPosition() then names the place
    // after this operation. A caller that needs where this one starts must read it before calling
    // next().
    target_ += op.length;
    ++count_;
    return std::optional<Op>{op};
}

}  // namespace mappack::delta
