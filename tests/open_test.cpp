// Reading packages back: the archive checks, the package checks around them,
// and extraction that stays inside its directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "base/paths.h"
#include "extract/extract.h"
#include "reader/entry_index.h"
#include "reader/opened_package.h"
#include "reader/package_reader.h"
#include "zip/reader.h"
#include "pack/archive.h"
#include "zip/writer.h"
#include "platform/crc32.h"
#include "platform/crypto.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

using test::le16;
using test::le32;
using test::randomBytes;
using test::TempTree;
namespace fsys = std::filesystem;

// Sixty-four copies of one digit make the key, so keyOf('7') and keyOf('8') are two different keys
// that come out the same in every run.
SealingKey keyOf(char digit) {
    auto key = sealingKeyFrom(std::string(64, digit), std::nullopt);
    EXPECT_TRUE(key);
    return std::move(*key);
}

// Truncates an existing file, so a shorter package leaves no tail of the one before it, and writes
// in binary mode so that Windows does not turn line feeds into pairs.
void writeFile(const fsys::path& p, ByteView bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian, as zip stores its fields: 0x1234 becomes 34 12. The checked at() makes a wrong
// offset throw instead of writing outside the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
// Low half first, so 0x12345678 becomes 78 56 34 12.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The packager's archive of a small tree: ./, a.txt, sub/, sub/b.bin.
class SmallTree : public ::testing::Test {
protected:
    // Builds the tree under map/ and packs it into archive, which the tests then copy and alter.
    // randomBytes has a fixed second argument, and 3000 bytes make the nested file long enough to
    // damage in its middle.
    void SetUp() override {
        tree.file("map/a.txt", "hello");
        const Bytes b = randomBytes(3000, 1);
        tree.file("map/sub/b.bin", std::string(b.begin(), b.end()));
        tree.dir("map/sub");
        tree.dir("map");
        VectorSink sink;
        ASSERT_TRUE(compressDir(tree.str("map"), sink, {}));
        archive = sink.bytes;
    }

    // The end record is the last 22 bytes as long as the archive has no comment, and the start of
    // the central directory is stored 16 bytes into it.
    std::size_t cdOffset() const { return le32(archive, archive.size() - 22 + 16); }
    // Where the central record of an entry starts.
    std::size_t central(const std::string& name) const {
        // A central record is 46 fixed bytes, then the name (length at 28) and the extra field
        // (length at 30). A record comment would follow those, but the step does not count one, so
        // the walk holds for archives without them. The loop ends at the first position without
        // the central signature, which is the end record when no name matched.
        for (std::size_t at = cdOffset(); le32(archive, at) == 0x02014B50;
             at += 46 + le16(archive, at + 28) + le16(archive, at + 30)) {
            if (std::string(archive.begin() + static_cast<std::ptrdiff_t>(at + 46),
                            archive.begin() + static_cast<std::ptrdiff_t>(at + 46 + le16(archive, at + 28))) == name) {
                return at;
            }
        }
        // The failure is recorded but the caller goes on with offset 0, so later messages of the
        // same test may be mere consequences of this one.
        ADD_FAILURE() << "no entry " << name;
        return 0;
    }
    // The central record holds the offset of the local header 42 bytes in.
    std::size_t local(const std::string& name) const { return le32(archive, central(name) + 42); }
    // The local header has 30 fixed bytes and its own name and extra lengths, at 26 and 28. These
    // are read from the local header and not the central record, because the two extra fields may
    // differ in length.
    std::size_t dataOf(const std::string& name) const {
        const std::size_t at = local(name);
        return at + 30 + le16(archive, at + 26) + le16(archive, at + 28);
    }

    // The package is 16 bytes of signature and nonce, the ciphertext, then a 16-byte tag. The
    // ciphertext is as long as the archive, so archive offset x sits at package offset 16 + x;
    // tests that damage a package count on this.
    Bytes seal(const Bytes& plain, const SealingKey& key) const {
        auto package = encryptZipAESGCM(plain, key);
        EXPECT_TRUE(package);
        return *package;
    }

    // Goes through a real file, p.zip in the temporary root, and runs a single pass with no
    // extraction sink. An error from opening and one from the pass come back the same way, so a
    // table can hold both kinds. The plain text goes to plain when one is given.
    Result<PackageVerdict> check(const Bytes& package, const SealingKey& key, ByteSink* plain = nullptr) {
        writeFile(tree.root() / "p.zip", package);
        auto reader = PackageReader::open(tree.str("p.zip"));
        if (!reader) return std::unexpected(reader.error());
        return reader->pass(key, plain, nullptr);
    }

    // Everything a test makes lies below this one root, so a look at the root also finds what a
    // run leaves beside its target.
    TempTree tree;
    // The plain zip, before sealing. The offset helpers above read this member and not a copy
    // under change, so they stay right even after a test has broken the copy's headers.
    Bytes archive;
    // The nested file's name as the host's packager stores it.
    const std::string nested = hostPaths().windows ? "sub\\b.bin" : "sub/b.bin";
    // The default key for sealing and opening; keyOf('8') serves as the wrong one.
    SealingKey key = keyOf('7');
};

// The positive case: plain text, entry list and digest must all be right for a package nobody
// touched.
TEST_F(SmallTree, ASoundPackageHoldsAndItsArchiveComesBackWhole) {
    const Bytes package = seal(archive, key);
    VectorSink plain;
    auto v = check(package, key, &plain);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(plain.bytes, archive);
    ASSERT_TRUE(v->archive);
    std::vector<std::string> names;
    // Order matters here: a folder comes before what it holds, and index 3 is therefore the nested
    // file of 3000 bytes.
    for (std::size_t i = 0; i < v->archive->entryCount(); ++i) names.push_back(v->archive->entry(i).name);
    EXPECT_EQ(names, (std::vector<std::string>{"./", "a.txt", "sub/", nested}));
    EXPECT_EQ(v->archive->entry(3).size, 3000u);
    // The reported MD5 covers the sealed package as it lies on disk, not the archive inside it.
    auto md5 = crypto::Md5::create();
    ASSERT_TRUE(md5 && md5->update(package));
    EXPECT_EQ(md5->finish().value(), v->md5);
}

// Covers damage to the package around the archive. The expected text differs by how far a package
// gets: the signature is looked at first, then the length, and what passes both fails on the tag.
TEST_F(SmallTree, DamagedPackagesAreRefused) {
    const Bytes good = seal(archive, key);
    // With n bytes in all, the tag is n - 16 to n - 1, and the ciphertext ends just before it.
    const std::size_t n = good.size();
    struct Case {
        const char* what;
        std::function<Bytes(Bytes)> damage;
        const char* refusal;
    };
    // Returns a function that changes the lowest bit of one byte, the smallest damage there is, in
    // its own copy of the package. The offset is captured by value because the returned function
    // outlives the call.
    auto flip = [](std::size_t at) {
        return [at](Bytes b) {
            b.at(at) ^= 0x01;
            return b;
        };
    };
    // Keeps the first bytes of a package. A cut of 32 bytes or more still has room for header and
    // tag, so its last 16 bytes get read as the tag and do not match; below 32 the length alone
    // decides.
    auto cut = [](std::size_t keep) {
        return [keep](Bytes b) {
            b.resize(keep);
            return b;
        };
    };
    // The lengths sit on the borders: 0 fails on the signature, 4 has a signature but nothing
    // else, and 31 is one less than the 16 + 16 bytes of a package with no ciphertext. An offset
    // inside the archive gets 16 added, and n - 16 - 5 is the fifth byte from the end of the
    // ciphertext, inside the 22-byte end record.
    const Case table[] = {
        {"signature", flip(0), "not a package: it does not start with the signature"},
        {"last signature byte", flip(3), "not a package: it does not start with the signature"},
        {"nonce", flip(9), "wrong key or damaged package"},
        {"first ciphertext byte", flip(16), "wrong key or damaged package"},
        {"ciphertext in a file's data", flip(16 + dataOf(nested) + 100), "wrong key or damaged package"},
        {"ciphertext in the end record", flip(n - 16 - 5), "wrong key or damaged package"},
        {"tag", flip(n - 1), "wrong key or damaged package"},
        {"empty file", cut(0), "not a package: it does not start with the signature"},
        {"signature alone", cut(4), "not a package: 4 bytes, fewer than the 32"},
        {"header alone", cut(16), "not a package: 16 bytes"},
        {"one byte short of empty", cut(31), "not a package: 31 bytes"},
        {"tag cut off", cut(n - 16), "wrong key or damaged package"},
        {"last byte cut off", cut(n - 1), "wrong key or damaged package"},
        {"half the ciphertext", cut(n / 2), "wrong key or damaged package"},
        {"a byte appended", [](Bytes b) { b.push_back(0); return b; }, "wrong key or damaged package"},
        {"the plain archive", [&](Bytes) { return archive; }, "not a package: it does not start with the signature"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        auto v = check(c.damage(good), key);
        // Asserted before error() is used, since a result that holds a value has no error to read.
        ASSERT_FALSE(v) << "accepted";
        // A refusal is a verdict on the package, kept apart from a failure to do the work, such as
        // a read error. Damage has to count as the former.
        EXPECT_TRUE(isRefusal(v.error())) << v.error().text;
        EXPECT_NE(v.error().text.find(c.refusal), std::string::npos) << v.error().text;
    }
    // An intact package under another key gives the same text as a damaged one, because a tag that
    // does not match cannot tell the two apart.
    auto wrongKey = check(good, keyOf('8'));
    ASSERT_FALSE(wrongKey);
    EXPECT_TRUE(isRefusal(wrongKey.error()));
    EXPECT_NE(wrongKey.error().text.find("wrong key or damaged package"), std::string::npos);
}

// Archives that lie, sealed again so that the tag holds: only the archive
// checks stand between them and the user.
TEST_F(SmallTree, ArchivesThatLieAreRefusedThoughTheTagHolds) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> lie;
        const char* refusal;
    };
    // Each lie changes one statement of the archive and keeps others in step where a different
    // check would otherwise answer first. Offsets count from the archive's end for the end record
    // (counts at 8 and 10, directory size at 12, directory offset at 16, comment length at 20) and
    // from central(), local() or dataOf() for the rest.
    const Case table[] = {
        {"central CRC-32", [&](Bytes& a) { put32(a, central("a.txt") + 16, 0x12345678); }, "CRC-32 of its bytes"},
        {"a data byte", [&](Bytes& a) { a[dataOf("a.txt")] ^= 0x20; }, "CRC-32 of its bytes"},
        {"central sizes one larger",
         [&](Bytes& a) {
             // Both sizes go from 5 to 6 together; changing one alone would be caught as differing
             // stored sizes, which is a separate case below.
             put32(a, central("a.txt") + 20, 6);
             put32(a, central("a.txt") + 24, 6);
         },
         "\"a.txt\""},
        {"central sizes far beyond the archive",
         [&](Bytes& a) {
             // Close to the 32-bit limit but not 0xFFFFFFFF, which would say that the size is in a
             // zip64 extra field and lead to another check.
             put32(a, central(nested) + 20, 0xFFFFFF00);
             put32(a, central(nested) + 24, 0xFFFFFF00);
         },
         "lies beyond the start of the central directory"},
        {"compressed and uncompressed sizes differ", [&](Bytes& a) { put32(a, central("a.txt") + 20, 4); },
         "stored sizes differ"},
        {"deflated, not stored",
         [&](Bytes& a) {
             // The method is changed in the central record and the local header alike, so the
             // refusal is about the method and not about headers that disagree.
             put16(a, central("a.txt") + 10, 8);
             put16(a, local("a.txt") + 8, 8);
         },
         "method 8, not stored"},
        {"local name", [&](Bytes& a) { a[local("a.txt") + 30] = 'b'; }, "local header does not match"},
        {"local flags", [&](Bytes& a) { put16(a, local("a.txt") + 6, 0); }, "local header does not match"},
        {"local timestamp", [&](Bytes& a) { a[local("a.txt") + 30 + 5 + 5] ^= 1; }, "extra field does not match"},
        {"descriptor CRC-32", [&](Bytes& a) { a[dataOf("a.txt") + 5 + 4] ^= 1; }, "data descriptor does not match"},
        {"descriptor size", [&](Bytes& a) { a[dataOf("a.txt") + 5 + 8] ^= 1; }, "data descriptor does not match"},
        {"central offset", [&](Bytes& a) { put32(a, central("sub/") + 42, 3); }, "places its local header at 3"},
        {"central directory offset",
         [&](Bytes& a) { put32(a, a.size() - 22 + 16, le32(a, a.size() - 22 + 16) + 1); }, "does not end where"},
        {"entry count", [&](Bytes& a) {
             // The end record has the count twice, for this disk and in total, and both are set.
             // 200 records need at least 200 * 46 = 9200 bytes, more than this whole archive has.
             put16(a, a.size() - 22 + 8, 200);
             put16(a, a.size() - 22 + 10, 200);
         }, "200 entries cannot fit"},
        {"entry count one short", [&](Bytes& a) {
             // Three of the four records are declared, so the directory still has a record left
             // when the count is used up.
             put16(a, a.size() - 22 + 8, 3);
             put16(a, a.size() - 22 + 10, 3);
         }, "holds more than its 3 entries"},
        {"end record signature", [&](Bytes& a) { a[a.size() - 22] = 0; }, "no end record"},
        {"comment length", [&](Bytes& a) { put16(a, a.size() - 2, 1); }, "a comment"},
        {"a byte after the end record", [&](Bytes& a) { a.push_back(0); }, "no end record"},
        {"a byte missing before the end record", [&](Bytes& a) { a.erase(a.end() - 23); }, "does not end where"},
        {"central signature", [&](Bytes& a) { a[central("sub/")] = 0; }, "record 3 of 4 is missing or broken"},
        {"extra field length", [&](Bytes& a) { put16(a, central("sub/") + 30, 3); }, "\"sub/\""},
        {"directory with data",
         [&](Bytes& a) {
             // One byte in both sizes, so that they agree and the objection is to a folder having
             // data at all.
             put32(a, central("sub/") + 20, 1);
             put32(a, central("sub/") + 24, 1);
         },
         "is a directory with 1 bytes"},
        {"encrypted flag",
         [&](Bytes& a) {
             // Bit 0 marks encryption and bit 3 the data descriptor. Bit 3 stays set, and both
             // headers get the same value, so encryption is the one thing left to object to.
             put16(a, central("a.txt") + 8, 0x0009);
             put16(a, local("a.txt") + 6, 0x0009);
         },
         "is encrypted"},
        {"nothing but an end record", [&](Bytes& a) { a.erase(a.begin(), a.end() - 22); }, "does not end where"},
        {"too short for an end record", [&](Bytes& a) { a.resize(21); }, "too short for an end record"},
    };
    // The unaltered archive must pass first; otherwise the refusals below could come from
    // something all the cases share.
    ASSERT_TRUE(check(seal(archive, key), key));
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so lies do not pile up.
        Bytes lie = archive;
        c.lie(lie);
        VectorSink plain;
        // Sealing comes after the lie, so the tag is right for the altered bytes.
        auto v = check(seal(lie, key), key, &plain);
        ASSERT_FALSE(v) << "accepted";
        EXPECT_TRUE(isRefusal(v.error())) << v.error().text;
        // rfind at position 0 tests for a prefix. It shows that the archive checks refused the
        // package, and not the signature, length or tag checks around them.
        EXPECT_EQ(v.error().text.rfind("archive: ", 0), 0u) << v.error().text;
        EXPECT_NE(v.error().text.find(c.refusal), std::string::npos) << v.error().text;
    }
}

// Reads of entry i in the given pieces: each either gives the bytes the
// entry holds or fails and leaves zeros. Returns how many failed.
std::size_t readPieces(const OpenedPackage& p, std::size_t i, const Bytes& want,
                       const std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
    std::size_t failed = 0;
    for (const auto& [offset, length] : pieces) {
        SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
        Bytes out(length, 0xEE);
        auto n = p.read(i, offset, out);
        if (n) {
            EXPECT_EQ(*n, length);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin() + static_cast<std::ptrdiff_t>(offset))) << "other bytes";
            continue;
        }
        ++failed;
        EXPECT_TRUE(isRefusal(n.error())) << n.error().text;
        EXPECT_NE(n.error().text.find("changed after it was opened"), std::string::npos) << n.error().text;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) << "bytes left behind";
    }
    return failed;
}

// The package swapped in place, during the open, for the same archive sealed
// again (another nonce, the same size), after each read the open makes in
// turn: the open fails, or every read gives what the open checked or fails;
// never bytes decrypted with a nonce the pass did not authenticate.
TEST_F(SmallTree, AnOpenSwappedUnderItReadsOnlyWhatItChecked) {
    const Bytes first = seal(archive, key), second = seal(archive, key);
    ASSERT_EQ(first.size(), second.size());
    const Bytes want(archive.begin() + static_cast<std::ptrdiff_t>(dataOf(nested)),
                     archive.begin() + static_cast<std::ptrdiff_t>(dataOf(nested) + 3000));
    const std::vector<std::pair<std::size_t, std::size_t>> pieces{{0, 3000}, {1, 100}, {1500, 1499}, {2999, 1}};
    const fsys::path at = tree.root() / "p.zip";
    std::size_t opened = 0;
    for (std::size_t swapAfter = 1; swapAfter <= 8; ++swapAfter) {
        SCOPED_TRACE("swapped after read " + std::to_string(swapAfter));
        writeFile(at, first);
        auto reader = PackageReader::open(at.string());
        ASSERT_TRUE(reader);
        std::size_t reads = 0;
        reader->afterEachRead([&](std::uint64_t, std::size_t) {
            if (++reads == swapAfter) writeFile(at, second);
        });
        auto p = OpenedPackage::open(std::move(*reader), key.bytes(), {.checkBlock = OpenedPackage::DefaultCheckBlock});
        if (!p) continue;
        ++opened;
        const auto i = (*p)->entries().find(nested);
        ASSERT_TRUE(i);
        readPieces(**p, *i, want, pieces);
    }
    // Swapped only once the open is done, or never: it opened, and its reads were judged.
    EXPECT_GE(opened, 1u);
}

// A verified open with a record reads the blocks each read touches whole and
// holds them to it, whatever the block size: pieces within a block, across
// blocks and larger than a reader's scratch all come back; after one byte
// changes, every read that touches its block fails with zeros, and the rest
// still read.
TEST_F(SmallTree, AVerifiedOpenHoldsEachReadToTheBlocksItChecked) {
    const Bytes big = randomBytes(400000, 5);
    tree.file("large/big.bin", std::string(big.begin(), big.end()));
    tree.dir("large");
    VectorSink plain;
    ASSERT_TRUE(compressDir(tree.str("large"), plain, {}));
    const Bytes package = seal(plain.bytes, key);
    const std::size_t dataAt =
        static_cast<std::size_t>(std::search(plain.bytes.begin(), plain.bytes.end(), big.begin(), big.begin() + 64) -
                                 plain.bytes.begin()) + SealedHeaderSize;
    const fsys::path at = tree.root() / "p.zip";
    const std::pair<std::size_t, std::size_t> shapes[] = {
        {4096, 8}, {OpenedPackage::DefaultCheckBlock, OpenedPackage::DefaultCheckTag}, {8192, 16}, {65536, 12}};
    for (const auto& [block, tagSize] : shapes) {
        SCOPED_TRACE("blocks of " + std::to_string(block) + ", tags of " + std::to_string(tagSize));
        writeFile(at, package);
        auto p = OpenedPackage::open(at.string(), key.bytes(), {.checkBlock = block, .checkTag = tagSize});
        ASSERT_TRUE(p) << p.error().text;
        EXPECT_EQ((*p)->recordMemory(), (package.size() + block - 1) / block * tagSize);
        const auto i = (*p)->entries().find("big.bin");
        ASSERT_TRUE(i);
        // Where in big.bin block k of the file starts.
        auto blockStart = [&](std::size_t k) { return k * block - dataAt; };
        const std::size_t k = 150000 / block + 1;  // the block to change, well inside big.bin
        const std::vector<std::pair<std::size_t, std::size_t>> before{
            {0, 10}, {blockStart(2) - 5, 10}, {blockStart(2), block}, {0, blockStart(k)}, {blockStart(k) - 1, 1}};
        const std::vector<std::pair<std::size_t, std::size_t>> touching{
            {blockStart(k), 1},            {blockStart(k) + block - 1, 1}, {blockStart(k) - 3, 6},
            {blockStart(k) + 100, 200},    {0, big.size()},               {blockStart(k) - 150000, 150001},
            {blockStart(k) + block - 1, 90000}, {blockStart(k) - 70000, 140000}};
        const std::vector<std::pair<std::size_t, std::size_t>> after{{blockStart(k + 1), 10}, {blockStart(k + 1), 90000}};
        EXPECT_EQ(readPieces(**p, *i, big, before), 0u);
        EXPECT_EQ(readPieces(**p, *i, big, touching), 0u);
        EXPECT_EQ(readPieces(**p, *i, big, after), 0u);
        {
            const std::size_t changed = k * block + block / 2;
            std::fstream f(at, std::ios::binary | std::ios::in | std::ios::out);
            if (hostPaths().windows) {
                // Nobody may write the package while it is open there.
                EXPECT_FALSE(f.is_open()) << "opened for writing while the package is open";
                continue;
            }
            f.seekp(static_cast<std::streamoff>(changed));
            f.put(static_cast<char>(package[changed] ^ 0x01));
        }
        EXPECT_EQ(readPieces(**p, *i, big, before), 0u);
        EXPECT_EQ(readPieces(**p, *i, big, touching), touching.size());
        EXPECT_EQ(readPieces(**p, *i, big, after), 0u);
        auto md5 = (*p)->md5();
        ASSERT_FALSE(md5) << "a digest of bytes the open did not check";
        EXPECT_TRUE(isRefusal(md5.error())) << md5.error().text;
    }
}

// The packager writes zip64 extra fields only past 4 GiB; a small entry whose
// sizes are in one, as APPNOTE allows, reads the same.
TEST_F(SmallTree, SizesInAZip64ExtraFieldAreRead) {
    // The same two marked sizes, once with the extra field they point to and once without it; the
    // second must be refused, not read as a file of 4 GiB.
    for (bool withBlock : {true, false}) {
        SCOPED_TRACE(withBlock);
        Bytes a = archive;
        const std::size_t at = central("a.txt");
        // All ones in a 32-bit size means that the real value is in the zip64 extra field.
        put32(a, at + 20, 0xFFFFFFFF);
        put32(a, at + 24, 0xFFFFFFFF);
        if (withBlock) {
            // Header ID 1 and a data length of 16, both little-endian, then two 8-byte values. The
            // loop puts a 5 at i = 0 and i = 8 and zeros elsewhere, so both sizes read 5, and the
            // block is 20 bytes long.
            Bytes block{0x01, 0x00, 16, 0};
            for (int i = 0; i < 16; ++i) block.push_back(i % 8 == 0 ? 5 : 0);
            // The end of the record's present extra field. Appending there leaves the fields
            // already in it where they were.
            const std::size_t extraEnd = at + 46 + le16(a, at + 28) + le16(a, at + 30);
            a.insert(a.begin() + static_cast<std::ptrdiff_t>(extraEnd), block.begin(), block.end());
            // Two lengths have to grow by 20 with the insertion: the record's extra length here
            // and the directory size in the end record below. The directory's offset stays,
            // because nothing before its start has moved.
            put16(a, at + 30, static_cast<std::uint16_t>(le16(a, at + 30) + block.size()));
            // a.size() is read after the insertion, so the end record is found at its new place.
            put32(a, a.size() - 22 + 12, le32(a, a.size() - 22 + 12) + static_cast<std::uint32_t>(block.size()));
        }
        auto v = check(seal(a, key), key);
        if (withBlock) {
            ASSERT_TRUE(v) << v.error().text;
            EXPECT_EQ(v->archive->entry(1).size, 5u);
        } else {
            ASSERT_FALSE(v);
            EXPECT_TRUE(isRefusal(v.error()));
            EXPECT_NE(v.error().text.find("zip64 extra field is missing"), std::string::npos) << v.error().text;
        }
    }
}

TEST(ArchiveReader, ManyEntriesTakeZip64EndRecords) {
    VectorSink sink;
    zip::Writer writer(sink);
    constexpr std::size_t Count = 0x10000 + 5;
    for (std::size_t i = 0; i < Count; ++i) {
        zip::EntryHeader h;
        h.name = std::to_string(i);  // appended to, not concatenated: GCC 12 warns falsely on the latter
        h.name.insert(0, 1, 'd');
        h.name += '/';
        h.isDir = true;
        ASSERT_TRUE(writer.createEntry(h));
    }
    ASSERT_TRUE(writer.finish());
    const Bytes& a = sink.bytes;
    ASSERT_EQ(le16(a, a.size() - 22 + 10), 0xFFFF);  // the count is in the zip64 record alone
    auto reader = zip::ArchiveReader::open(a.size(), [&](std::uint64_t at, std::span<std::uint8_t> out) -> Result<> {
        std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
        return {};
    });
    ASSERT_TRUE(reader);
    ASSERT_FALSE(reader->refused());
    EXPECT_EQ(reader->entryCount(), Count);
    // In uneven pieces, so that records straddle them.
    for (std::size_t at = 0; at < a.size(); at += 7777) {
        ASSERT_TRUE(reader->feed(ByteView(a).subspan(at, std::min<std::size_t>(7777, a.size() - at))));
    }
    auto finished = reader->finish();
    EXPECT_TRUE(finished) << finished.error().text;
    // Appended, not "d" + ...: g++ 12 warns about such a concatenation here (-Wrestrict, a false alarm).
    std::string last = "d";
    last += std::to_string(Count - 1);
    last += '/';
    EXPECT_EQ(reader->entry(Count - 1).name, last);
}

// Records enough to fill many of the reader's chunks: the index taken over
// record by record, freeing them, is the one built beside them.
TEST(EntryIndex, TakenFromTheRecordsItIsTheIndexBuiltBesideThem) {
    VectorSink sink;
    zip::Writer writer(sink);
    constexpr std::size_t Count = 20000;
    for (std::size_t i = 0; i < Count; ++i) {
        zip::EntryHeader h;
        h.name = std::to_string(i);
        h.name.insert(0, i % 3 == 0 ? "tiles/zoom-12/column-" : "t/");
        h.name += '/';
        h.isDir = true;
        h.mtime = static_cast<std::uint32_t>(1700000000 + 37 * i);
        h.dosTime = static_cast<std::uint16_t>(i);
        h.dosDate = static_cast<std::uint16_t>(0x5800 + i % 300);
        ASSERT_TRUE(writer.createEntry(h));
    }
    ASSERT_TRUE(writer.finish());
    const Bytes& a = sink.bytes;
    auto reader = zip::ArchiveReader::open(a.size(), [&](std::uint64_t at, std::span<std::uint8_t> out) -> Result<> {
        std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
        return {};
    });
    ASSERT_TRUE(reader);
    ASSERT_FALSE(reader->refused());
    ASSERT_TRUE(reader->feed(a));
    ASSERT_TRUE(reader->finish());
    ASSERT_GT(a.size() - reader->centralOffset(), std::size_t{1} << 20);  // past several chunks of records
    const EntryIndex beside = EntryIndex::from(*reader);
    const EntryIndex taken = EntryIndex::takeFrom(*reader);
    ASSERT_EQ(taken.size(), Count);
    ASSERT_EQ(beside.size(), Count);
    for (std::size_t i = 0; i < Count; ++i) {
        SCOPED_TRACE(beside.nameView(i));
        ASSERT_EQ(taken.nameView(i), beside.nameView(i));
        const IndexedEntry &x = taken[i], &y = beside[i];
        EXPECT_EQ(x.header, y.header);
        EXPECT_EQ(x.mtime, y.mtime);
        EXPECT_EQ(x.dosTime, y.dosTime);
        EXPECT_EQ(x.dosDate, y.dosDate);
        EXPECT_EQ(x.perm, y.perm);
        EXPECT_EQ(x.isDir, y.isDir);
        EXPECT_EQ(x.extendedTime, y.extendedTime);
        // Found by its name, with either slash.
        EXPECT_EQ(taken.find(beside.nameView(i)), std::optional<std::size_t>(i));
        std::string other(beside.nameView(i));
        std::replace(other.begin(), other.end(), '/', '\\');
        EXPECT_EQ(taken.find(other), std::optional<std::size_t>(i));
    }
    EXPECT_EQ(taken.find("t/20000/"), std::nullopt);
    EXPECT_EQ(taken.find("t/1"), std::nullopt);  // a directory is named with its slash
}

TEST(EntryTimes, TheMsDosFieldsTellWhichTimeTheLow32BitsStandFor) {
    using zip::Entry;
    // Unix seconds, from 1601 (the earliest a Windows file time holds) to 2500.
    const std::int64_t times[] = {
        -11644473600,  // 1601-01-01
        -5364662400,   // 1800-01-01
        -4294967297,   // one second before -2^32
        -2208988800,   // 1900-01-01
        -(1LL << 31),  // 1901-12-13T20:45:52
        -1,            // 1969-12-31T23:59:59, odd: its MS-DOS time is a second earlier
        0,
        315532800,     // 1980-01-01
        1614834368,    // 2021-03-04T05:06:08
        1LL << 31,     // 2038-01-19T03:14:08
        4102444800,    // 2100-01-01
        4294967295,    // 2106-02-07T06:28:15
        1LL << 32,     // 2106-02-07T06:28:16, whose low bits are 0
        4354819200,    // 2108-01-01, where the MS-DOS year wraps to 1980's
        16725225600,   // 2500-01-01
    };
    for (const std::int64_t t : times) {
        SCOPED_TRACE(t);
        const auto dos = zip::dosTimeOf(t);
        Entry e;
        e.dosTime = dos.time;
        e.dosDate = dos.date;
        e.mtime = static_cast<std::uint32_t>(t);
        EXPECT_EQ(zip::entryWriteTime(e), t);
        EXPECT_EQ(zip::extendedWriteTime(static_cast<std::uint32_t>(t), dos.time, dos.date), t);
    }
    // MS-DOS fields that none of the times sharing the bits has (another
    // writer's local time, fields left zero): the bits read as unsigned.
    const auto dos = zip::dosTimeOf(-1);
    EXPECT_EQ(zip::extendedWriteTime(0xFFFFFFFF, static_cast<std::uint16_t>(dos.time + (1 << 11)), dos.date),
              4294967295);
    EXPECT_EQ(zip::extendedWriteTime(0xFFFFFFFF, 0, 0), 4294967295);
    EXPECT_EQ(zip::extendedWriteTime(0, 0, 0), 0);
    // Without the extended timestamp, the MS-DOS time as UTC.
    Entry old;
    old.dosTime = zip::dosTimeOf(1614834368).time;
    old.dosDate = zip::dosTimeOf(1614834368).date;
    EXPECT_EQ(zip::entryWriteTime(old), 1614834368);
}

TEST(ExtractionPath, UnsafeNamesAreRefusedAndSafeOnesSplit) {
    using Parts = std::vector<std::string>;
    // One name is judged under both path styles, as a package may be opened on another system than
    // it was packed on. An empty list of parts is a success and stands for the extraction folder
    // itself, unlike nullopt.
    struct Case {
        std::string name;
        bool isDir;
        std::optional<Parts> posix;    // nullopt: refused
        std::optional<Parts> windows;
    };
    // Both slashes separate parts under either style. Leading or doubled separators, "." and ".."
    // as whole parts, and a NUL are refused, while "..a" is an ordinary name. The bare "./"
    // passes, but "./a" does not. "b:stream" is refused under Windows rules, where a colon after a
    // file name selects another stream of the file.
    const Case table[] = {
        {"./", true, Parts{}, Parts{}},
        {"a.txt", false, Parts{"a.txt"}, Parts{"a.txt"}},
        {"sub/inner/", true, Parts{"sub", "inner"}, Parts{"sub", "inner"}},
        {"sub\\a.txt", false, Parts{"sub", "a.txt"}, Parts{"sub", "a.txt"}},
        {"sub\\inner/", true, Parts{"sub", "inner"}, Parts{"sub", "inner"}},
        {"..a/b..", false, Parts{"..a", "b.."}, Parts{"..a", "b.."}},
        {"x:y", false, std::nullopt, std::nullopt},  // a drive on Windows, so refused everywhere
        {"a/b:stream", false, Parts{"a", "b:stream"}, std::nullopt},
        {".", false, std::nullopt, std::nullopt},
        {"", false, std::nullopt, std::nullopt},
        {"/etc/passwd", false, std::nullopt, std::nullopt},
        {"\\Windows\\win.ini", false, std::nullopt, std::nullopt},
        {"\\\\server\\share\\x", false, std::nullopt, std::nullopt},
        {"C:x", false, std::nullopt, std::nullopt},
        {"c:/x", false, std::nullopt, std::nullopt},
        {"..", true, std::nullopt, std::nullopt},
        {"../x", false, std::nullopt, std::nullopt},
        {"a/../../x", false, std::nullopt, std::nullopt},
        {"a\\..\\..\\x", false, std::nullopt, std::nullopt},
        {"sub/..", true, std::nullopt, std::nullopt},
        {"a//b", false, std::nullopt, std::nullopt},
        {"./a", false, std::nullopt, std::nullopt},
        {"a/./b", false, std::nullopt, std::nullopt},
        {"a/", false, std::nullopt, std::nullopt},
        {"a//", true, std::nullopt, std::nullopt},
        {std::string("a\0b", 3), false, std::nullopt, std::nullopt},
    };
    for (const Case& c : table) {
        // The names hold a NUL and other awkward characters, so they are made printable before
        // they go into the trace.
        SCOPED_TRACE(zip::printableName(c.name));
        for (const auto& [style, want] : {std::pair{posixPaths, c.posix}, std::pair{windowsPaths, c.windows}}) {
            auto got = extractionPath(c.name, c.isDir, style);
            if (want) {
                ASSERT_TRUE(got) << got.error().text;
                EXPECT_EQ(*got, *want);
            } else {
                ASSERT_FALSE(got) << "accepted";
                EXPECT_TRUE(isRefusal(got.error()));
                EXPECT_NE(got.error().text.find("cannot be extracted safely"), std::string::npos);
            }
        }
    }
}

// Extraction the way mappack-open -x runs it: a pass that checks, a pass that writes.
class Extraction : public SmallTree {
protected:
    // At most one of the two is set: refusal when the package or what is in its way is turned
    // down, failure when the work could not be done. Both empty means that the extraction was
    // completed.
    struct Outcome {
        std::optional<std::string> refusal;
        std::optional<std::string> failure;
    };

    static Outcome outcomeOf(const Failure& f) {
        if (isRefusal(f)) return {f.text, std::nullopt};
        return {std::nullopt, f.text};
    }

    Outcome extract(const Bytes& package, const std::string& dir, const std::function<void()>& betweenPasses = {},
                    ExtractMode mode = ExtractMode::Merge, const std::function<void()>& beforeCommit = {}) {
        writeFile(tree.root() / "p.zip", package);
        auto reader = PackageReader::open(tree.str("p.zip"));
        if (!reader) return {std::nullopt, reader.error().text};
        auto x = ::mappack::Extraction::prepare(dir, mode);
        // As mappack-open runs them: pass 1 checks and keeps a tag of each
        // block, pass 2 hands on only the blocks that still match.
        auto first = reader->pass(key, nullptr, &x->checker(), hostPaths(), false, PackageReader::BlockSize);
        if (!first) return outcomeOf(first.error());
        if (betweenPasses) betweenPasses();
        auto sink = x->stage();
        if (!sink) return outcomeOf(sink.error());
        auto second = reader->release(key, *first, **sink);
        if (!second) {
            x->discard();
            return outcomeOf(second.error());
        }
        if (beforeCommit) beforeCommit();
        if (auto r = x->commit(); !r) return outcomeOf(r.error());
        return {};
    }
};

TEST_F(Extraction, TheTreeComesBackWithItsBytesModesAndTimes) {
#ifndef _WIN32
    // Modes come back less the umask: these are compared under the usual one.
    ::umask(022);
#endif
    fsys::permissions(tree.root() / "map/a.txt", fsys::perms(0640));
    fsys::permissions(tree.root() / "map/sub", fsys::perms(0750));
    test::setWriteTime(tree.root() / "map/sub", TempTree::FixedTime + 3600);
    VectorSink sink;
    ASSERT_TRUE(compressDir(tree.str("map"), sink, {}));
    auto out = extract(seal(sink.bytes, key), tree.str("out"));
    ASSERT_FALSE(out.failure) << *out.failure;
    ASSERT_FALSE(out.refusal) << *out.refusal;
    EXPECT_EQ(test::readAll(tree.root() / "out/a.txt"), test::readAll(tree.root() / "map/a.txt"));
    EXPECT_EQ(test::readAll(tree.root() / "out/sub/b.bin"), test::readAll(tree.root() / "map/sub/b.bin"));
    if (!hostPaths().windows) {
        EXPECT_EQ(fsys::status(tree.root() / "out/a.txt").permissions(), fsys::perms(0640));
        EXPECT_EQ(fsys::status(tree.root() / "out/sub").permissions(), fsys::perms(0750));
    }
    for (const char* rel : {"a.txt", "sub", "sub/b.bin"}) {
        SCOPED_TRACE(rel);
        auto info = fs::statNoFollow(tree.str(std::string("out/") + rel));
        ASSERT_TRUE(info);
        auto orig = fs::statNoFollow(tree.str(std::string("map/") + rel));
        EXPECT_EQ(info->mtime, orig->mtime);
    }
}

// A second hard link shows how a file was replaced. Writing into the old file would change what
// both names show; putting a new file at the name leaves the other link with the old bytes.
TEST_F(Extraction, AnExistingFileIsReplacedNotWrittenThrough) {
    tree.file("out/a.txt", "old");
    std::error_code ec;
    fsys::create_hard_link(tree.root() / "out/a.txt", tree.root() / "elsewhere", ec);
    // Not every file system has hard links, and without one the test would prove nothing.
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    auto out = extract(seal(archive, key), tree.str("out"));
    ASSERT_FALSE(out.failure) << *out.failure;
    ASSERT_FALSE(out.refusal) << *out.refusal;
    EXPECT_EQ(test::readAll(tree.root() / "out/a.txt"), Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(test::readAll(tree.root() / "elsewhere"), Bytes({'o', 'l', 'd'}));
}

// A link in the target folder could lead writes out of it. The cases are a link in place of a
// folder, one at a file's name, and one whose target does not exist, where opening the name for
// writing would create the target outside.
TEST_F(Extraction, LinksPlantedInTheDirectoryAreNeverFollowed) {
    struct Case {
        const char* what;
        const char* link;    // below out/
        const char* target;  // relative to the link
        bool dir;
    };
    const Case table[] = {
        {"a directory that is a link outside", "sub", "../outside", true},
        {"a file name that is a link outside", "a.txt", "../outside/target", false},
        {"a dangling link at a file name", "a.txt", "../outside/nothing-yet", false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the counts below see this case's files alone.
        fsys::remove_all(tree.root() / "out");
        fsys::remove_all(tree.root() / "outside");
        tree.file("outside/target", "keep");
        fsys::create_directories(tree.root() / "out");
        std::error_code ec;
        // Windows tells folder links from file links, so the kind has to be chosen when the link
        // is made.
        if (c.dir) {
            fsys::create_directory_symlink(c.target, tree.root() / "out" / c.link, ec);
        } else {
            fsys::create_symlink(c.target, tree.root() / "out" / c.link, ec);
        }
        if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
        auto out = extract(seal(archive, key), tree.str("out"));
        ASSERT_FALSE(out.failure) << *out.failure;
        ASSERT_TRUE(out.refusal) << "extracted through the link";
        // The message has to name the link, so that the user can find what is in the way.
        EXPECT_NE(out.refusal->find(c.link), std::string::npos) << *out.refusal;
        std::vector<std::string> outside;
        for (const auto& e : fsys::directory_iterator(tree.root() / "outside")) outside.push_back(e.path().filename().string());
        // Exactly one name, so b.bin written through the folder link or nothing-yet through the
        // dangling one would show.
        EXPECT_EQ(outside, std::vector<std::string>{"target"});
        EXPECT_EQ(test::readAll(tree.root() / "outside/target"), Bytes({'k', 'e', 'e', 'p'}));
        // The link itself is left as it was, and nothing this run made stays.
        EXPECT_TRUE(fsys::is_symlink(fsys::symlink_status(tree.root() / "out" / c.link)));
        std::size_t left = 0;
        for (auto it = fsys::directory_iterator(tree.root() / "out"); it != fsys::directory_iterator(); ++it) ++left;
        // The planted link is the single entry left in out, so no staging folder remains either.
        EXPECT_EQ(left, 1u);
    }
}

// The replacement is as long as the name, so no offset or length moves. Both headers get it, since
// a mismatch between them would be refused first for another reason.
TEST_F(Extraction, AnUnsafeNameIsRefusedBeforeAnythingIsWritten) {
    Bytes lie = archive;
    // "a.txt" becomes "../xt" in both headers, sealed so that the tag holds.
    for (std::size_t at : {local("a.txt") + 30, central("a.txt") + 46}) std::copy_n("../xt", 5, lie.begin() + static_cast<std::ptrdiff_t>(at));
    auto out = extract(seal(lie, key), tree.str("out"));
    ASSERT_TRUE(out.refusal);
    EXPECT_NE(out.refusal->find("climbs out"), std::string::npos) << *out.refusal;
    // Not even the target folder has been made, because the first pass ends the run.
    EXPECT_FALSE(fsys::exists(tree.root() / "out"));
    // This is where ../xt would land when taken from out.
    EXPECT_FALSE(fsys::exists(tree.root() / "xt"));
}

// Whatever takes the package's place between the passes, in place or not,
// of any size: pass 2 is held to what pass 1 checked, so another package
// sealed with the same key is refused like a damaged one, and nothing stays.
TEST_F(Extraction, APackageChangedBetweenThePassesLeavesNothing) {
    const Bytes package = seal(archive, key);
    Bytes other = archive;
    other[dataOf("a.txt")] = 'j';  // "jello", under the same key and of the same size
    const Bytes otherPackage = seal(other, key);
    ASSERT_EQ(otherPackage.size(), package.size());
    const fsys::path at = tree.root() / "p.zip";
    auto flip = [&](std::size_t offset) {
        std::fstream f(at, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(static_cast<char>(package[offset] ^ 0x40));
    };
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"one byte of the last entry's data", [&] { flip(16 + dataOf(nested) + 10); }},
        {"one byte of the nonce", [&] { flip(9); }},
        {"another package with the same key and size, in place", [&] { writeFile(at, otherPackage); }},
        {"the same package sealed again, in place", [&] { writeFile(at, seal(archive, key)); }},
        {"one byte more", [&] {
             Bytes longer = package;
             longer.push_back(0);
             writeFile(at, longer);
         }},
        {"one byte less", [&] { writeFile(at, ByteView(package).first(package.size() - 1)); }},
        {"another package renamed over it", [&] {
             // Windows may refuse the rename while the package is open, which is as good.
             writeFile(tree.root() / "q.zip", otherPackage);
             std::error_code ec;
             fsys::rename(tree.root() / "q.zip", at, ec);
             EXPECT_TRUE(!ec || hostPaths().windows) << ec.message();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fsys::remove_all(tree.root() / "out");
        auto out = extract(package, tree.str("out"), c.change);
        if (std::string(c.what).starts_with("another package renamed")) {
            // The reader holds the file it checked: the other one is not read at all.
            ASSERT_FALSE(out.failure) << *out.failure;
            ASSERT_FALSE(out.refusal) << *out.refusal;
            EXPECT_EQ(test::readAll(tree.root() / "out/a.txt"), Bytes({'h', 'e', 'l', 'l', 'o'}));
            continue;
        }
        ASSERT_FALSE(out.failure) << *out.failure;
        ASSERT_TRUE(out.refusal);
        EXPECT_NE(out.refusal->find("the package changed after it was checked"), std::string::npos) << *out.refusal;
        EXPECT_FALSE(fsys::exists(tree.root() / "out"));
    }
}

// What takes the entries as they pass, all of it.
struct CollectingSink : zip::EntrySink {
    Result<> begin(const zip::Entry& e) override {
        names.push_back(e.name);
        taken.emplace_back();
        return {};
    }
    Result<> data(ByteView bytes) override {
        taken.back().insert(taken.back().end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<> end(const zip::Entry&) override {
        ++ended;
        return {};
    }
    std::vector<std::string> names;
    std::vector<Bytes> taken;
    std::size_t ended = 0;
};

// A package of several blocks changed between the passes: pass 2 hands on
// what lies before the change, byte for byte what pass 1 checked, and
// nothing from the changed block on.
TEST_F(Extraction, TheSecondPassHandsOnOnlyWhatTheFirstChecked) {
    const Bytes big = randomBytes(3 * PackageReader::BlockSize + 5000, 9);
    tree.file("large/a.bin", std::string(big.begin(), big.end()));
    tree.file("large/z.txt", "last");
    tree.dir("large");
    VectorSink plain;
    ASSERT_TRUE(compressDir(tree.str("large"), plain, {}));
    const Bytes package = seal(plain.bytes, key);
    const fsys::path at = tree.root() / "p.zip";
    struct Case {
        const char* what;
        std::size_t changedAt;  // where the file first differs
        std::size_t before;     // of a.bin's bytes, at least this many come through
    };
    const std::size_t inBlock2 = 2 * PackageReader::BlockSize + 777;
    const Case cases[] = {
        {"a byte in the third block", inBlock2, 2 * PackageReader::BlockSize - 200},
        // The central records are read again first, from the last block.
        {"a byte of the tag", package.size() - 3, 0},
        {"the nonce", 5, 0},
    };
    // With the MD5 asked for, the blocks are tagged beside the hasher; without, ahead of the pass.
    for (const bool digest : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (digest ? ", with the MD5" : ""));
        writeFile(at, package);
        auto reader = PackageReader::open(at.string());
        ASSERT_TRUE(reader);
        auto first = reader->pass(key, nullptr, nullptr, hostPaths(), digest, PackageReader::BlockSize);
        ASSERT_TRUE(first) << first.error().text;
        {
            std::fstream f(at, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(static_cast<std::streamoff>(c.changedAt));
            f.put(static_cast<char>(package[c.changedAt] ^ 0x01));
        }
        CollectingSink sink;
        auto second = reader->release(key, *first, sink);
        ASSERT_FALSE(second);
        EXPECT_TRUE(isRefusal(second.error()));
        EXPECT_NE(second.error().text.find("changed after it was checked (at byte " +
                                           std::to_string(c.changedAt / PackageReader::BlockSize * PackageReader::BlockSize)),
                  std::string::npos)
            << second.error().text;
        if (c.before == 0) {
            EXPECT_TRUE(sink.names.empty());
            continue;
        }
        // The root's entry, then a.bin, which the change cuts short.
        ASSERT_EQ(sink.names, (std::vector<std::string>{"./", "a.bin"}));
        EXPECT_EQ(sink.ended, 1u) << "a.bin may not be finished";
        ASSERT_GE(sink.taken[1].size(), c.before);
        ASSERT_LT(sink.taken[1].size(), big.size());
        EXPECT_TRUE(std::equal(sink.taken[1].begin(), sink.taken[1].end(), big.begin())) << "bytes pass 1 did not check";
    }
    // Unchanged, pass 2 gives every entry whole.
    writeFile(at, package);
    auto reader = PackageReader::open(at.string());
    ASSERT_TRUE(reader);
    auto first = reader->pass(key, nullptr, nullptr, hostPaths(), false, PackageReader::BlockSize);
    ASSERT_TRUE(first);
    CollectingSink sink;
    ASSERT_TRUE(reader->release(key, *first, sink));
    EXPECT_EQ(sink.ended, 3u);
    ASSERT_EQ(sink.taken.size(), 3u);
    EXPECT_EQ(sink.taken[1], big);
}

// A package cut short during its pass: the read that meets the end fails
// the pass, named after the thread it happened on: the recorder where the
// file is read ahead of the pass, none where the pass reads it itself.
TEST_F(Extraction, AReadThatFailsDuringThePassIsNamedAfterItsThread) {
    const Bytes big = randomBytes(3 * PackageReader::BlockSize + 5000, 4);
    tree.file("large/a.bin", std::string(big.begin(), big.end()));
    tree.dir("large");
    VectorSink plain;
    ASSERT_TRUE(compressDir(tree.str("large"), plain, {}));
    const Bytes package = seal(plain.bytes, key);
    const fsys::path at = tree.root() / "p.zip";
    for (const auto& [digest, thread] : {std::pair{false, "recorder"}, std::pair{true, ""}}) {
        SCOPED_TRACE(digest ? "with the MD5" : "without");
        writeFile(at, package);
        auto reader = PackageReader::open(at.string());
        ASSERT_TRUE(reader);
        reader->afterEachRead([&](std::uint64_t offset, std::size_t) {
            // After the pass's second block: the central records, read first, are whole.
            if (offset == PackageReader::BlockSize) fsys::resize_file(at, 2 * PackageReader::BlockSize);
        });
        auto first = reader->pass(key, nullptr, nullptr, hostPaths(), digest, PackageReader::BlockSize);
        ASSERT_FALSE(first);
        EXPECT_NE(first.error().text.find("the file ended early"), std::string::npos) << first.error().text;
        EXPECT_EQ(first.error().thread, thread) << first.error().text;
    }
}

// Everything below root, by relative path: "dir", "link TARGET" or a file's bytes.
std::map<std::string, std::string> snapshot(const fsys::path& root) {
    // Two snapshots compare equal when the same paths hold the same kinds and bytes. Modes and
    // times are not in them, so tests that care about those look separately.
    std::map<std::string, std::string> found;
    std::error_code ec;
    // The status is taken without following links, so a root that is a link or is missing gives an
    // empty map and no exception.
    if (!fsys::is_directory(fsys::symlink_status(root, ec))) return found;
    for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
        const auto st = it->symlink_status();
        const std::string rel = fsys::relative(it->path(), root).generic_string();
        // Asked before the other kinds, so a link is recorded by its target and its contents are
        // never read.
        if (fsys::is_symlink(st)) {
            found[rel] = "link " + fsys::read_symlink(it->path()).generic_string();
        } else if (fsys::is_directory(st)) {
            found[rel] = "dir";
        } else if (!fsys::is_regular_file(st)) {
            // Not opened, since reading a named pipe would wait for a writer.
            found[rel] = "special";
        } else {
            const Bytes b = test::readAll(it->path());
            found[rel] = std::string(b.begin(), b.end());
        }
    }
    return found;
}

// Names a run stages under, anywhere below root.
std::vector<std::string> stagingLeft(const fsys::path& root) {
    // The marker may be anywhere in a name: a staging folder inside the target starts with it, and
    // one beside the target has the target's name in front, as in .out.mappack-open-0123456789ab.
    std::vector<std::string> left;
    for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().find(".mappack-open-") != std::string::npos) {
            left.push_back(fsys::relative(it->path(), root).generic_string());
        }
    }
    // Directory order is not defined, and the callers compare whole lists.
    std::sort(left.begin(), left.end());
    return left;
}

// An older extraction with the user's own files beside it: out/ holds a.txt
// and sub/b.bin, which the package also holds, and user.txt and
// sub/notes.txt, which it does not.
class Installed : public Extraction {
protected:
    // The base builds map and the archive first. The old contents differ from the packed ones, so
    // a file that was not replaced can be told from one that was.
    void SetUp() override {
        Extraction::SetUp();
        tree.file("out/a.txt", "old a");
        tree.file("out/sub/b.bin", "old b");
        tree.file("out/user.txt", "mine");
        tree.file("out/sub/notes.txt", "my notes");
    }
    // Flips bits of the ciphertext of the package file on disk, at the archive's offset at.
    void flipOnDisk(std::size_t at, ByteView bits) {
        // Rewrites the same file that the open reader has. Being an exclusive or, it changes
        // exactly the given bits and leaves the length as it was.
        Bytes p = test::readAll(tree.root() / "p.zip");
        for (std::size_t i = 0; i < bits.size(); ++i) p.at(16 + at + i) ^= bits[i];
        writeFile(tree.root() / "p.zip", p);
    }
};

// Merging works name by name: the package's two files are replaced with its bytes, and files it
// does not name stay, even inside a folder it does name.
TEST_F(Installed, MergingKeepsTheUsersFilesAndReplacesThePackagesWhole) {
    auto out = extract(seal(archive, key), tree.str("out"));
    ASSERT_FALSE(out.failure) << *out.failure;
    ASSERT_FALSE(out.refusal) << *out.refusal;
    auto got = snapshot(tree.root() / "out");
    const Bytes b = test::readAll(tree.root() / "map/sub/b.bin");
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a.txt", "hello"},
                                                       {"sub", "dir"},
                                                       {"sub/b.bin", std::string(b.begin(), b.end())},
                                                       {"sub/notes.txt", "my notes"},
                                                       {"user.txt", "mine"}}));
    // Searched from the root and not from out, so leftovers beside the folder count too.
    EXPECT_EQ(stagingLeft(tree.root()), std::vector<std::string>{});
}

// Each obstacle is of a kind that cannot simply be replaced by the packed entry. The run has to
// find it before the first change, so the snapshots before and after must be equal.
TEST_F(Installed, WhatIsInTheWayIsFoundBeforeAnythingChanges) {
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* named;
        const char* refusal;
    };
    const Case table[] = {
        {"a file where the package has a folder",
         [&] {
             fsys::remove_all(tree.root() / "out/sub");
             tree.file("out/sub", "a file");
         },
         "sub", "a regular file is in the way"},
        {"a folder where the package has a file",
         [&] {
             fsys::remove(tree.root() / "out/a.txt");
             // Creating a file below a.txt makes a.txt a folder, and one with contents that must
             // survive.
             tree.file("out/a.txt/inside", "kept");
         },
         "a.txt", "a directory is in the way"},
#ifndef _WIN32
        {"a named pipe where the package has a file",
         [&] {
             fsys::remove(tree.root() / "out/a.txt");
             ASSERT_EQ(::mkfifo(tree.str("out/a.txt").c_str(), 0600), 0);
         },
         "a.txt", "a named pipe is in the way"},
#endif
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        // The end of the loop removes out, so the older extraction is built anew before the next
        // obstacle is planted in it.
        SetUp();
        c.plant();
        const auto before = snapshot(tree.root() / "out");
        auto out = extract(seal(archive, key), tree.str("out"));
        ASSERT_FALSE(out.failure) << *out.failure;
        ASSERT_TRUE(out.refusal) << "extracted";
        EXPECT_NE(out.refusal->find(c.named), std::string::npos) << *out.refusal;
        EXPECT_NE(out.refusal->find(c.refusal), std::string::npos) << *out.refusal;
        // The snapshot covers the files that were not in the way too, so a run that replaced a.txt
        // and then stopped at sub would fail here.
        EXPECT_EQ(snapshot(tree.root() / "out"), before);
        fsys::remove_all(tree.root() / "out");
    }
}

// The package changes on disk between the check and the extraction: pass 2
// hands on only bytes pass 1 checked, and refuses at the change, so the
// tree stays as it was, whichever way the package was to go in.
TEST_F(Installed, APackageChangedBetweenThePassesChangesNothing) {
    const Bytes package = seal(archive, key);
    // Counter mode flips the same bits of the plain text, and this pattern
    // (the CRC-32 polynomial) leaves the entry's CRC-32 as it was: only the tag tells.
    const Bytes crcNeutral{0x41, 0x06, 0x71, 0xDB, 0x01};
    {
        Bytes data(archive.begin() + static_cast<std::ptrdiff_t>(dataOf("a.txt")),
                   archive.begin() + static_cast<std::ptrdiff_t>(dataOf("a.txt") + 5));
        const std::uint32_t before = checksum::crc32(0, data);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= crcNeutral[i];
        ASSERT_EQ(checksum::crc32(0, data), before) << "the flip must keep the CRC-32";
    }
    struct Case {
        const char* what;
        std::size_t at;
        Bytes bits;
    };
    const Case changes[] = {
        {"a text entry's bytes, CRC-32 kept", dataOf("a.txt"), crcNeutral},
        {"a byte of the last entry", dataOf(nested) + 10, Bytes{0x40}},
    };
    struct Target {
        const char* what;
        ExtractMode mode;
        const char* dir;
    };
    const Target targets[] = {{"merged into", ExtractMode::Merge, "out"},
                              {"replacing", ExtractMode::Replace, "out"},
                              {"made anew", ExtractMode::Merge, "new"},
                              {"made anew by an update", ExtractMode::Replace, "new"}};
    for (const Case& c : changes) {
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(c.what) + ", " + t.what);
            auto before = snapshot(tree.root());
            before.erase("p.zip");
            auto out = extract(package, tree.str(t.dir), [&] { flipOnDisk(c.at, c.bits); }, t.mode);
            ASSERT_FALSE(out.failure) << *out.failure;
            ASSERT_TRUE(out.refusal);
            EXPECT_NE(out.refusal->find("the package changed after it was checked"), std::string::npos) << *out.refusal;
            auto after = snapshot(tree.root());
            after.erase("p.zip");
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(Installed, AnUpdateReplacesTheTreeAndLeavesNothingBeside) {
    for (const char* dir : {"out", "new"}) {
        SCOPED_TRACE(dir);
        auto out = extract(seal(archive, key), tree.str(dir), {}, ExtractMode::Replace);
        ASSERT_FALSE(out.failure) << *out.failure;
        ASSERT_FALSE(out.refusal) << *out.refusal;
        EXPECT_EQ(snapshot(tree.root() / dir), snapshot(tree.root() / "map"));
        auto info = fs::statNoFollow(tree.str(dir));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mtime, fs::statNoFollow(tree.str("map"))->mtime);
    }
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(tree.root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"map", "new", "out", "p.zip"}));
}

// A target of the wrong kind counts as a failure and not a refusal, as the package is not at
// fault.
TEST_F(Installed, AnUpdateOfSomethingElseThanAFolderChangesNothing) {
    tree.file("plain", "a file");
    auto out = extract(seal(archive, key), tree.str("plain"), {}, ExtractMode::Replace);
    ASSERT_TRUE(out.failure);
    EXPECT_NE(out.failure->find("is a regular file, not a directory"), std::string::npos) << *out.failure;
    EXPECT_EQ(test::readAll(tree.root() / "plain"), Bytes({'a', ' ', 'f', 'i', 'l', 'e'}));
    EXPECT_EQ(stagingLeft(tree.root()), std::vector<std::string>{});
}

// Two updates of one tree at once would exchange each other's trees.
TEST_F(Installed, AnUpdateOfATreeAnotherRunIsReplacingChangesNothing) {
    const auto old = snapshot(tree.root() / "out");
    const Bytes package = seal(archive, key);
    std::optional<Outcome> other;
    std::map<std::string, std::string> duringOther;
    // The other run starts once this one has staged its tree, and again once it is done.
    auto out = extract(package, tree.str("out"), {}, ExtractMode::Replace, [&] {
        auto reader = PackageReader::open(tree.str("p.zip"));
        ASSERT_TRUE(reader);
        auto x = ::mappack::Extraction::prepare(tree.str("out"), ExtractMode::Replace);
        auto first = reader->pass(key, nullptr, &x->checker(), hostPaths(), false, PackageReader::BlockSize);
        ASSERT_TRUE(first) << first.error().text;
        auto sink = x->stage();
        other = sink ? Outcome{} : outcomeOf(sink.error());
        duringOther = snapshot(tree.root() / "out");
    });
    ASSERT_FALSE(out.failure) << *out.failure;
    ASSERT_FALSE(out.refusal) << *out.refusal;
    ASSERT_TRUE(other && other->failure) << "two runs replaced one tree at once";
    EXPECT_NE(other->failure->find("cannot replace " + tree.str("out") + ": another run is replacing it"),
              std::string::npos)
        << *other->failure;
    EXPECT_EQ(duringOther, old);
    const auto replaced = snapshot(tree.root() / "out");
    EXPECT_EQ(replaced.at("a.txt"), "hello");
    EXPECT_EQ(replaced.count("user.txt"), 0u);
    EXPECT_EQ(stagingLeft(tree.root()), std::vector<std::string>{});
    // Once the first run is done, the tree is anyone's to replace again.
    auto again = extract(package, tree.str("out"), {}, ExtractMode::Replace);
    EXPECT_FALSE(again.failure) << *again.failure;
    EXPECT_EQ(snapshot(tree.root() / "out"), replaced);
    EXPECT_EQ(stagingLeft(tree.root()), std::vector<std::string>{});
}

// Something else takes the folder's place while an update stages its tree:
// the exchange would give that thing the staging's name, and remove it as
// the old tree or leave it there for good.
TEST_F(Installed, AnUpdateWhoseFolderWasSwappedMeanwhileLeavesTheNewcomer) {
    struct Case {
        const char* what;
        std::function<bool()> swap;  // false: not possible here
        const char* left;            // what out holds afterwards, by snapshot of "swapped"
    };
    // The link last: where there are none, the test ends there.
    const Case table[] = {
        {"another folder",
         [&] {
             tree.file("out/theirs.txt", "another program's tree");
             return true;
         },
         "theirs.txt"},
        {"a link",
         [&] {
             std::error_code ec;
             fsys::create_directory_symlink("map", tree.root() / "out", ec);
             return !ec;
         },
         nullptr},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        SetUp();
        const auto old = snapshot(tree.root() / "out");
        bool swapped = false;
        auto out = extract(seal(archive, key), tree.str("out"), {}, ExtractMode::Replace, [&] {
            fsys::rename(tree.root() / "out", tree.root() / "moved");
            swapped = c.swap();
        });
        if (!swapped) {
            fsys::remove_all(tree.root() / "moved");
            GTEST_SKIP() << "no symbolic links here";
        }
        ASSERT_TRUE(out.failure) << "replaced what the run never looked at";
        EXPECT_NE(out.failure->find("out: it changed during the extraction"), std::string::npos) << *out.failure;
        if (c.left) {
            EXPECT_EQ(snapshot(tree.root() / "out"),
                      (std::map<std::string, std::string>{{c.left, "another program's tree"}}));
        } else {
            EXPECT_TRUE(fsys::is_symlink(fsys::symlink_status(tree.root() / "out")));
        }
        EXPECT_EQ(snapshot(tree.root() / "moved"), old);
        EXPECT_EQ(stagingLeft(tree.root()), std::vector<std::string>{});
        fsys::remove_all(tree.root() / "out");  // a link goes, not what it points to
        fsys::remove_all(tree.root() / "moved");
    }
}

// What a run leaves beside a staging folder it made, named after it, to tell it from a look-alike.
void markStaging(const std::string& dir, const std::string& name) {
    auto info = fs::statNoFollow(dir);
    ASSERT_TRUE(info);
    auto d = fs::Directory::open(dir, *info, false);
    ASSERT_TRUE(d);
    auto made = d->createMark(name + ".run", name + ".run");
    ASSERT_TRUE(made && *made);
}

TEST_F(Installed, WhatAKilledRunLeftIsRemovedUnlessALiveRunHoldsIt) {
    tree.file("out/.mappack-open-0123456789ab/sub/b.bin", "half");
    tree.file("out/.mappack-open-aaaaaaaaaaaa/x", "a live run's");
    tree.file("out/.mappack-open-mine", "the user's, not a staging name");
    tree.file(".out.mappack-open-0123456789ab/a.txt", "half");
    tree.file(".out.mappack-open-bbbbbbbbbbbb-old/a.txt", "an old tree moved aside");
    markStaging(tree.str("out"), ".mappack-open-0123456789ab");
    markStaging(tree.str("out"), ".mappack-open-aaaaaaaaaaaa");
    markStaging(tree.str("."), ".out.mappack-open-0123456789ab");
    markStaging(tree.str("."), ".out.mappack-open-bbbbbbbbbbbb");
    // A run killed before it made its folder, or once it had removed it, leaves the mark alone.
    markStaging(tree.str("out"), ".mappack-open-cccccccccccc");
    auto liveInfo = fs::statNoFollow(tree.str("out/.mappack-open-aaaaaaaaaaaa"));
    ASSERT_TRUE(liveInfo);
    auto live = fs::Directory::open(tree.str("out/.mappack-open-aaaaaaaaaaaa"), *liveInfo, false);
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->tryLock(StagingLock).value());

    auto out = extract(seal(archive, key), tree.str("out"));
    ASSERT_FALSE(out.failure) << *out.failure;
    EXPECT_EQ(stagingLeft(tree.root()),
              (std::vector<std::string>{".out.mappack-open-0123456789ab", ".out.mappack-open-0123456789ab.run",
                                        ".out.mappack-open-bbbbbbbbbbbb-old", ".out.mappack-open-bbbbbbbbbbbb.run",
                                        "out/.mappack-open-aaaaaaaaaaaa", "out/.mappack-open-aaaaaaaaaaaa.run",
                                        "out/.mappack-open-mine"}));
    EXPECT_EQ(test::readAll(tree.root() / "out/.mappack-open-aaaaaaaaaaaa/x").size(), 12u);
    // Beside the folder, an update looks; with the folder there, an old tree moved aside is only old.
    live = fs::Directory();
    out = extract(seal(archive, key), tree.str("out"), {}, ExtractMode::Replace);
    ASSERT_FALSE(out.failure) << *out.failure;
    EXPECT_EQ(stagingLeft(tree.root()), std::vector<std::string>{});
}

// A folder with a staging name that no run marked is the user's (or a
// package's: no package can install a mark), even beside a file named like
// the mark.
TEST_F(Installed, FoldersThatOnlyLookLikeLeftoversAreKept) {
    const char* const inside[] = {"out/.mappack-open-0123456789ab/x", "out/.mappack-open-0123456789ab.run",
                                  "out/.mappack-open-aaaaaaaaaaaa/x"};
    const char* const beside[] = {".out.mappack-open-bbbbbbbbbbbb/x", ".out.mappack-open-bbbbbbbbbbbb.run",
                                  ".out.mappack-open-cccccccccccc-old/x", ".out.mappack-open-cccccccccccc.run"};
    for (const char* rel : inside) tree.file(rel, "the user's");
    for (const char* rel : beside) tree.file(rel, "the user's");
    for (ExtractMode mode : {ExtractMode::Merge, ExtractMode::Replace}) {
        SCOPED_TRACE(mode == ExtractMode::Merge ? "merge" : "replace");
        auto out = extract(seal(archive, key), tree.str("out"), {}, mode);
        ASSERT_FALSE(out.failure) << *out.failure;
        ASSERT_FALSE(out.refusal) << *out.refusal;
        // -u replaces out's tree, and the look-alikes inside it with the rest.
        if (mode == ExtractMode::Merge) {
            for (const char* rel : inside) EXPECT_EQ(test::readAll(tree.root() / rel).size(), 10u) << rel;
        }
        for (const char* rel : beside) EXPECT_EQ(test::readAll(tree.root() / rel).size(), 10u) << rel;
    }
}

TEST_F(Installed, AnOldTreeMovedAsideIsPutBackWhenTheFolderIsMissing) {
    fsys::rename(tree.root() / "out", tree.root() / ".out.mappack-open-0123456789ab-old");
    tree.file(".out.mappack-open-ba9876543210/a.txt", "the new tree, not yet in place");
    markStaging(tree.str("."), ".out.mappack-open-0123456789ab");
    markStaging(tree.str("."), ".out.mappack-open-ba9876543210");
    auto out = extract(seal(archive, key), tree.str("out"));
    ASSERT_FALSE(out.failure) << *out.failure;
    ASSERT_FALSE(out.refusal) << *out.refusal;
    EXPECT_EQ(test::readAll(tree.root() / "out/user.txt"), Bytes({'m', 'i', 'n', 'e'}));
    EXPECT_EQ(test::readAll(tree.root() / "out/a.txt"), Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(stagingLeft(tree.root()), std::vector<std::string>{});
}

// A package of one file Depth folders deep, as a crafted package can be.
Bytes deepArchive(std::size_t depth) {
    // Depth 2 gives the single name d/d/f. The folders have no entries of their own, so extraction
    // has to make them from the file's name.
    VectorSink sink;
    zip::Writer writer(sink);
    zip::EntryHeader h;
    for (std::size_t i = 0; i < depth; ++i) h.name += "d/";
    h.name += "f";
    // Zip keeps the Unix mode in the upper 16 bits: a regular file, readable by all and writable
    // by its owner.
    h.externalAttrs = 0100644u << 16;
    h.flags = zip::FlagDataDescriptor;
    EXPECT_TRUE(writer.createEntry(h));
    // The length of 4 leaves out the string's closing NUL.
    EXPECT_TRUE(writer.write(ByteView(reinterpret_cast<const std::uint8_t*>("deep"), 4)));
    EXPECT_TRUE(writer.finish());
    return sink.bytes;
}

TEST_F(Extraction, DeepPackagesExtractOrFailBeforeAnythingIsWritten) {
    // Deep, yet short enough a path for the test's own tools; Wine resolves
    // every name below a handle from the path it was opened by, which makes
    // deep trees slow there.
    const std::size_t Depth = hostPaths().windows ? 150 : 1500;
    auto out = extract(seal(deepArchive(Depth), key), tree.str("out"));
    ASSERT_FALSE(out.failure) << *out.failure;
    ASSERT_FALSE(out.refusal) << *out.refusal;
    fsys::path p = tree.root() / "out";
    std::size_t levels = 0;
    // Goes down one level at a time and counts, so a tree that was cut short or made too deep
    // gives a different number.
    while (fsys::is_directory(p / "d")) {
        p /= "d";
        ++levels;
    }
    EXPECT_EQ(levels, Depth);
    EXPECT_EQ(test::readAll(p / "f"), Bytes({'d', 'e', 'e', 'p'}));
    // Lists the root again after each run, so that staging folders or a half-made target show up
    // by name.
    auto topLevel = [&] {
        std::vector<std::string> names;
        for (const auto& e : fsys::directory_iterator(tree.root())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(topLevel(), (std::vector<std::string>{"map", "out", "p.zip"}));
#ifndef _WIN32
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit low = was;
    // The soft limit of 1024 open files is below the 1500 folders of the package, so the depth
    // cannot be handled with one open handle per folder.
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    out = extract(seal(deepArchive(Depth), key), tree.str("low"));
    // Put back before anything is asserted, since a failed assertion leaves the test at once and
    // the low limit would stay for the tests after it.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    // A failure and not a refusal: the same package was extracted a moment ago under the higher
    // limit.
    ASSERT_TRUE(out.failure);
    EXPECT_NE(out.failure->find("lies " + std::to_string(Depth) + " folders deep"), std::string::npos) << *out.failure;
    // Neither low nor a staging folder exists, so the depth was found to be too great before
    // anything was written.
    EXPECT_EQ(topLevel(), (std::vector<std::string>{"map", "out", "p.zip"}));
#endif
}

}  // namespace
}  // namespace mappack
