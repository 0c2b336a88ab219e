// Making patches: the anchors, and the matcher's operations on packages of
// small trees, rebuilt from the base's plain archive and held to the rules
// a tree applier relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "delta/apply.h"
#include "delta/patch_file.h"
#include "diff/anchors.h"
#include "diff/make_patch.h"
#include "diff/matcher.h"
#include "pack/package.h"
#include "platform/crc32.h"
#include "reader/opened_package.h"
#include "support/patches.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

using diff::AnchorIndexer;
using diff::AnchorPlan;
using diff::AnchorTable;
using test::randomBytes;
using test::TempTree;

const std::string KeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A function that returns a value cannot use the ASSERT_ macros, which return nothing, so the
// helpers here record a failure with EXPECT_ instead.
SealingKey testKey() {
    auto key = sealingKeyFrom(KeyHex, std::nullopt);
    EXPECT_TRUE(key);
    return std::move(*key);
}

// Built from the range, not from a pointer, so zero bytes inside random content do not end the
// string early.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- anchors ----

TEST(DiffAnchors, PlanKeepsTheTableWithinItsMemoryAndSpreadsAnchorsForLargerBases) {
    // 64 MiB holds at most 8388608 slots of eight bytes.
    constexpr std::size_t Memory = 64 << 20;
    unsigned lastBits = 0;
    for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1} << 20, std::uint64_t{512} << 20,
                                       std::uint64_t{64} << 30, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(length);
        const AnchorPlan plan = AnchorPlan::forBase(length, Memory);
        EXPECT_LE(plan.slots * sizeof(std::uint64_t), Memory);
        EXPECT_EQ(plan.slots & (plan.slots - 1), 0u) << "a power of two";
        // Room for the anchors a base of random bytes has, at half the slots.
        EXPECT_LE(length >> plan.spacingBits, plan.slots / 2 + 1);
        // The lengths are tried in rising order, so the spacing may stay or widen from one to the
        // next but never narrow.
        EXPECT_GE(plan.spacingBits, lastBits);
        lastBits = plan.spacingBits;
    }
    // One anchor in 256 bytes gives about 2^29 / 2^8 = 2097152 anchors for 512 MiB, which is under
    // half of the 8388608 slots.
    EXPECT_EQ(AnchorPlan::forBase(std::uint64_t{512} << 20, Memory).spacing(), 256u);
    EXPECT_GE(AnchorPlan::forBase(std::uint64_t{64} << 30, Memory).spacing(), 8192u);
    // Less memory, wider spacing.
    EXPECT_GT(AnchorPlan::forBase(std::uint64_t{512} << 20, 1 << 20).spacingBits,
              AnchorPlan::forBase(std::uint64_t{512} << 20, Memory).spacingBits);
}

// Where the anchors of bytes lie, hashed in one go: (window end, key).
std::vector<std::pair<std::uint64_t, std::uint64_t>> anchorsOf(const Bytes& bytes, const AnchorPlan& plan) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    // A plain second way to find the anchors, against which the indexer is checked. The hash runs
    // on over all the bytes without a restart, as it must for an indexer that is fed in pieces.
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        h = diff::roll(h, bytes[i]);
        // Before Window bytes have gone in there is no full window, so no anchor can end there.
        // After that the hash alone decides: a window is an anchor when its hash falls below the
        // plan's threshold.
        if (i + 1 >= diff::Window && h < plan.threshold()) {
            out.emplace_back(i + 1, diff::anchorKey(h, ByteView(bytes).subspan(i + 1 - diff::Window, diff::Window)));
        }
    }
    return out;
}

TEST(DiffAnchors, PiecesOfAnySizeIndexAsTheWholeDoes) {
    const Bytes bytes = randomBytes(1 << 20, 7);
    // A table of 1 MiB has at most 131072 slots.
    const AnchorPlan plan = AnchorPlan::forBase(bytes.size(), 1 << 20);
    AnchorTable whole(plan), pieces(plan);
    // The indexer is a temporary, but the table it fills is declared above and keeps the anchors.
    AnchorIndexer(whole).feed(bytes);
    AnchorIndexer byPieces(pieces);
    std::mt19937 rng(3);
    for (std::size_t at = 0; at < bytes.size();) {
        // Mostly shorter than a window, so that windows span pieces.
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, rng() % 90 + 1);
        // The pieces are 1 to 90 bytes long. The indexer has to carry its hash and the tail of the
        // last window from one call to the next, or anchors that lie across a border would be
        // lost.
        byPieces.feed(ByteView(bytes).subspan(at, n));
        at += n;
    }
    EXPECT_EQ(byPieces.position(), bytes.size());
    const auto anchors = anchorsOf(bytes, plan);
    // Guards against an empty test: with few or no anchors the comparison below would pass without
    // saying much.
    ASSERT_GT(anchors.size(), 1000u);
    EXPECT_GT(whole.size(), anchors.size() / 2) << "most anchors are kept";
    std::size_t found = 0;
    for (const auto& [end, key] : anchors) {
        // One key may stand for several places, so find() fills up to four positions and returns
        // how many it found. Only that many are compared, as the rest of the array is not part of
        // the answer.
        std::array<std::uint64_t, 4> a{}, b{};
        const std::size_t na = whole.find(key, a), nb = pieces.find(key, b);
        ASSERT_EQ(na, nb) << end;
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(na), b.begin())) << end;
        // A hit counts only when the first position found is this anchor's own end. The total can
        // then be held against the table's size, which shows that what was kept can also be looked
        // up.
        if (na > 0 && a[0] == end) ++found;
    }
    EXPECT_EQ(found, whole.size()) << "each kept anchor is found where it ends";
}

TEST(DiffAnchors, ContentOfLittleVarietyFillsNoMoreThanItsShare) {
    // Zeros and a short period: windows that hash alike at every byte.
    Bytes bytes(1 << 20, 0);
    // The second half repeats 0, 1, 2, so it has only three different windows, and the zeros
    // before it have one.
    for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 3);
    const AnchorPlan plan = AnchorPlan::forBase(bytes.size(), 64 << 10);
    AnchorTable table(plan);
    AnchorIndexer(table).feed(bytes);
    EXPECT_LE(table.size(), plan.slots / 2);
    // A table already at its share takes no more.
    AnchorTable full(plan);
    // Multiplying by an odd number maps different k to different 64-bit keys, so these are as many
    // distinct keys as there are slots. Half of them have to be turned away because of the limit,
    // not because they repeat.
    for (std::uint64_t k = 1; k <= plan.slots; ++k) full.add(k * 0x9E3779B97F4A7C15ULL, k * 64);
    EXPECT_EQ(full.size(), plan.slots / 2);
}

// ---- the matcher on packages ----

struct Plain {
    // side points into the other two members: its entries belong to package and its read function
    // looks into archive. A Plain must therefore stay where it was made, which is why openPlain()
    // hands it out in a unique_ptr.
    std::unique_ptr<OpenedPackage> package;
    Bytes archive;
    diff::ArchiveSide side;
};

std::unique_ptr<Plain> openPlain(const std::string& path, const SealingKey& key) {
    auto plain = std::make_unique<Plain>();
    VectorSink sink;
    OpenedPackage::Settings s;
    s.checkBlock = 4096;
    // Opening the package writes the plain archive into the sink, so the archive is complete once
    // open() has succeeded, and it is moved out below.
    s.plain = &sink;
    auto opened = OpenedPackage::open(path, key.bytes(), s);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
    if (!opened) return nullptr;
    plain->package = std::move(*opened);
    plain->archive = std::move(sink.bytes);
    const OpenedPackage& p = *plain->package;
    diff::ArchiveSide& side = plain->side;
    side.entries = &p.entries();
    side.centralOffset = p.centralOffset();
    side.length = plain->archive.size();
    side.dataStarts = p.dataStarts();
    // dataStarts and entries share one index, and brokenRules() and makeAndCheck() read both with
    // it, so the counts must agree.
    EXPECT_EQ(side.dataStarts.size(), p.entries().size());
    // The lambda keeps a pointer to the archive inside the heap object. Passing the unique_ptr on
    // does not move that object, so the pointer stays good for as long as the Plain lives.
    const Bytes* archive = &plain->archive;
    side.read = [archive](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<> {
        // A range past the end is an error and not a short read, so a matcher that asks for too
        // much makes the test fail.
        if (offset + out.size() > archive->size()) return fail("read past the end");
        std::copy_n(archive->begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return {};
    };
    return plain;
}

struct Made {
    std::vector<delta::Op> ops;
    Bytes data;
    Bytes tree;
    diff::MatchStats stats;
    std::uint64_t opCount = 0;
};

Made match(const Plain& base, const Plain& target, std::size_t indexMemory = 64 << 20) {
    Made made;
    // The whole base is indexed before matching starts, since target content may come from any
    // place in it. Less indexMemory means fewer anchors and a harder search.
    AnchorTable table(AnchorPlan::forBase(base.archive.size(), indexMemory));
    AnchorIndexer(table).feed(base.archive);
    // The writer's two callbacks append to made in the order they are called. rebuild() depends on
    // that order, because an insert does not say where its bytes lie.
    diff::OpWriter writer(
        [&](const delta::Op& op) -> Result<> {
            made.ops.push_back(op);
            return {};
        },
        [&](ByteView bytes) -> Result<> {
            made.data.insert(made.data.end(), bytes.begin(), bytes.end());
            return {};
        });
    auto stats = diff::matchArchives(base.side, table, target.side, writer, [&](ByteView bytes) -> Result<> {
        made.tree.insert(made.tree.end(), bytes.begin(), bytes.end());
        return {};
    });
    EXPECT_TRUE(stats) << (stats ? "" : stats.error().text);
    if (stats) made.stats = *stats;
    // Read after matching is over, so that it covers all the operations. roundTrip() holds this
    // count against the number that reached the callback.
    made.opCount = writer.opCount();
    return made;
}

// The target archive the operations make of the base archive.
Bytes rebuild(const Bytes& base, const Made& made) {
    Bytes out;
    // Inserts take their bytes from made.data one after another, so this position is all that
    // links an insert to its bytes. Their from field is not used.
    std::size_t data = 0;
    for (const delta::Op& op : made.ops) {
        if (op.kind == delta::OpKind::Copy) {
            EXPECT_LE(op.from + op.length, base.size());
            // EXPECT_LE only records the failure. Without this return the copy would go on with
            // iterators past the end of the base.
            if (op.from + op.length > base.size()) return {};
            out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(op.from),
                       base.begin() + static_cast<std::ptrdiff_t>(op.from + op.length));
        } else {
            EXPECT_LE(data + op.length, made.data.size());
            if (data + op.length > made.data.size()) return {};
            out.insert(out.end(), made.data.begin() + static_cast<std::ptrdiff_t>(data),
                       made.data.begin() + static_cast<std::ptrdiff_t>(data + op.length));
            data += op.length;
        }
    }
    // Bytes left over would mean data that no insert takes.
    EXPECT_EQ(data, made.data.size());
    return out;
}

// What breaks the rules a tree applier relies on: no operation spans the
// start or the end of a target entry's data, and a copy inside target data
// lies inside one base entry's data. Empty when they hold.
std::string brokenRules(const Plain& base, const Plain& target, const Made& made) {
    // The ranges are half-open: the start of the data and the place just past it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targetData, baseData;
    for (std::size_t i = 0; i < target.side.entries->size(); ++i) {
        targetData.emplace_back(target.side.dataStarts[i], target.side.dataStarts[i] + (*target.side.entries)[i].size);
    }
    for (std::size_t i = 0; i < base.side.entries->size(); ++i) {
        // Folders are left out here because a copy has to come from a file's data. In the target
        // they stay in, as no operation may run across the place where their data would lie.
        if (!(*base.side.entries)[i].isDir) {
            baseData.emplace_back(base.side.dataStarts[i], base.side.dataStarts[i] + (*base.side.entries)[i].size);
        }
    }
    std::ostringstream broken;
    // Operations carry no target position, so it is the sum of the lengths before them.
    std::uint64_t at = 0;
    for (const delta::Op& op : made.ops) {
        const std::uint64_t end = at + op.length;
        for (const auto& [s, e] : targetData) {
            // The comparisons are strict, so an operation may end or begin exactly on a border.
            // For data [100, 200) the operations 90 to 100 and 100 to 200 are fine, while 90 to
            // 110 has 100 inside it and is reported.
            if ((at < s && s < end) || (at < e && e < end)) broken << "op at " << at << " spans data [" << s << ", " << e << ")\n";
            // This rule is for copies that lie wholly in one entry's data. Copies of records
            // between entries may come from anywhere in the base, and s < e leaves out entries
            // without data.
            if (op.kind == delta::OpKind::Copy && s < e && at >= s && end <= e) {
                const bool inOne = std::any_of(baseData.begin(), baseData.end(), [&](const auto& b) {
                    return op.from >= b.first && op.from + op.length <= b.second;
                });
                if (!inOne) broken << "copy at " << at << " from " << op.from << " is not inside one base file's data\n";
            }
        }
        at = end;
    }
    return broken.str();
}

// A tree and the patch's view of two packages made of trees.
class DiffMatch : public ::testing::Test {
protected:
    // The callback gets the package's MD5, which is of no use here.
    std::string pack(const TempTree& tree, const std::string& name) {
        const std::string out = work_.str(name);
        auto r = writePackage(tree.str(), out, key_, [](const crypto::Md5Digest&) {});
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return out;
    }
    // The packages of base and target, matched; the round trip and the rules checked.
    Made roundTrip(const TempTree& base, const TempTree& target, std::size_t indexMemory = 64 << 20) {
        // Closed first: Windows writes no file another holds open.
        base_.reset();
        target_.reset();
        base_ = openPlain(pack(base, "base.mpk"), key_);
        target_ = openPlain(pack(target, "target.mpk"), key_);
        // openPlain() has recorded the failure already, and matching needs both sides.
        if (!base_ || !target_) return {};
        Made made = match(*base_, *target_, indexMemory);
        EXPECT_EQ(made.opCount, made.ops.size());
        const Bytes rebuilt = rebuild(base_->archive, made);
        // A wrong size is reported on its own, which tells more than the comparison of contents
        // that follows.
        EXPECT_EQ(rebuilt.size(), target_->archive.size());
        EXPECT_TRUE(rebuilt == target_->archive) << "the operations rebuild the target archive";
        EXPECT_EQ(brokenRules(*base_, *target_, made), "");
        // The tree map's last part: the target's central directory and end records.
        EXPECT_TRUE(std::equal(made.tree.begin(), made.tree.end(),
                               target_->archive.begin() + static_cast<std::ptrdiff_t>(target_->side.centralOffset),
                               target_->archive.end()));
        EXPECT_EQ(made.tree.size(), target_->archive.size() - target_->side.centralOffset);
        return made;
    }

    SealingKey key_ = testKey();
    // Members go in reverse order, so both packages are closed before the folder they lie in is
    // given up.
    TempTree work_;
    std::unique_ptr<Plain> base_, target_;
};

// The tree most cases start from: tiles, a large file, a text, an empty
// file and an empty folder.
constexpr std::size_t TileCount = 40;
// 1 MiB is 256 pages of 4096 bytes, so the page numbers used in the cases must stay below 256.
constexpr std::size_t BigSize = 1 << 20;

// Starting at 100 keeps the numbers at three digits, so the names sort in the order of i.
std::string tileName(std::size_t i) { return "tiles/" + std::to_string(100 + i) + ".bin"; }
// The length depends on i alone, so another seed rewrites a tile at the same length. Tile 5 has
// 3000 + 4885 = 7885 bytes with any seed. The generator's seeds stay apart as long as i is below
// 1000.
Bytes tile(std::size_t i, unsigned seed = 0) { return randomBytes(3000 + (i * 977) % 6000, static_cast<unsigned>(i + 1000 * seed)); }
Bytes big() { return randomBytes(BigSize, 99); }

// Content and times are the same on each call, so two filled trees differ only in what a case
// changes afterwards.
void fill(TempTree& t, std::int64_t mtime = TempTree::FixedTime) {
    for (std::size_t i = 0; i < TileCount; ++i) t.file(tileName(i), text(tile(i)), mtime);
    t.file("big.bin", text(big()), mtime);
    t.file("doc/readme.txt", "A map of nowhere in particular.\n", mtime);
    t.file("empty", "", mtime);
    t.dir("emptydir", mtime);
}

// What the records of an entry can cost at most when its time, name or
// offset changed: a few fields of its two records, deflated or not.
constexpr std::size_t RecordSlack = 12;
// Allowed once for a package, while RecordSlack counts for each entry. The 43 files of fill()
// alone make that 12 * 43 + 256 = 772 bytes, little beside the content.
constexpr std::size_t EndSlack = 256;

struct ChangeCase {
    const char* name;
    std::function<void(TempTree&)> change;  // of a tree made by fill()
    std::size_t mostInserted;               // besides RecordSlack an entry
};

TEST_F(DiffMatch, EachKindOfChangeIsRebuiltAndOnlyWhatChangedIsInserted) {
    // The lambdas below hold b by reference, so it has to outlive the cases.
    const Bytes b = big();
    const std::vector<ChangeCase> cases = {
        {"nothing", [](TempTree&) {}, 0},
        {"every time", [](TempTree& t) {
             // Only times change, so the data can be copied and any cost is in the records.
             for (std::size_t i = 0; i < TileCount; ++i) t.touch(tileName(i), TempTree::FixedTime + 86400);
             t.touch("big.bin", TempTree::FixedTime + 86400);
         }, 0},
        {"a tile rewritten", [](TempTree& t) { t.file(tileName(5), text(tile(5, 1))); }, tile(5).size()},
        {"a tile added and one removed", [](TempTree& t) {
             // fill() stops at tile 39, so the base holds nothing of tile 77 and its 3000 + 3229 =
             // 6229 bytes must be inserted.
             t.file("tiles/999.bin", text(tile(77)));
             std::filesystem::remove(t.root() / tileName(9));
         }, tile(77).size()},
        {"a folder renamed", [](TempTree& t) { std::filesystem::rename(t.root() / "tiles", t.root() / "imgs"); }, 0},
        {"pages changed and bytes inserted in the middle", [&b](TempTree& t) {
             Bytes c = b;
             // The three pages lie apart, with unchanged content between them that has to be
             // copied again after each one.
             for (const std::size_t page : {17u, 101u, 200u}) {
                 const Bytes fresh = randomBytes(4096, static_cast<unsigned>(7000 + page));
                 std::copy(fresh.begin(), fresh.end(), c.begin() + static_cast<std::ptrdiff_t>(page * 4096));
             }
             const Bytes middle = randomBytes(64 << 10, 7005);
             // The place is 524288 + 123 = 524411, which is no page border. Page 200 and all else
             // behind it moves by 64 KiB, so the matcher has to find that content at an offset
             // other than its old one.
             c.insert(c.begin() + static_cast<std::ptrdiff_t>(c.size() / 2 + 123), middle.begin(), middle.end());
             t.file("big.bin", text(c));
         }, 3 * 4096 + (64 << 10)},
        {"a file split in two", [&b](TempTree& t) {
             std::filesystem::remove(t.root() / "big.bin");
             // Both parts are in the base under one name, so new names and a cut at a round
             // decimal number may cost records but no data.
             t.file("big.1", text(Bytes(b.begin(), b.begin() + 600'000)));
             t.file("big.2", text(Bytes(b.begin() + 600'000, b.end())));
         }, 0},
        {"files joined", [](TempTree& t) {
             Bytes joined = tile(3);
             const Bytes second = tile(4);
             // The new file needs a copy from each of two base files, and these two may not be
             // merged across the border between them.
             joined.insert(joined.end(), second.begin(), second.end());
             t.file("joined.bin", text(joined));
             std::filesystem::remove(t.root() / tileName(3));
             std::filesystem::remove(t.root() / tileName(4));
         }, 0},
        {"content moved inside a file", [&b](TempTree& t) {
             // The last two thirds come first and the first 349525 bytes last, so copies have to
             // go backwards in the base as well.
             Bytes c(b.begin() + BigSize / 3, b.end());
             c.insert(c.end(), b.begin(), b.begin() + BigSize / 3);
             t.file("big.bin", text(c));
         }, 0},
        {"a file emptied, one made empty", [](TempTree& t) {
             t.file(tileName(2), "");
             t.file("also-empty", "");
         }, 0},
        {"content copied to a new name", [](TempTree& t) { t.file("copy.bin", text(tile(7))); }, 0},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree base, target;
        fill(base);
        fill(target);
        // Both trees were equal until here, so the difference is this one change.
        c.change(target);
        const Made made = roundTrip(base, target);
        EXPECT_LE(made.data.size(), c.mostInserted + RecordSlack * target_->side.entries->size() + EndSlack) << c.name;
    }
}

TEST_F(DiffMatch, IdenticalPackagesAreCopiesOnly) {
    TempTree tree;
    fill(tree);
    const Made made = roundTrip(tree, tree);
    EXPECT_EQ(made.data.size(), 0u);
    // Each entry's data apart from the records around it (an empty entry's
    // too); nothing else is cut.
    const std::size_t withData = TileCount + 2;
    // The N entries leave N + 1 stretches of records: before the first data, between neighbours
    // and after the last. The entries with data add one copy each: 40 tiles, big.bin and the
    // readme, 42 in all.
    EXPECT_EQ(made.ops.size(), target_->side.entries->size() + 1 + withData);
    EXPECT_EQ(made.stats.wholeEntries, withData);
}

TEST_F(DiffMatch, EmptyTreesOnEitherSide) {
    TempTree empty, full;
    fill(full);
    {
        SCOPED_TRACE("from nothing");
        const Made made = roundTrip(empty, full);
        // The base has no content to copy from, so at least the random bytes of big.bin must be
        // inserted.
        EXPECT_GE(made.data.size(), BigSize);
    }
    {
        SCOPED_TRACE("to nothing");
        const Made made = roundTrip(full, empty);
        // A zip archive without entries is just its end record of 22 bytes, so even inserting all
        // of it costs no more.
        EXPECT_LE(made.data.size(), 22u);
    }
    {
        SCOPED_TRACE("nothing to nothing");
        const Made made = roundTrip(empty, empty);
        // Here the base has the same 22 bytes, and they are copied.
        EXPECT_EQ(made.data.size(), 0u);
    }
}

// A difference at equal length that CRC-32 does not see: its generator,
// x^32 + ..., as a bit stream in zip's bit order (0xEDB88320 reflected).
constexpr std::array<std::uint8_t, 5> CrcBlindSpot{0x41, 0x06, 0x71, 0xDB, 0x01};

TEST_F(DiffMatch, SameSizeAndCrcButOtherBytesAreNeverCopiedWhole) {
    Bytes a = randomBytes(20000, 1);
    Bytes collided = a;
    // CRC-32 is linear over XOR for inputs of equal length, so a multiple of its generator can be
    // mixed in at any offset without changing the checksum.
    for (std::size_t k = 0; k < CrcBlindSpot.size(); ++k) collided[7000 + k] ^= CrcBlindSpot[k];
    ASSERT_NE(a, collided);
    ASSERT_EQ(checksum::crc32(0, a), checksum::crc32(0, collided)) << "the fixture collides";
    // Under the same name the old file is the obvious candidate, under another name only size and
    // CRC point to it. In both cases the bytes themselves have to be compared before the entry
    // counts as whole.
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "under another name" : "under its name");
        TempTree base, target;
        base.file("a.bin", text(a));
        target.file(renamed ? "b.bin" : "a.bin", text(collided));
        const Made made = roundTrip(base, target);
        EXPECT_EQ(made.stats.wholeEntries, 0u);
        // 200 bytes against a file of 20000: a rejected whole copy must not lead to inserting the
        // file.
        EXPECT_LE(made.data.size(), 200u) << "the rest still copied";
    }
}

TEST_F(DiffMatch, AFileThatHoldsBaseRecordsIsCopiedOnlyFileByFile) {
    // A target file of the base archive's bytes across two entries: the end
    // of one's data, its descriptor, the next's local header, the start of
    // its data. Copied as one range it would serve a tree applier bytes of
    // no file.
    TempTree base;
    base.file("a.bin", text(randomBytes(20000, 21)));
    base.file("b.bin", text(randomBytes(20000, 22)));
    // Packed once in advance only to learn where the data of the two files lies. The same tree is
    // packed again as the base in roundTrip().
    const auto probe = openPlain(pack(base, "probe.mpk"), key_);
    ASSERT_TRUE(probe);
    const auto a = probe->package->entries().find("a.bin"), b = probe->package->entries().find("b.bin");
    ASSERT_TRUE(a && b);
    const std::uint64_t aEnd = probe->side.dataStarts[*a] + 20000, bStart = probe->side.dataStarts[*b];
    // Makes sure that a.bin comes first and that there are record bytes between the two, or the
    // case would test nothing.
    ASSERT_LT(aEnd, bStart);
    // 5000 bytes of data on either side of the records, so the new file is 10000 + bStart - aEnd
    // bytes long.
    const Bytes across(probe->archive.begin() + static_cast<std::ptrdiff_t>(aEnd - 5000),
                       probe->archive.begin() + static_cast<std::ptrdiff_t>(bStart + 5000));
    TempTree target;
    // The same seeds as in the base, so a.bin and b.bin are unchanged and c.bin is the only new
    // content. roundTrip() reports a copy across the border through brokenRules().
    target.file("a.bin", text(randomBytes(20000, 21)));
    target.file("b.bin", text(randomBytes(20000, 22)));
    target.file("c.bin", text(across));
    const Made made = roundTrip(base, target);
    // The data on both sides still copied; the records between inserted.
    EXPECT_LE(made.data.size(), bStart - aEnd + RecordSlack * target_->side.entries->size() + EndSlack);
}

TEST_F(DiffMatch, FourBytesChangedInALargeFileCostAFewBytes) {
    const Bytes content = randomBytes(4 << 20, 11);
    Bytes changed = content;
    // XOR with a value other than 0 changes each of the four bytes for certain.
    for (std::size_t k = 0; k < 4; ++k) changed[3'000'001 + k] ^= 0x5A;
    TempTree base, target;
    base.file("map.bin", text(content));
    target.file("map.bin", text(changed));
    const Made made = roundTrip(base, target);
    // That is 28 bytes: the four changed ones and room for what differs in the records, such as
    // the file's new CRC.
    EXPECT_LE(made.data.size(), 4u + 2 * RecordSlack);
    // Keeps the copies in long runs. A matcher that cut them into small blocks could still meet
    // the limit on data.
    EXPECT_LE(made.ops.size(), 16u);
}

TEST_F(DiffMatch, ASmallTableStillFindsTheChangedPagesAndTheMovedContent) {
    // A few slots: the anchors lie far apart, as in a base of tens of GiB.
    TempTree base, target;
    const Bytes b = big();
    base.file("big.bin", text(b));
    Bytes c = b;
    const Bytes fresh = randomBytes(4096, 7003);
    // Page 40 is bytes 163840 to 167935, outside the range 300000 to 700000 that is moved below,
    // so the two changes do not touch.
    std::copy(fresh.begin(), fresh.end(), c.begin() + 40 * 4096);
    target.file("big.bin", text(c));
    target.file("moved/part.bin", text(Bytes(b.begin() + 300'000, b.begin() + 700'000)));
    // 8 KiB is at most 1024 slots for a base of over 1 MiB, so long stretches have no anchor. The
    // content between anchors must be won by extending a match both ways.
    const Made made = roundTrip(base, target, 8 << 10);
    // base_ was set by roundTrip(), so the plan can be worked out again for the real length of the
    // base.
    EXPECT_GE(AnchorPlan::forBase(base_->archive.size(), 8 << 10).spacing(), 1024u);
    EXPECT_LE(made.data.size(), 4096u + RecordSlack * target_->side.entries->size() + EndSlack);
}

// ---- whole patches ----

Bytes drain(delta::ChunkReader r) {
    Bytes out;
    // Ends on an empty piece, or on a failure, which is recorded.
    for (;;) {
        auto piece = r.next(1 << 20);
        EXPECT_TRUE(piece) << (piece ? "" : piece.error().text);
        if (!piece || piece->empty()) return out;
        out.insert(out.end(), piece->begin(), piece->end());
    }
}

struct TreeMap {
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> baseFiles;  // name, data start, length
    std::vector<std::uint64_t> targetStarts;
    Bytes central;
};

// Reads the number of base files and for each the shared and the new part of its name, a gap and a
// length, then the number of target entries and their gaps, then the length of the central
// directory and its bytes. Anything cut short or left over gives no map.
std::optional<TreeMap> parseTree(const Bytes& bytes) {
    TreeMap map;
    std::size_t at = 0;
    // Each call moves at forward, so the order of calls is the order of the format. In "auto a =
    // next(), b = next()" the first is done before the second begins.
    auto next = [&]() -> std::optional<std::uint64_t> {
        auto v = delta::decodeVarint(bytes, at);
        if (!v) return std::nullopt;
        return *v;
    };
    auto n = next();
    if (!n) return std::nullopt;
    std::string name;
    std::uint64_t ended = 0;
    for (std::uint64_t i = 0; i < *n; ++i) {
        auto shared = next(), rest = next();
        if (!shared || !rest || *shared > name.size() || at + *rest > bytes.size()) return std::nullopt;
        // A name keeps the given number of characters of the name before it. After tiles/100.bin,
        // the name tiles/101.bin is 8 shared characters and the 5 of 1.bin.
        name = name.substr(0, *shared) + std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + *rest));
        at += *rest;
        auto gap = next(), length = next();
        if (!gap || !length) return std::nullopt;
        // A gap counts from the end of the previous file's data. Gap 40 and length 100 give a
        // start of 40 and an end of 140, and a gap of 60 then puts the next start at 200.
        map.baseFiles.emplace_back(name, ended + *gap, *length);
        ended += *gap + *length;
    }
    auto m = next();
    if (!m) return std::nullopt;
    ended = 0;
    std::vector<std::uint64_t> gaps;
    for (std::uint64_t i = 0; i < *m; ++i) {
        auto gap = next();
        if (!gap) return std::nullopt;
        gaps.push_back(*gap);
    }
    auto c = next();
    // The central directory must fill the rest exactly, so bytes after it are refused as well as a
    // length that reaches too far.
    if (!c || at + *c != bytes.size()) return std::nullopt;
    map.central.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    // The starts need the entries' sizes, which the caller has: kept as gaps here.
    map.targetStarts = gaps;
    return map;
}

class MakePatch : public DiffMatch {
protected:
    struct Checked {
        diff::MakeReport report;
        std::uint64_t patchSize = 0;
        std::optional<std::string> signature;
    };
    // Makes the patch from base to target and holds it to both packages.
    Checked makeAndCheck(const TempTree& base, const TempTree& target, const std::optional<std::string>& signature = {}) {
        Checked checked;
        // Let go before packing, for the reason given in roundTrip().
        base_.reset();
        target_.reset();
        const std::string basePath = pack(base, "base.mpk"), targetPath = pack(target, "target.mpk");
        // The signature must lie beside the target under this name before makePatch() runs, which
        // takes no path for it.
        if (signature) test::writeBytes(targetPath + ".minisig", test::bytesOf(*signature));
        const std::string patchPath = work_.str("update.mpkpatch");
        auto made = diff::makePatch(key_, basePath, targetPath, patchPath);
        EXPECT_TRUE(made) << (made ? "" : made.error().text);
        if (!made) return checked;
        checked.report = *made;
        checked.patchSize = std::filesystem::file_size(patchPath);
        base_ = openPlain(basePath, key_);
        target_ = openPlain(targetPath, key_);
        auto patch = delta::PatchReader::open(patchPath, key_);
        EXPECT_TRUE(patch) << (patch ? "" : patch.error().text);
        if (!patch || !base_ || !target_) return checked;
        const delta::Head& head = (*patch)->head();
        EXPECT_TRUE(head.base == test::identityOf(basePath)) << "the base's identity, read from its file";
        EXPECT_TRUE(head.target == test::identityOf(targetPath)) << "the target's identity, read from its file";
        EXPECT_TRUE(head == made->head);
        // Copies and inserts together cover the target once, with no byte missing or made twice.
        EXPECT_EQ(made->copiedBytes + made->insertedBytes, target_->archive.size());
        EXPECT_EQ(head.dataLength, made->insertedBytes);
        auto md5 = (*patch)->md5();
        EXPECT_TRUE(md5 && *md5 == made->patchMd5);
        checked.signature = (*patch)->signature();

        // The operations as a device reads them rebuild the target archive.
        Made ops;
        auto opsIn = (*patch)->ops();
        delta::OpDecoder decoder(opsIn, head);
        for (;;) {
            auto op = decoder.next();
            EXPECT_TRUE(op) << (op ? "" : op.error().text);
            // A failure was recorded above and ends the loop just as the end of the operations
            // does.
            if (!op || !*op) break;
            ops.ops.push_back(**op);
        }
        ops.data = drain((*patch)->data());
        EXPECT_EQ(ops.ops.size(), head.opCount);
        EXPECT_TRUE(rebuild(base_->archive, ops) == target_->archive) << "the patch rebuilds the target archive";
        EXPECT_EQ(brokenRules(*base_, *target_, ops), "");

        // The tree map names the base's files where they lie, and where each
        // target entry's data lies.
        const auto map = parseTree(drain((*patch)->tree()));
        EXPECT_TRUE(map);
        if (!map) return checked;
        const EntryIndex& be = base_->package->entries();
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> files;
        for (std::size_t i = 0; i < be.size(); ++i) {
            if (!be[i].isDir) files.emplace_back(std::string(be.nameView(i)), base_->side.dataStarts[i], be[i].size);
        }
        // The gaps in the map only go forward, so its files come by place in the archive. The
        // index may have another order and is sorted to match.
        std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return std::get<1>(x) < std::get<1>(y); });
        EXPECT_EQ(map->baseFiles, files);
        const EntryIndex& te = target_->package->entries();
        EXPECT_EQ(map->targetStarts.size(), te.size());
        std::uint64_t ended = 0;
        // The second limit keeps the loop inside the map when the counts differ, which was
        // recorded above.
        for (std::size_t i = 0; i < te.size() && i < map->targetStarts.size(); ++i) {
            EXPECT_EQ(ended + map->targetStarts[i], target_->side.dataStarts[i]) << te.nameView(i);
            // Goes on from the true start and not from the map's, so one wrong gap is reported
            // once and does not spoil the entries after it.
            ended = target_->side.dataStarts[i] + te[i].size;
        }
        EXPECT_TRUE(map->central == Bytes(target_->archive.begin() + static_cast<std::ptrdiff_t>(target_->side.centralOffset),
                                          target_->archive.end()));

        // And the package applier makes the target package of it, byte for byte.
        const std::string rebuilt = work_.str("rebuilt.mpk");
        delta::ApplySettings settings;
        settings.md5 = true;
        auto applied = delta::applyToPackage(basePath, **patch, rebuilt, key_, settings);
        EXPECT_TRUE(applied) << (applied ? "" : applied.error().text);
        // Compares the sealed files themselves, so nonce and tag have to come out the same too,
        // not just the archive.
        EXPECT_TRUE(test::readAll(rebuilt) == test::readAll(targetPath));
        std::filesystem::remove(rebuilt);
        // There is a signature file only in some tests, and remove() accepts a missing one.
        std::filesystem::remove(rebuilt + ".minisig");
        return checked;
    }
};

TEST_F(MakePatch, APatchHoldsBothIdentitiesTheOperationsAndTheTreeMap) {
    TempTree base, target;
    fill(base);
    fill(target, TempTree::FixedTime + 3600);
    target.file(tileName(1), text(tile(1, 2)));
    std::filesystem::rename(target.root() / "tiles", target.root() / "renamed");
    const Checked c = makeAndCheck(base, target);
    EXPECT_FALSE(c.report.signature);
    EXPECT_FALSE(c.signature);
    // The 39 other tiles, big.bin and the readme: 41 entries are copied whole, although each time
    // and the folder's name changed.
    EXPECT_EQ(c.report.stats.wholeEntries, TileCount + 1);
    // The rewritten tile and a few bytes an entry: far less than the target.
    EXPECT_LT(c.patchSize, tile(1).size() + 4096);
}

TEST_F(MakePatch, TheTargetsSignatureTravelsInThePatch) {
    TempTree base, target;
    fill(base);
    fill(target);
    target.file("doc/readme.txt", "Another map of nowhere.\n");
    const std::string signature = "untrusted comment: signature from a key\nRWQ...\ntrusted comment: t\nxyz\n";
    const Checked c = makeAndCheck(base, target, signature);
    EXPECT_TRUE(c.report.signature);
    EXPECT_EQ(c.signature, signature);
}

TEST_F(MakePatch, FourBytesChangedInFourMebibytesMakeAPatchOfAFewKibibytes) {
    const Bytes content = randomBytes(4 << 20, 11);
    Bytes changed = content;
    for (std::size_t k = 0; k < 4; ++k) changed[1'234'567 + k] ^= 0xA5;
    TempTree base, target;
    base.file("map.bin", text(content));
    target.file("map.bin", text(changed));
    const Checked c = makeAndCheck(base, target);
    // This limit is for the whole file, with head, tree map and seal, while the next one is for
    // inserted bytes alone.
    EXPECT_LT(c.patchSize, 2048u);
    EXPECT_LE(c.report.insertedBytes, 64u);
}

TEST_F(MakePatch, AChainOfReleasesAppliesPatchAfterPatchAndNoPatchTakesAnotherBase) {
    auto release = [](int v) {
        std::string name = "v";
        name += std::to_string(v + 1);
        return name;
    };
    std::vector<std::unique_ptr<TempTree>> releases;
    std::vector<std::string> packages;
    for (int v = 0; v < 3; ++v) {
        auto t = std::make_unique<TempTree>();
        fill(*t, TempTree::FixedTime + v * 86400);
        // Release v1 rewrites tile 0, v2 tiles 1 and 11, v3 tiles 2, 12 and 22. Each release is
        // filled afresh, so v3 also puts tiles 1 and 11 back as they were.
        for (int k = 0; k <= v; ++k) t->file(tileName(static_cast<std::size_t>(10 * k + v)), text(tile(7, static_cast<unsigned>(v + 3))));
        if (v == 2) std::filesystem::rename(t->root() / "doc", t->root() / "docs");
        packages.push_back(pack(*t, release(v) + ".mpk"));
        releases.push_back(std::move(t));
    }
    std::vector<std::string> patches;
    for (int v = 0; v < 2; ++v) {
        patches.push_back(work_.str(release(v) + "-" + release(v + 1) + ".mpkpatch"));
        auto made = diff::makePatch(key_, packages[static_cast<std::size_t>(v)], packages[static_cast<std::size_t>(v + 1)], patches.back());
        ASSERT_TRUE(made) << made.error().text;
    }
    // v1 brought to v3, each rebuilt release the next patch's base.
    std::string device = packages[0];
    // Each step applies to the output of the one before, not to the package made in advance, so an
    // error in the first result would make the second step fail.
    for (std::size_t k = 0; k < patches.size(); ++k) {
        auto patch = delta::PatchReader::open(patches[k], key_);
        ASSERT_TRUE(patch) << patch.error().text;
        const std::string next = work_.str("device" + std::to_string(k) + ".mpk");
        auto applied = delta::applyToPackage(device, **patch, next, key_, {});
        ASSERT_TRUE(applied) << applied.error().text;
        device = next;
    }
    EXPECT_TRUE(test::readAll(device) == test::readAll(packages[2]));
    // The patch for v2 refuses v1 and writes nothing.
    auto second = delta::PatchReader::open(patches[1], key_);
    ASSERT_TRUE(second);
    const std::string refused = work_.str("refused.mpk");
    // This patch leads from v2 to v3, and v1 is a sound package under the right key. The refusal
    // must come from its identity.
    auto applied = delta::applyToPackage(packages[0], **second, refused, key_, {});
    ASSERT_FALSE(applied);
    EXPECT_TRUE(isRefusal(applied.error())) << applied.error().text;
    EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST_F(MakePatch, FailuresLeaveNoPatchAndNothingBesideIt) {
    TempTree tree;
    fill(tree);
    const std::string basePath = pack(tree, "base.mpk"), targetPath = pack(tree, "target.mpk");
    const std::string damaged = work_.str("damaged.mpk"), other = work_.str("other-key.mpk");
    Bytes bytes = test::readAll(basePath);
    // Flips one bit in the middle and keeps the length, so only a check of the content can notice.
    bytes[bytes.size() / 2] ^= 1;
    test::writeBytes(damaged, bytes);
    {
        const SealingKey otherKey = test::patchKey('9');
        // The same tree under another key, so nothing but the key sets this package apart from the
        // base.
        auto r = writePackage(tree.str(), other, otherKey, [](const crypto::Md5Digest&) {});
        ASSERT_TRUE(r);
    }
    test::writeBytes(work_.str("not-a-package"), test::bytesOf("just some text, long enough to be read as a header"));
    struct Case {
        const char* name;
        std::string base, target;
    };
    const std::vector<Case> cases = {
        {"a damaged base", damaged, targetPath},
        {"a damaged target", basePath, damaged},
        {"a base sealed with another key", other, targetPath},
        {"a target that is no package", basePath, work_.str("not-a-package")},
        {"a missing base", work_.str("missing.mpk"), targetPath},
    };
    // Taken after all the inputs are written, so anything new in a later listing was left by
    // makePatch().
    const auto before = test::listing(work_.root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string patchPath = work_.str("update.mpkpatch");
        auto made = diff::makePatch(key_, c.base, c.target, patchPath);
        EXPECT_FALSE(made);
        EXPECT_EQ(test::listing(work_.root()), before) << "no patch and no temporary";
    }
    // A patch that was there stays as it was.
    const std::string kept = work_.str("kept.mpkpatch");
    test::writeBytes(kept, test::bytesOf("an older patch"));
    EXPECT_FALSE(diff::makePatch(key_, damaged, targetPath, kept));
    // A failed run must not touch an existing file at the output path, not even to empty it.
    EXPECT_EQ(test::readAll(kept), test::bytesOf("an older patch"));
}

}  // namespace
}  // namespace mappack
