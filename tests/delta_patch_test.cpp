/*
 * Writes patches with PatchWriter into a temporary tree, reads them back with PatchReader, and
 * checks that damaged, misfit or foreign files are refused. sample() makes up operations, data and
 * a tree map that agree with each other, writePatch() feeds them to a writer in the order
 * operations, data, tree map, signature, finish, and drain() empties a stream for comparison. The
 * refusal tests start from something valid and spoil it, so that an error can be tied to its
 * cause. The last test checks readIdentity(), which takes size, nonce, tag and, on request, MD5
 * from a package's file.
 */
#include <gtest/gtest.h>

#include "delta/patch_file.h"
#include "reader/opened_package.h"
#include "support/patches.h"
#include "support/temp_tree.h"

namespace mappack::delta {
namespace {

using test::bytesOf;
using test::listing;
using test::patchKey;
using test::randomBytes;
using test::TempTree;

// The size is that of a sealed file, so archiveLength() gives the plain length back: a length of 0
// is stored as SealOverhead. Seed 1 fills nonce, tag and MD5 with 1, 2 and 3, seed 2 with 2, 3 and
// 4, so a mix-up of base and target shows in a comparison.
Identity fakeIdentity(std::uint64_t archiveLength, std::uint8_t seed) {
    Identity id;
    id.size = archiveLength + SealOverhead;
    id.nonce.fill(seed);
    id.tag.fill(static_cast<std::uint8_t>(seed + 1));
    id.md5.fill(static_cast<std::uint8_t>(seed + 2));
    return id;
}

Bytes drain(ChunkReader r) {
    Bytes out;
    // An empty piece means the end of the stream. A failed read is recorded and ends the loop too,
    // with the bytes read so far.
    for (;;) {
        auto piece = r.next(1 << 20);
        EXPECT_TRUE(piece) << piece.error().text;
        if (!piece || piece->empty()) return out;
        out.insert(out.end(), piece->begin(), piece->end());
    }
}

struct Written {
    std::vector<Op> ops;
    Bytes data;
    Bytes tree;
    Identity base, target;
};

// Some operations over a base archive of baseLength, the inserts' bytes
// dataLength long in all, and a tree map.
Written sample(std::uint64_t baseLength, std::size_t dataLength, unsigned seed) {
    Written w;
    // An odd length gives the letters the extra byte: 9437189 bytes are 4718594 random ones and
    // 4718595 letters.
    w.data = randomBytes(dataLength / 2, seed);
    const Bytes text(dataLength - w.data.size(), 'm');
    w.data.insert(w.data.end(), text.begin(), text.end());
    std::uint64_t target = 0;
    std::size_t inserted = 0;
    for (std::uint64_t i = 0; inserted < dataLength; ++i) {
        // baseLength must be above 100, or the subtraction wraps or the remainder has no divisor.
        // Copies are 1 to 100 bytes long and start at baseLength - 101 at the latest, so they end
        // inside the base.
        const std::uint64_t from = (i * 7919) % (baseLength - 100);
        w.ops.push_back({OpKind::Copy, 1 + i % 100, from});
        // For 1000 bytes of data the inserts are 1, 132, 263, 394 and 210 long, the last cut from
        // 525 by the minimum. The copies before them are 1 to 5 bytes, which makes a target of
        // 1015 bytes.
        const std::size_t n = std::min<std::size_t>(dataLength - inserted, 1 + (i * 131) % 300'000);
        w.ops.push_back({OpKind::Insert, n, 0});
        inserted += n;
    }
    for (const Op& op : w.ops) target += op.length;
    w.tree = randomBytes(1000, seed + 1);
    w.base = fakeIdentity(baseLength, 1);
    w.target = fakeIdentity(target, 2);
    return w;
}

// The digest returned is that of the finished patch file. The first step that fails passes its
// error up, and finish() is then not reached.
Result<crypto::Md5Digest> writePatch(const std::string& out, const SealingKey& key, const Written& w,
                                     const PatchWriter::Settings& settings, const std::optional<std::string>& sig = {}) {
    auto writer = PatchWriter::create(out, key, settings);
    if (!writer) return passUp(writer);
    for (const Op& op : w.ops) {
        if (auto r = (*writer)->op(op); !r) return passUp(r);
    }
    // In uneven pieces, as a maker hands them over.
    for (std::size_t at = 0; at < w.data.size();) {
        // The first piece has 12345 bytes, the second 12345 + 12345 % 777 = 13035, and the minimum
        // trims the last to what is left.
        const std::size_t n = std::min<std::size_t>(w.data.size() - at, 12'345 + at % 777);
        if (auto r = (*writer)->data(ByteView(w.data).subspan(at, n)); !r) return passUp(r);
        at += n;
    }
    if (auto r = (*writer)->tree(w.tree); !r) return passUp(r);
    if (sig) (*writer)->signature(*sig);
    // The identities arrive only here, so the operations can be held against the two archive
    // lengths no sooner.
    return (*writer)->finish(w.base, w.target);
}

TEST(PatchFile, WrittenAndReadBackWithEveryStreamWhetherSpooledInMemoryOrSpilled) {
    const SealingKey key = patchKey();
    const Written w = sample(1 << 20, (9 << 20) + 5, 3);
    // 64 MiB has room for the whole 9 MiB of data, 16 bytes has not. Both settings must give a
    // patch that reads back the same.
    for (const std::size_t spool : {std::size_t{64} << 20, std::size_t{16}}) {
        SCOPED_TRACE(spool);
        TempTree tree;
        const std::string out = tree.str("p.patch");
        auto md5 = writePatch(out, key, w, {spool, 6}, std::string("untrusted comment: x\nRWQ...\n"));
        ASSERT_TRUE(md5) << md5.error().text;
        // Whatever was spilled to disk must be gone once the patch is finished.
        EXPECT_EQ(listing(tree.root()), std::vector<std::string>{"p.patch"});
        EXPECT_EQ(*md5, test::identityOf(out).md5);

        auto reader = PatchReader::open(out, key);
        ASSERT_TRUE(reader) << reader.error().text;
        const Head& h = (*reader)->head();
        EXPECT_EQ(h.base, w.base);
        EXPECT_EQ(h.target, w.target);
        EXPECT_EQ(h.opCount, w.ops.size());
        EXPECT_EQ(h.dataLength, w.data.size());
        auto patchMd5 = (*reader)->md5();
        ASSERT_TRUE(patchMd5);
        EXPECT_EQ(*patchMd5, *md5);

        ChunkReader ops = (*reader)->ops();
        OpDecoder decoder(ops, h);
        std::vector<Op> back;
        // next() answers in two layers: a failed result is an error, and an empty optional inside
        // a good result is the end of the operations.
        for (;;) {
            auto op = decoder.next();
            ASSERT_TRUE(op) << op.error().text;
            if (!*op) break;
            back.push_back(**op);
        }
        EXPECT_EQ(back, w.ops);
        EXPECT_TRUE(drain((*reader)->data()) == w.data);
        EXPECT_EQ(drain((*reader)->tree()), w.tree);
        // Made again, a stream reads from its start.
        EXPECT_EQ(drain((*reader)->tree()), w.tree);
        ASSERT_TRUE((*reader)->signature());
        EXPECT_EQ(*(*reader)->signature(), "untrusted comment: x\nRWQ...\n");
        // Half random, half one letter: the data was deflated where it paid.
        EXPECT_LT((*reader)->codedLength(PatchReader::DataEntry), w.data.size() * 3 / 4);
    }
}

TEST(PatchFile, APatchIsAPackageThatOpensAsOne) {
    const SealingKey key = patchKey();
    TempTree tree;
    const std::string out = tree.str("p.patch");
    ASSERT_TRUE(writePatch(out, key, sample(4096, 1000, 5), {}));
    OpenedPackage::Settings settings;
    auto opened = OpenedPackage::open(out, key.bytes(), settings);
    ASSERT_TRUE(opened) << opened.error().text;
    const EntryIndex& e = (*opened)->entries();
    // writePatch() was given no signature, so there is no fifth entry.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e.nameView(0), "head");
    EXPECT_EQ(e.nameView(1), "ops");
    EXPECT_EQ(e.nameView(2), "data");
    EXPECT_EQ(e.nameView(3), "tree");
    EXPECT_EQ(e[0].size, HeadSize);
    auto reader = PatchReader::open(out, key);
    ASSERT_TRUE(reader);
    EXPECT_FALSE((*reader)->signature());
}

TEST(PatchFile, TheWriterRefusesOperationsThatDoNotFitAndKeepsTheOutput) {
    const SealingKey key = patchKey();
    // change spoils a fresh sample before it is written, and words is a part of the error text
    // expected, which tells one refusal from another.
    struct Case {
        const char* what;
        std::function<void(Written&)> change;
        const char* words;
    };
    // The sample's second copy starts at 7919 % 3996 = 3923, far past a base cut to 50 bytes. The
    // operation of length 0 leaves the sum of the lengths as it was, so the target length still
    // fits and only the 0 can be refused.
    const Case cases[] = {
        {"target one byte longer", [](Written& w) { w.target.size += 1; }, "bytes of a target archive of"},
        {"target one byte shorter", [](Written& w) { w.target.size -= 1; }, "bytes of a target archive of"},
        {"more data than the inserts take", [](Written& w) { w.data.push_back(1); }, "of data that holds"},
        {"a copy past the base", [](Written& w) { w.base.size = SealOverhead + 50; }, "past the base archive's end"},
        {"an operation of length 0", [](Written& w) { w.ops.push_back({OpKind::Copy, 0, 0}); }, "length 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.file("p.patch", "what was there");
        Written w = sample(4096, 1000, 7);
        c.change(w);
        auto r = writePatch(tree.str("p.patch"), key, w, {});
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text.find(c.words), std::string::npos) << r.error().text;
        EXPECT_EQ(listing(tree.root()), std::vector<std::string>{"p.patch"});
        EXPECT_EQ(test::readAll(tree.root() / "p.patch"), bytesOf("what was there"));
    }
}

TEST(PatchFile, TheReaderRefusesWhatIsNotAPatch) {
    const SealingKey key = patchKey();
    // Both archives are 0 bytes long, so empty operations, data and tree map agree with this head
    // and do not get in the way of what a case spoils.
    const Bytes head = [] {
        Head h;
        h.base = fakeIdentity(0, 1);
        h.target = fakeIdentity(0, 2);
        return encodeHead(h);
    }();
    const Bytes shortHead(head.begin(), head.end() - 1);
    using Entries = std::vector<std::pair<std::string, Bytes>>;
    struct Case {
        const char* what;
        Entries entries;
        const char* words;
    };
    // The messages count entries from 1, so "entry 2" is index 1 in an EntryIndex. The signature
    // of 65537 bytes is one byte more than 64 KiB.
    const Case cases[] = {
        {"no entries", {}, "holds 0 entries"},
        {"no tree", {{"head", head}, {"ops", {}}, {"data", {}}}, "holds 3 entries"},
        {"an extra entry", {{"head", head}, {"ops", {}}, {"data", {}}, {"tree", {}}, {"target.minisig", {}}, {"x", {}}},
         "holds 6 entries"},
        {"two entries swapped", {{"head", head}, {"data", {}}, {"ops", {}}, {"tree", {}}}, "entry 2 is \"data\", not ops"},
        {"another name last", {{"head", head}, {"ops", {}}, {"data", {}}, {"tree", {}}, {"target.sig", {}}},
         "entry 5 is \"target.sig\", not target.minisig"},
        {"a folder", {{"head", head}, {"ops", {}}, {"data", {}}, {"tree/", {}}}, "entry 4 is a folder \"tree/\""},
        {"the head in a folder", {{"x/head", head}, {"ops", {}}, {"data", {}}, {"tree", {}}}, "entry 1 is \"x/head\""},
        {"a short head", {{"head", shortHead}, {"ops", {}}, {"data", {}}, {"tree", {}}}, "head is 135 bytes"},
        {"a long signature", {{"head", head}, {"ops", {}}, {"data", {}}, {"tree", {}}, {"target.minisig", Bytes(65537, 'a')}},
         "target.minisig is 65537 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        // The zip is sealed with the key the reader gets, so the seal holds and the refusal comes
        // from the entries themselves.
        test::sealTo(tree.root() / "p.patch", test::zipOf(c.entries), key);
        auto r = PatchReader::open(tree.str("p.patch"), key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FailureKind::Refused);
        EXPECT_NE(r.error().text.find(c.words), std::string::npos) << r.error().text;
    }
    // The same entries, right, are a patch: the cases fail for their own reason.
    TempTree tree;
    test::sealTo(tree.root() / "p.patch", test::zipOf({{"head", head}, {"ops", {}}, {"data", {}}, {"tree", {}}}), key);
    auto good = PatchReader::open(tree.str("p.patch"), key);
    ASSERT_TRUE(good) << good.error().text;
    EXPECT_EQ((*good)->head().target.archiveLength(), 0u);
}

TEST(PatchFile, TheSealRefusesAPatchThatWasChangedCutOrSealedWithAnotherKey) {
    const SealingKey key = patchKey();
    TempTree tree;
    const std::string out = tree.str("p.patch");
    ASSERT_TRUE(writePatch(out, key, sample(4096, 3000, 9), {}));
    const Bytes good = test::readAll(out);
    struct Case {
        const char* what;
        Bytes bytes;
        char keyVariant;
    };
    Bytes flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    // The first three cases damage the bytes and keep the key variant. The last leaves the bytes
    // whole, so the key alone has to cause the refusal.
    const Case cases[] = {
        {"a bit flipped", flipped, '0'},
        {"cut short", Bytes(good.begin(), good.end() - 1), '0'},
        {"cut to its header", Bytes(good.begin(), good.begin() + 16), '0'},
        {"another key", good, '1'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeBytes(tree.root() / "bad.patch", c.bytes);
        auto r = PatchReader::open(tree.str("bad.patch"), patchKey(c.keyVariant));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FailureKind::Refused) << r.error().text;
    }
}

TEST(PatchIdentity, ReadsSizeNonceTagAndMd5OfAPackage) {
    const SealingKey key = patchKey();
    TempTree tree;
    const Bytes sealed = test::sealTo(tree.root() / "a.mpk", test::zipOf({{"a", bytesOf("x")}}), key);
    auto f = fs::File::openRead(tree.str("a.mpk"));
    ASSERT_TRUE(f);
    // Without the MD5 asked for, the field stays all zero, as the comparison with an empty digest
    // below shows.
    auto quick = readIdentity(*f, false);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->size, sealed.size());
    // In the sealed file the nonce starts at byte 4 and the tag is the last 16 bytes.
    EXPECT_TRUE(std::equal(quick->nonce.begin(), quick->nonce.end(), sealed.begin() + 4));
    EXPECT_TRUE(std::equal(quick->tag.begin(), quick->tag.end(), sealed.end() - 16));
    EXPECT_EQ(quick->md5, crypto::Md5Digest{});
    // The same open file serves a second call, so the result must not depend on where the first
    // one left off reading.
    auto full = readIdentity(*f, true);
    ASSERT_TRUE(full);
    auto md5 = crypto::Md5::create();
    ASSERT_TRUE(md5 && md5->update(sealed));
    auto digest = md5->finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(full->md5, *digest);

    tree.file("short", std::string(31, 'x'));
    tree.file("plain", std::string(64, 'x'));
    for (const char* name : {"short", "plain"}) {
        SCOPED_TRACE(name);
        auto g = fs::File::openRead(tree.str(name));
        ASSERT_TRUE(g);
        auto r = readIdentity(*g, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FailureKind::Refused);
        EXPECT_NE(r.error().text.find("is not a package"), std::string::npos);
    }
}

}  // namespace
}  // namespace mappack::delta
