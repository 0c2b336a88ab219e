#include <gtest/gtest.h>

#include <random>

#include "base/hex.h"
#include "delta/apply.h"
#include "sign/minisign.h"
#include "delta/patch_file.h"
#include "support/minisign_keys.h"
#include "support/patches.h"
#include "support/temp_tree.h"

namespace mappack::delta {
namespace {

using test::bytesOf;
using test::listing;
using test::patchKey;
using test::randomBytes;
using test::readAll;
using test::TempTree;

// A piece of the target archive: a range of the base archive, or new bytes.
struct Piece {
    std::uint64_t from = 0;
    std::uint64_t length = 0;
    Bytes fresh;  // when not empty: inserted
};

Piece copyOf(std::uint64_t from, std::uint64_t length) { return {from, length, {}}; }
Piece insertOf(Bytes b) { return {0, 0, std::move(b)}; }

// A base package and a target package made from pieces of the base's archive
// and new bytes, with the patch between them, in a folder of their own.
struct Scene {
    TempTree tree;
    SealingKey key = patchKey();
    Bytes baseArchive, targetArchive;
    Bytes basePackage, targetPackage;
    std::vector<Op> ops;
    Bytes data;
    std::string base() const { return tree.str("base.mpk"); }
    std::string patch() const { return tree.str("p.patch"); }
    std::string out() const { return tree.str("out.mpk"); }

    Scene(Bytes baseBytes, const std::vector<Piece>& pieces) : baseArchive(std::move(baseBytes)) {
        for (const Piece& p : pieces) {
            if (p.fresh.empty()) {
                ops.push_back({OpKind::Copy, p.length, p.from});
                targetArchive.insert(targetArchive.end(), baseArchive.begin() + static_cast<std::ptrdiff_t>(p.from),
                                     baseArchive.begin() + static_cast<std::ptrdiff_t>(p.from + p.length));
            } else {
                ops.push_back({OpKind::Insert, p.fresh.size(), 0});
                targetArchive.insert(targetArchive.end(), p.fresh.begin(), p.fresh.end());
                data.insert(data.end(), p.fresh.begin(), p.fresh.end());
            }
        }
        basePackage = test::sealTo(tree.root() / "base.mpk", baseArchive, key);
        targetPackage = test::sealTo(tree.root() / "target.mpk", targetArchive, key);
    }

    Identity baseId() const { return test::identityOf(tree.root() / "base.mpk"); }
    Identity targetId() const { return test::identityOf(tree.root() / "target.mpk"); }

    void writePatch(const std::optional<std::string>& signature = {}) const {
        auto w = PatchWriter::create(patch(), key);
        ASSERT_TRUE(w) << w.error().text;
        for (const Op& op : ops) ASSERT_TRUE((*w)->op(op));
        ASSERT_TRUE((*w)->data(data));
        ASSERT_TRUE((*w)->tree(bytesOf("map")));
        if (signature) (*w)->signature(*signature);
        auto r = (*w)->finish(baseId(), targetId());
        ASSERT_TRUE(r) << r.error().text;
    }

    Result<Applied> apply(const std::string& output, const ApplySettings& settings = {}) const {
        auto reader = PatchReader::open(patch(), key);
        if (!reader) return passUp(reader);
        return applyToPackage(base(), **reader, output, key, settings);
    }
};

// A patch written by hand, stream by stream, whatever they hold.
void writeRawPatch(const Scene& s, const Head& head, const Bytes& opsPlain, const Bytes& dataPlain) {
    auto coded = [](const Bytes& plain) {
        VectorSink sink;
        ChunkWriter w(sink);
        EXPECT_TRUE(w.write(plain));
        EXPECT_TRUE(w.finish());
        return sink.bytes;
    };
    test::sealTo(s.tree.root() / "p.patch",
                 test::zipOf({{"head", encodeHead(head)}, {"ops", coded(opsPlain)}, {"data", coded(dataPlain)}, {"tree", {}}}),
                 s.key);
}

Bytes encoded(const std::vector<Op>& ops) {
    OpEncoder e;
    Bytes out;
    for (const Op& op : ops) e.append(op, out);
    return out;
}

Head headOf(const Scene& s) {
    Head h;
    h.base = s.baseId();
    h.target = s.targetId();
    h.opCount = s.ops.size();
    h.dataLength = s.data.size();
    return h;
}

TEST(ApplyToPackage, RebuildsTheTargetByteForByte) {
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        const char* what;
        std::size_t baseSize;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"copies forward and backward between inserts", 10'000,
         {copyOf(5000, 300), insertOf(bytesOf("new")), copyOf(10, 20), copyOf(9'999, 1), insertOf(randomBytes(700, 4)),
          copyOf(0, 10'000), copyOf(4000, 1)}},
        {"inserts only", 1000, {insertOf(randomBytes(5000, 5)), insertOf(bytesOf("x"))}},
        {"copies only, no data", 4096, {copyOf(4000, 96), copyOf(0, 4000), copyOf(1, 1)}},
        {"an empty target", 100, {}},
        {"from an empty base", 0, {insertOf(bytesOf("all new"))}},
        // Across the reader's windows: a copy longer than one, copies that
        // straddle their edges, a jump back to the start and far ahead,
        // inserts longer than a chunk of data.
        {"across windows", 30 * MiB,
         {copyOf(3 * MiB + 5, 12 * MiB), insertOf(randomBytes(5 * MiB + 3, 6)), copyOf(8 * MiB - 7, 14),
          copyOf(17, 100), copyOf(30 * MiB - 1, 1), copyOf(16 * MiB - 1, 2), insertOf(bytesOf("z")),
          copyOf(0, 30 * MiB)}},
    };
    // Content that moved: short copies from all over the base, in no order,
    // and runs that go on from where the one before ended.
    std::vector<Piece> scattered;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 3000; ++i) {
        const std::uint64_t length = 1 + rng() % (i % 100 == 0 ? MiB : 5000);
        const std::uint64_t from = rng() % (20 * MiB - length);
        scattered.push_back(copyOf(from, length));
        if (i % 7 == 0) scattered.push_back(copyOf(from + length, std::min<std::uint64_t>(20 * MiB - from - length, 20'000)));
    }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({"scattered", 20 * MiB, scattered});
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        Scene s(randomBytes(c.baseSize, 7), c.pieces);
        s.writePatch();
        for (const bool md5 : {false, true}) {
            SCOPED_TRACE(md5);
            auto applied = s.apply(s.out(), {md5, nullptr, {}});
            ASSERT_TRUE(applied) << applied.error().text;
            EXPECT_TRUE(readAll(s.out()) == s.targetPackage);
            EXPECT_EQ(applied->target, s.targetId());
            EXPECT_EQ(applied->md5.has_value(), md5);
            if (md5) {
                EXPECT_EQ(*applied->md5, s.targetId().md5);
            }
            EXPECT_TRUE(applied->signaturePath.empty());
        }
        EXPECT_TRUE(readAll(s.base()) == s.basePackage);
        EXPECT_EQ(listing(s.tree.root()), (std::vector<std::string>{"base.mpk", "out.mpk", "p.patch", "target.mpk"}));
    }
}

TEST(ApplyToPackage, OverTheBaseReplacesIt) {
    Scene s(randomBytes(50'000, 8), {copyOf(100, 20'000), insertOf(bytesOf("changed")), copyOf(30'000, 20'000)});
    s.writePatch();
    auto applied = s.apply(s.base());
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_TRUE(readAll(s.base()) == s.targetPackage);
    EXPECT_EQ(listing(s.tree.root()), (std::vector<std::string>{"base.mpk", "p.patch", "target.mpk"}));
    // Now the base is the target: the patch does not apply twice.
    auto again = s.apply(s.base());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, FailureKind::Refused);
    EXPECT_NE(again.error().text.find("is already the target of"), std::string::npos) << again.error().text;
}

// Whatever failed, the base and the output hold what they held and nothing is beside them.
void expectNothingWritten(const Scene& s, const Result<Applied>& r, const std::string& words,
                          const Bytes& baseBefore, FailureKind kind = FailureKind::Refused) {
    ASSERT_FALSE(r) << "applied, expected: " << words;
    EXPECT_EQ(r.error().kind, kind) << r.error().text;
    EXPECT_NE(r.error().text.find(words), std::string::npos) << r.error().text;
    EXPECT_TRUE(readAll(s.base()) == baseBefore);
    EXPECT_EQ(readAll(s.out()), bytesOf("the output's old content"));
    EXPECT_EQ(listing(s.tree.root()), (std::vector<std::string>{"base.mpk", "out.mpk", "p.patch", "target.mpk"}));
}

TEST(ApplyToPackage, RefusesAnotherBaseNamingBothBeforeWritingAnything) {
    Scene s(randomBytes(20'000, 9), {copyOf(0, 10'000), insertOf(bytesOf("new"))});
    s.writePatch();
    const Identity wanted = s.baseId();
    struct Case {
        const char* what;
        Bytes base;
    };
    const Case cases[] = {
        {"another package", test::sealTo(s.tree.root() / "base.mpk", randomBytes(777, 10), s.key)},
        {"the same archive sealed again: same size, another tag", test::sealTo(s.tree.root() / "base.mpk", s.baseArchive, s.key)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeBytes(s.tree.root() / "base.mpk", c.base);
        s.tree.file("out.mpk", "the output's old content");
        const Identity other = s.baseId();
        auto r = s.apply(s.out());
        const std::string line = s.patch() + " is for a base of " + std::to_string(wanted.size) + " bytes, tag " +
                                 hexBytes(wanted.tag) + ", not " + s.base() + ": " + std::to_string(other.size) +
                                 " bytes, tag " + hexBytes(other.tag);
        expectNothingWritten(s, r, line, c.base);
    }
}

TEST(ApplyToPackage, RefusesADamagedBaseWhereverTheDamageIs) {
    // The target copies the base's first half only.
    Scene s(randomBytes(200'000, 11), {copyOf(0, 100'000), insertOf(bytesOf("new"))});
    s.writePatch();
    for (const std::size_t at : {std::size_t{16 + 5'000}, std::size_t{16 + 150'000}}) {
        SCOPED_TRACE(at);
        Bytes damaged = s.basePackage;
        damaged[at] ^= 0x01;
        test::writeBytes(s.tree.root() / "base.mpk", damaged);
        s.tree.file("out.mpk", "the output's old content");
        expectNothingWritten(s, s.apply(s.out()), s.base() + " is damaged", damaged);
    }
}

TEST(ApplyToPackage, RefusesOperationsAndDataThatDoNotHold) {
    Scene s(randomBytes(10'000, 12), {copyOf(0, 6000), insertOf(bytesOf("abcd")), copyOf(6000, 4000)});
    const Head good = headOf(s);
    struct Case {
        const char* what;
        std::function<void(Head&, Bytes& ops, Bytes& data)> change;
        const char* words;
    };
    const Case cases[] = {
        {"a copy past the base's end",
         [](Head&, Bytes& ops, Bytes&) {
             ops = encoded({{OpKind::Copy, 6000, 0}, {OpKind::Insert, 4, 0}, {OpKind::Copy, 4000, 6001}});
         },
         "outside the base archive"},
        {"operations short of the target", [](Head& h, Bytes& ops, Bytes&) {
             ops = encoded({{OpKind::Copy, 6000, 0}, {OpKind::Insert, 4, 0}, {OpKind::Copy, 3999, 6000}});
             (void)h;
         },
         "do not add up"},
        {"one operation fewer than the head", [](Head& h, Bytes&, Bytes&) { h.opCount = 4; }, "after 3 of the head's 4"},
        {"data longer than the inserts", [](Head&, Bytes&, Bytes& data) { data.push_back('e'); },
         "holds more than its inserts take"},
        {"data shorter than the inserts", [](Head&, Bytes&, Bytes& data) { data.pop_back(); },
         "ends before its inserts do"},
        {"the head's data length short", [](Head& h, Bytes&, Bytes&) { h.dataLength = 3; }, "more bytes than its data holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Head h = good;
        Bytes ops = encoded(s.ops);
        Bytes data = s.data;
        c.change(h, ops, data);
        writeRawPatch(s, h, ops, data);
        s.tree.file("out.mpk", "the output's old content");
        expectNothingWritten(s, s.apply(s.out()), c.words, s.basePackage);
    }
    // The same by hand, unchanged, applies: each case fails for its own reason.
    writeRawPatch(s, good, encoded(s.ops), s.data);
    ASSERT_TRUE(s.apply(s.out()));
    EXPECT_TRUE(readAll(s.out()) == s.targetPackage);
}

TEST(ApplyToPackage, RefusesARebuiltTargetThatIsNotTheOneRecorded) {
    Scene s(randomBytes(10'000, 13), {copyOf(0, 5000), insertOf(bytesOf("abcd"))});
    const Head good = headOf(s);
    struct Case {
        const char* what;
        std::function<void(Head&)> change;
        bool md5;
        const char* words;
    };
    const Case cases[] = {
        {"another tag", [](Head& h) { h.target.tag[3] ^= 1; }, false, "is not the patch's target: its tag is"},
        // Sealed under another nonce the same archive is another package.
        {"another nonce", [](Head& h) { h.target.nonce[0] ^= 1; }, false, "is not the patch's target"},
        {"another MD5, asked for", [](Head& h) { h.target.md5[0] ^= 1; }, true, "not the target's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Head h = good;
        c.change(h);
        writeRawPatch(s, h, encoded(s.ops), s.data);
        for (const std::string& out : {s.out(), s.base()}) {
            SCOPED_TRACE(out);
            s.tree.file("out.mpk", "the output's old content");
            expectNothingWritten(s, s.apply(out, {c.md5, nullptr, {}}), c.words, s.basePackage);
        }
    }
    // An MD5 not asked for is not looked at: the tag names the bytes.
    Head h = good;
    h.target.md5[0] ^= 1;
    writeRawPatch(s, h, encoded(s.ops), s.data);
    ASSERT_TRUE(s.apply(s.out()));
    EXPECT_TRUE(readAll(s.out()) == s.targetPackage);
}

TEST(ApplyToPackage, ACancelFromTheProgressWritesNothing) {
    constexpr std::size_t MiB = 1 << 20;
    Scene s(randomBytes(20 * MiB, 14), {copyOf(0, 20 * MiB), insertOf(bytesOf("x"))});
    s.writePatch();
    s.tree.file("out.mpk", "the output's old content");
    std::vector<std::uint64_t> told;
    ApplySettings settings;
    settings.progress = [&](std::uint64_t done, std::uint64_t total) -> Result<> {
        EXPECT_EQ(total, s.targetPackage.size());
        told.push_back(done);
        if (done > 10 * MiB) return fail("cancelled");
        return {};
    };
    expectNothingWritten(s, s.apply(s.out(), settings), "cancelled", s.basePackage, FailureKind::Trouble);
    ASSERT_GE(told.size(), 2u);
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));

    // Not cancelled: it is told the end last.
    told.clear();
    settings.progress = [&](std::uint64_t done, std::uint64_t) -> Result<> {
        told.push_back(done);
        return {};
    };
    ASSERT_TRUE(s.apply(s.out(), settings));
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(told.front(), 0u);
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), s.targetPackage.size());
}

TEST(ApplyToPackage, PutsTheTargetsSignatureBesideItAndRequiresOneUnderTrust) {
    Scene s(randomBytes(1000, 15), {copyOf(0, 500), insertOf(bytesOf("new"))});
    const std::string text = "untrusted comment: signature\nRUQ\ntrusted comment: x\nabc\n";
    s.writePatch(text);
    auto applied = s.apply(s.out());
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_EQ(applied->signaturePath, s.out() + ".minisig");
    EXPECT_EQ(readAll(s.out() + ".minisig"), bytesOf(text));
    EXPECT_TRUE(readAll(s.out()) == s.targetPackage);

    // A trusted key set asks for a signature that verifies: none there is refused.
    s.writePatch();
    std::filesystem::remove(s.tree.root() / "out.mpk.minisig");
    s.tree.file("out.mpk", "the output's old content");
    Trust trust;
    ApplySettings settings;
    settings.trust = &trust;
    expectNothingWritten(s, s.apply(s.out(), settings), "carries no signature of its target", s.basePackage);
}

using test::OtherPub;
using test::signatureOf;
using test::SignerPub;

TEST(ApplyToPackage, HoldsTheRebuiltBytesToTheCarriedSignatureUnderTrust) {
    Scene s(randomBytes(30'000, 16), {copyOf(100, 20'000), insertOf(randomBytes(3000, 17))});
    auto signer = sign::parsePublicKeyFile(SignerPub);
    auto other = sign::parsePublicKeyFile(OtherPub);
    ASSERT_TRUE(signer && other);
    const std::string md5 = hexDigest(s.targetId().md5);
    struct Case {
        const char* what;
        std::string signature;
        std::vector<sign::PublicKey> keys;
        std::optional<std::uint64_t> minRelease;
        const char* words;  // null: applies
    };
    const Case cases[] = {
        {"the target's, by a trusted key", signatureOf(s.targetPackage, "md5:" + md5 + "\trelease:5"), {*signer}, 5, nullptr},
        {"without an md5 field", signatureOf(s.targetPackage, "release:5"), {*other, *signer}, {}, nullptr},
        {"by a key not trusted", signatureOf(s.targetPackage, "md5:" + md5), {*other}, {}, "D91DFC68EA3D8C7B"},
        {"of the base's bytes", signatureOf(s.basePackage, "release:5"), {*signer}, {}, "signature"},
        {"naming another md5", signatureOf(s.targetPackage, "md5:" + hexDigest(s.baseId().md5)), {*signer}, {},
         "its trusted comment names md5"},
        {"an older release", signatureOf(s.targetPackage, "release:5"), {*signer}, 6, "older than the lowest allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.writePatch(c.signature);
        std::filesystem::remove(s.tree.root() / "out.mpk.minisig");
        s.tree.file("out.mpk", "the output's old content");
        Trust trust;
        trust.keys = c.keys;
        trust.minRelease = c.minRelease;
        ApplySettings settings;
        settings.trust = &trust;
        auto r = s.apply(s.out(), settings);
        if (!c.words) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_TRUE(readAll(s.out()) == s.targetPackage);
            EXPECT_EQ(readAll(s.out() + ".minisig"), bytesOf(c.signature));
            ASSERT_TRUE(r->md5);
            EXPECT_EQ(*r->md5, s.targetId().md5);
        } else {
            expectNothingWritten(s, r, c.words, s.basePackage);
        }
    }
}

}  // namespace
}  // namespace mappack::delta
