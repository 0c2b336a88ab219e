#include <gtest/gtest.h>

#include <zlib.h>

#include <limits>
#include <string>

#include "base/little_endian.h"
#include "delta/format.h"
#include "support/temp_tree.h"

namespace mappack::delta {
namespace {

using test::randomBytes;

Identity identity(std::uint64_t size, std::uint8_t seed) {
    Identity id;
    id.size = size;
    for (std::size_t i = 0; i < id.nonce.size(); ++i) id.nonce[i] = static_cast<std::uint8_t>(seed + i);
    for (std::size_t i = 0; i < id.tag.size(); ++i) id.tag[i] = static_cast<std::uint8_t>(seed + 40 + i);
    for (std::size_t i = 0; i < id.md5.size(); ++i) id.md5[i] = static_cast<std::uint8_t>(seed + 80 + i);
    return id;
}

Head sampleHead() {
    Head h;
    // Every byte of each field differs, and the sizes are ones GCM allows.
    h.base = identity(0x0000000801020304, 1);
    h.target = identity(0x0000000911121314, 2);
    h.opCount = 0x0000000221222324;
    h.dataLength = 0x0000000331323334;
    return h;
}

template <typename T>
void expectRefused(const Result<T>& r, const std::string& words) {
    ASSERT_FALSE(r) << "accepted, expected: " << words;
    EXPECT_EQ(r.error().kind, FailureKind::Refused) << r.error().text;
    EXPECT_NE(r.error().text.find(words), std::string::npos) << r.error().text;
}

// ---- head

TEST(PatchHead, RoundTripsEveryFieldAtItsOffset) {
    const Head h = sampleHead();
    const Bytes b = encodeHead(h);
    ASSERT_EQ(b.size(), HeadSize);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "MPKPATCH");
    EXPECT_EQ(le32(b, 8), 1u);
    EXPECT_EQ(le32(b, 12), 0u);
    EXPECT_EQ(le64(b, 16), h.base.size);
    EXPECT_EQ(b[24], h.base.nonce[0]);
    EXPECT_EQ(b[36], h.base.tag[0]);
    EXPECT_EQ(b[52], h.base.md5[0]);
    EXPECT_EQ(le64(b, 68), h.target.size);
    EXPECT_EQ(b[119], h.target.md5[15]);
    EXPECT_EQ(le64(b, 120), h.opCount);
    EXPECT_EQ(le64(b, 128), h.dataLength);
    auto back = decodeHead(b);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, h);
}

TEST(PatchHead, RefusesWhatIsNoHeadOfThisVersion) {
    const Bytes good = encodeHead(sampleHead());
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        const char* words;
    };
    const Case cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, "0 bytes, not 136"},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, "135 bytes"},
        {"one byte long", [](Bytes& b) { b.push_back(0); }, "137 bytes"},
        {"magic", [](Bytes& b) { b[7] = 'X'; }, "not a patch head"},
        {"version 0", [](Bytes& b) { storeLittleEndian(std::span(b).subspan(8, 4), 0); }, "version 0"},
        {"version 2", [](Bytes& b) { storeLittleEndian(std::span(b).subspan(8, 4), 2); }, "version 2"},
        {"lowest flag", [](Bytes& b) { b[12] = 1; }, "0x00000001"},
        {"highest flag", [](Bytes& b) { b[15] = 0x80; }, "0x80000000"},
        {"base smaller than a seal", [](Bytes& b) { storeLittleEndian(std::span(b).subspan(16, 8), 31); },
         "base a size no package has: 31"},
        {"base past GCM's bound",
         [](Bytes& b) { storeLittleEndian(std::span(b).subspan(16, 8), MaxGcmMessage + SealOverhead + 1); },
         "base a size no package has: 68719476737"},
        {"target smaller than a seal", [](Bytes& b) { storeLittleEndian(std::span(b).subspan(68, 8), 0); },
         "target a size no package has: 0"},
        {"more operations than target bytes",
         [](Bytes& b) {
             storeLittleEndian(std::span(b).subspan(68, 8), 32 + 10);
             storeLittleEndian(std::span(b).subspan(120, 8), 11);
             storeLittleEndian(std::span(b).subspan(128, 8), 0);
         },
         "more operations or inserted bytes"},
        {"more data than target bytes",
         [](Bytes& b) {
             storeLittleEndian(std::span(b).subspan(68, 8), 32 + 10);
             storeLittleEndian(std::span(b).subspan(120, 8), 1);
             storeLittleEndian(std::span(b).subspan(128, 8), 11);
         },
         "more operations or inserted bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.change(b);
        expectRefused(decodeHead(b), c.words);
    }
}

TEST(PatchHead, TakesTheSmallestPackagesAndCountsThatFillTheTarget) {
    Head h = sampleHead();
    h.base.size = SealOverhead;  // an empty archive
    h.target.size = SealOverhead + 10;
    h.opCount = 10;
    h.dataLength = 10;
    auto back = decodeHead(encodeHead(h));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->base.archiveLength(), 0u);
    EXPECT_EQ(back->target.archiveLength(), 10u);
}

// ---- varints

TEST(PatchVarint, EncodesAtTheGroupBoundaries) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 1}, {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {1ull << 63, 10}, {max - 1, 10}, {max, 10},
    };
    for (const auto& [v, size] : cases) {
        SCOPED_TRACE(v);
        Bytes b;
        appendVarint(b, v);
        EXPECT_EQ(b.size(), size);
        std::size_t at = 0;
        auto back = decodeVarint(b, at);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, v);
        EXPECT_EQ(at, size);
    }
    Bytes b;
    appendVarint(b, max);
    EXPECT_EQ(b, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    b.clear();
    appendVarint(b, 300);
    EXPECT_EQ(b, (Bytes{0xAC, 0x02}));
}

TEST(PatchVarint, RefusesOverlongOversizedAndCutShort) {
    const Bytes nine(9, 0xFF);
    auto with = [&](Bytes tail) {
        Bytes b = nine;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const std::pair<Bytes, const char*> cases[] = {
        {with({0x81, 0x00}), "longer than 10 bytes"},  // 11 bytes
        {with({0x80}), "longer than 10 bytes"},
        {with({0x02}), "over 2^64 - 1"},
        {with({0x7F}), "over 2^64 - 1"},
        {{0x80, 0x00}, "redundant zero group"},
        {{0xFF, 0x80, 0x00}, "redundant zero group"},
        {{0x80}, "cut short"},
        {{}, "cut short"},
        {nine, "cut short"},
    };
    for (const auto& [bytes, words] : cases) {
        SCOPED_TRACE(words);
        std::size_t at = 0;
        expectRefused(decodeVarint(bytes, at), words);
    }
    // A lone zero is the value 0, not a redundant group.
    std::size_t at = 0;
    auto zero = decodeVarint(Bytes{0x00}, at);
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0u);
}

TEST(PatchVarint, ZigzagMapsSignedValuesBothWays) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::int64_t, std::uint64_t> cases[] = {
        {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {max, 0xFFFFFFFFFFFFFFFE}, {min, 0xFFFFFFFFFFFFFFFF},
    };
    for (const auto& [s, u] : cases) {
        SCOPED_TRACE(s);
        EXPECT_EQ(zigzag(s), u);
        EXPECT_EQ(unzigzag(u), s);
        Bytes b;
        appendSignedVarint(b, s);
        std::size_t at = 0;
        auto back = decodeVarint(b, at);
        ASSERT_TRUE(back);
        EXPECT_EQ(unzigzag(*back), s);
    }
}

// ---- coded streams

struct ChunkShape {
    ChunkMethod method;
    std::uint32_t decoded;
    std::uint32_t coded;
    bool operator==(const ChunkShape&) const = default;
};

// The chunks of a coded stream, read off their headers.
std::vector<ChunkShape> shapes(const Bytes& coded) {
    std::vector<ChunkShape> out;
    for (std::size_t at = 0; at < coded.size();) {
        EXPECT_LE(at + ChunkHeaderSize, coded.size());
        if (at + ChunkHeaderSize > coded.size()) break;
        out.push_back({static_cast<ChunkMethod>(coded[at]), le32(coded, at + 1), le32(coded, at + 5)});
        at += ChunkHeaderSize + le32(coded, at + 5);
    }
    return out;
}

Bytes encodeStream(const Bytes& plain, int level = ChunkWriter::DefaultLevel, std::size_t piece = 100'000) {
    VectorSink sink;
    ChunkWriter w(sink, level);
    for (std::size_t at = 0; at < plain.size(); at += piece) {
        const std::size_t n = std::min(piece, plain.size() - at);
        EXPECT_TRUE(w.write(ByteView(plain).subspan(at, n)));
    }
    EXPECT_TRUE(w.finish());
    EXPECT_EQ(w.decodedLength(), plain.size());
    EXPECT_EQ(w.codedLength(), sink.bytes.size());
    return sink.bytes;
}

// Decodes in pieces of odd sizes, from a source that gives at most `dribble` bytes a call.
Result<Bytes> decodeStream(const Bytes& coded, std::size_t dribble = SIZE_MAX) {
    ChunkReader::Source inner = memorySource(coded);
    ChunkReader r(
        [inner, dribble](std::span<std::uint8_t> out) mutable { return inner(out.first(std::min(out.size(), dribble))); },
        "test");
    Bytes out;
    const std::size_t wants[] = {1, 7, 65'536, 3'000'001};
    for (std::size_t i = 0;; ++i) {
        auto piece = r.next(wants[i % 4]);
        if (!piece) return passUp(piece);
        if (piece->empty()) break;
        out.insert(out.end(), piece->begin(), piece->end());
        EXPECT_EQ(r.position(), out.size());
    }
    return out;
}

Bytes compressible(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("tile 0042 road;"[i % 15]);
    return b;
}

TEST(PatchChunks, RoundTripsInChunksOfAtMostFourMiB) {
    const std::uint32_t M = MaxChunk;
    struct Case {
        const char* what;
        Bytes plain;
        int level;
        std::vector<ChunkShape> expected;  // coded lengths of deflated chunks are not fixed: 0 here
    };
    const Case cases[] = {
        {"empty", {}, 9, {}},
        {"one byte", {0x41}, 9, {{ChunkMethod::Stored, 1, 1}}},
        {"exactly 4 MiB, incompressible", randomBytes(M, 1), 9, {{ChunkMethod::Stored, M, M}}},
        {"4 MiB + 1, incompressible", randomBytes(M + 1, 2), 9, {{ChunkMethod::Stored, M, M}, {ChunkMethod::Stored, 1, 1}}},
        {"exactly 4 MiB, compressible", compressible(M), 9, {{ChunkMethod::Deflated, M, 0}}},
        {"4 MiB + 1, compressible", compressible(M + 1), 9, {{ChunkMethod::Deflated, M, 0}, {ChunkMethod::Stored, 1, 1}}},
        {"9 MiB, compressible", compressible(9u << 20), 6,
         {{ChunkMethod::Deflated, M, 0}, {ChunkMethod::Deflated, M, 0}, {ChunkMethod::Deflated, 1u << 20, 0}}},
        {"compressible at level 0", compressible(1000), 0, {{ChunkMethod::Stored, 1000, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes coded = encodeStream(c.plain, c.level);
        std::vector<ChunkShape> got = shapes(coded);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].method, c.expected[i].method) << i;
            EXPECT_EQ(got[i].decoded, c.expected[i].decoded) << i;
            if (got[i].method == ChunkMethod::Deflated) {
                EXPECT_LT(got[i].coded, got[i].decoded / 10) << "deflated where it pays";
            } else {
                EXPECT_EQ(got[i].coded, c.expected[i].coded) << i;
            }
        }
        auto back = decodeStream(coded);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_TRUE(*back == c.plain);
    }
}

TEST(PatchChunks, DeflatesAChunkOnlyPartlyCompressibleAndStoresOneThatIsNot) {
    // Half already compressed (random), half text: worth deflating.
    Bytes half = randomBytes(MaxChunk / 2, 8);
    const Bytes text = compressible(MaxChunk / 2);
    half.insert(half.end(), text.begin(), text.end());
    // Compressed data with a little text between: not worth it.
    Bytes little = randomBytes(MaxChunk, 9);
    std::copy_n(text.begin(), 1000, little.begin() + 100'000);
    for (const auto& [plain, deflated] : {std::pair{&half, true}, std::pair{&little, false}}) {
        SCOPED_TRACE(deflated);
        const Bytes coded = encodeStream(*plain);
        const std::vector<ChunkShape> got = shapes(coded);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, deflated ? ChunkMethod::Deflated : ChunkMethod::Stored);
        if (deflated) {
            EXPECT_LT(got[0].coded, MaxChunk * 6 / 10);
        }
        auto back = decodeStream(coded);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_TRUE(*back == *plain);
    }
}

TEST(PatchChunks, ReadsFromASourceThatGivesAByteAtATime) {
    Bytes plain = compressible(5000);
    const Bytes noise = randomBytes(3000, 3);
    plain.insert(plain.end(), noise.begin(), noise.end());
    auto back = decodeStream(encodeStream(plain), 1);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, plain);
}

// One chunk, built by hand.
Bytes chunk(ChunkMethod method, std::uint32_t decoded, const Bytes& body, std::uint32_t coded = UINT32_MAX) {
    Bytes b{static_cast<std::uint8_t>(method)};
    appendLittleEndian(b, decoded, 4);
    appendLittleEndian(b, coded == UINT32_MAX ? static_cast<std::uint32_t>(body.size()) : coded, 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes rawDeflate(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(text.size() + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

TEST(PatchChunks, RefusesChunksThatDoNotHold) {
    const std::string text = "hello hello hello hello";
    const auto n = static_cast<std::uint32_t>(text.size());
    const Bytes deflated = rawDeflate(text);
    Bytes cut = deflated;
    cut.pop_back();
    Bytes trailing = deflated;
    trailing.push_back(0x00);
    const Bytes maxPlus1(1, 0);
    struct Case {
        const char* what;
        Bytes coded;
        const char* words;
    };
    const Case cases[] = {
        {"inflates short", chunk(ChunkMethod::Deflated, n + 1, deflated), "inflates to 23 bytes, not 24"},
        {"inflates long", chunk(ChunkMethod::Deflated, n - 1, deflated), "inflates past its decoded length"},
        {"deflate stream cut", chunk(ChunkMethod::Deflated, n, cut), "cut short"},
        {"bytes after the deflate stream", chunk(ChunkMethod::Deflated, n, trailing), "bytes after"},
        {"not deflate", chunk(ChunkMethod::Deflated, 10, Bytes(8, 0xFF)), "not a deflate stream"},
        {"unknown method", chunk(static_cast<ChunkMethod>(2), 3, {1, 2, 3}), "unknown method 2"},
        {"stored, lengths differ", chunk(ChunkMethod::Stored, 3, {1, 2, 3}, 2), "two lengths differ"},
        {"decoded length 0", chunk(ChunkMethod::Stored, 0, {}), "0 decoded bytes"},
        {"decoded length over 4 MiB", chunk(ChunkMethod::Stored, MaxChunk + 1, maxPlus1, MaxChunk + 1),
         "4194305 decoded bytes"},
        {"deflated of 0 bytes", chunk(ChunkMethod::Deflated, 10, {}), "deflated chunk of 0 bytes"},
        {"deflated of over 4 MiB", chunk(ChunkMethod::Deflated, 10, {}, MaxChunk + 1), "deflated chunk of 4194305"},
        {"good chunk, then a bad one",
         [&] {
             Bytes b = chunk(ChunkMethod::Stored, 2, {1, 2});
             Bytes bad = chunk(ChunkMethod::Deflated, n - 1, deflated);
             b.insert(b.end(), bad.begin(), bad.end());
             return b;
         }(),
         "inflates past"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(decodeStream(c.coded), c.words);
    }
    // The same deflated chunk, told its true length, is good.
    auto good = decodeStream(chunk(ChunkMethod::Deflated, n, deflated));
    ASSERT_TRUE(good) << good.error().text;
    EXPECT_EQ(std::string(good->begin(), good->end()), text);
}

TEST(PatchChunks, RefusesAStreamCutAnywhereButBetweenChunks) {
    const std::string text = "abcabcabcabcabcabcabcabcabcabc";
    Bytes stream = chunk(ChunkMethod::Stored, 5, {'v', 'w', 'x', 'y', 'z'});
    const std::size_t boundary = stream.size();
    const Bytes second = chunk(ChunkMethod::Deflated, static_cast<std::uint32_t>(text.size()), rawDeflate(text));
    stream.insert(stream.end(), second.begin(), second.end());
    ASSERT_TRUE(decodeStream(stream));
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        auto r = decodeStream(part);
        if (cut == boundary) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, (Bytes{'v', 'w', 'x', 'y', 'z'}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, FailureKind::Refused);
        }
    }
}

TEST(PatchChunks, ReadExactlyAndVarintsAcrossChunksAndTheirEnds) {
    // A varint split over two chunks, then one cut at the stream's end.
    Bytes stream = chunk(ChunkMethod::Stored, 2, {0x05, 0xAC});
    const Bytes second = chunk(ChunkMethod::Stored, 3, {0x02, 0x09, 0x80});
    stream.insert(stream.end(), second.begin(), second.end());
    ChunkReader r(memorySource(stream), "tree");
    auto a = r.varint();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 5u);
    auto b = r.varint();
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(*b, 300u);
    std::array<std::uint8_t, 1> one{};
    ASSERT_TRUE(r.readExactly(one));
    EXPECT_EQ(one[0], 0x09);
    expectRefused(r.nextVarint(), "the patch's tree stream ends inside a number");

    ChunkReader empty(memorySource(Bytes{}), "tree");
    auto none = empty.nextVarint();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    expectRefused(empty.varint(), "ends where a number was due");

    const Bytes two = chunk(ChunkMethod::Stored, 2, {1, 2});
    ChunkReader shortRead(memorySource(two), "data");
    std::array<std::uint8_t, 3> three{};
    expectRefused(shortRead.readExactly(three), "the patch's data stream ends early");
}

TEST(PatchChunks, ASourceThatFailsIsTroubleNotARefusal) {
    ChunkReader r([](std::span<std::uint8_t>) -> Result<std::size_t> { return fail("read error on the patch"); }, "ops");
    auto got = r.next(10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FailureKind::Trouble);
    EXPECT_EQ(got.error().text, "read error on the patch");
}

// ---- operations

Head opsHead(std::uint64_t baseArchive, std::uint64_t targetArchive, std::uint64_t ops, std::uint64_t data) {
    Head h = sampleHead();
    h.base.size = baseArchive + SealOverhead;
    h.target.size = targetArchive + SealOverhead;
    h.opCount = ops;
    h.dataLength = data;
    return h;
}

Bytes encodeOps(const std::vector<Op>& ops) {
    OpEncoder e;
    Bytes out;
    for (const Op& op : ops) e.append(op, out);
    return out;
}

Result<std::vector<Op>> decodeOps(const Bytes& plain, const Head& head) {
    const Bytes coded = encodeStream(plain);
    ChunkReader in(memorySource(coded), "ops");
    OpDecoder d(in, head);
    std::vector<Op> out;
    for (;;) {
        const std::uint64_t targetAt = d.targetPosition();
        auto op = d.next();
        if (!op) return passUp(op);
        if (!*op) break;
        out.push_back(**op);
        EXPECT_EQ(d.targetPosition(), targetAt + (*op)->length);
    }
    EXPECT_EQ(d.count(), head.opCount);
    EXPECT_EQ(d.dataPosition(), head.dataLength);
    return out;
}

TEST(PatchOps, RoundTripForwardBackwardAndToTheBaseEnds) {
    const std::uint64_t big = 1ull << 40;  // copy distances that need several bytes
    const std::vector<Op> ops = {
        {OpKind::Copy, 5, 10},        // forward from the start
        {OpKind::Copy, 5, 3},         // backward, overlapping what came before
        {OpKind::Insert, 4, 0},
        {OpKind::Copy, 1, 0},         // back to the base's first byte
        {OpKind::Copy, 7, big - 7},   // the base's last bytes
        {OpKind::Copy, 7, big - 7},   // the same again: a backward jump of its length
        {OpKind::Insert, 1, 0},
        {OpKind::Copy, 100, 50},      // a long way back
        {OpKind::Copy, 3, 150},       // right where the previous copy ended
    };
    std::uint64_t target = 0, data = 0;
    for (const Op& op : ops) {
        target += op.length;
        if (op.kind == OpKind::Insert) data += op.length;
    }
    const Bytes plain = encodeOps(ops);
    // The first two as the format lays them out: h = length << 1 | kind, then zigzag(d).
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 5), (Bytes{10, 20, 10, 23, 9}));
    auto back = decodeOps(plain, opsHead(big, target, ops.size(), data));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, ops);
}

TEST(PatchOps, HoldsTheOperationsToTheHead) {
    // Base archive 100 bytes, target archive 20 bytes.
    auto raw = [](std::initializer_list<std::uint64_t> values) {
        Bytes b;
        for (std::uint64_t v : values) appendVarint(b, v);
        return b;
    };
    auto copy = [](std::uint64_t length) { return length << 1; };
    auto insert = [](std::uint64_t length) { return length << 1 | 1; };
    struct Case {
        const char* what;
        Bytes plain;
        std::uint64_t ops, data;
        const char* words;
    };
    const Case cases[] = {
        {"copy past the base's end", raw({copy(20), zigzag(81)}), 1, 0, "outside the base archive"},
        {"copy starting past the base's end", raw({copy(20), zigzag(101)}), 1, 0, "outside the base archive"},
        {"copy before the base's start", raw({copy(10), zigzag(0), copy(10), zigzag(-11)}), 2, 0, "outside the base archive"},
        {"the most negative distance", raw({copy(10), zigzag(5), copy(10), zigzag(std::numeric_limits<std::int64_t>::min())}),
         2, 0, "outside the base archive"},
        {"the largest distance", raw({copy(10), zigzag(5), copy(10), zigzag(std::numeric_limits<std::int64_t>::max())}),
         2, 0, "outside the base archive"},
        {"length 0", raw({copy(0), zigzag(0), copy(20), zigzag(0)}), 2, 0, "length 0"},
        {"insert of length 0", raw({insert(0), copy(20), zigzag(0)}), 2, 0, "length 0"},
        {"more operations than the head", raw({copy(10), zigzag(0), copy(10), zigzag(0)}), 1, 0, "more operations"},
        {"fewer operations than the head", raw({copy(20), zigzag(0)}), 2, 0, "after 1 of the head's 2"},
        {"short of the target's length", raw({copy(19), zigzag(0)}), 1, 0, "do not add up"},
        {"past the target's end", raw({copy(10), zigzag(0), insert(11)}), 2, 11, "past the target archive's end"},
        {"inserts past data", raw({insert(10), insert(10)}), 2, 15, "more bytes than its data holds"},
        {"inserts short of data", raw({insert(10), copy(10), zigzag(0)}), 2, 11, "do not add up"},
        {"a copy's distance missing", raw({insert(10), copy(10)}), 2, 10, "ends where a number was due"},
        {"a length cut short", Bytes{0x80}, 1, 0, "ends inside a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(decodeOps(c.plain, opsHead(100, 20, c.ops, c.data)), c.words);
    }
    // The boundaries themselves are good: the base's whole length, and copies
    // that end exactly at its end.
    auto whole = decodeOps(raw({copy(20), zigzag(80)}), opsHead(100, 20, 1, 0));
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ((*whole)[0], (Op{OpKind::Copy, 20, 80}));
}

TEST(PatchOps, AnEmptyTargetHasNoOperations) {
    auto none = decodeOps({}, opsHead(100, 0, 0, 0));
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_TRUE(none->empty());
    expectRefused(decodeOps({}, opsHead(100, 5, 1, 0)), "after 0 of the head's 1");
}

}  // namespace
}  // namespace mappack::delta
