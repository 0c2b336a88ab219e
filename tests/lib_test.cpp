// libmappack through its C interface only, as an application sees it: the
// shared library, packages made by compressDir and sealed, read back whole
// and in random ranges from several threads; packages it must refuse; the
// key settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "mappack.h"

#include "base/hex.h"
#include "base/paths.h"
#include "reader/opened_package.h"
#include "support/minisign_keys.h"
#include "reader/package_reader.h"
#include "seal/seal.h"
#include "sign/minisign.h"
#include "pack/archive.h"
#include "zip/writer.h"
#include "platform/crc32.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

using test::randomBytes;
using test::TempTree;
namespace fsys = std::filesystem;

// Builds small trees and hand-made archives, seals them with one fixed key and reads them back
// through the C functions, comparing names, attributes, bytes, digests and messages with what went
// in. Most tests follow one path: compressDir or archiveOf makes an archive, seal encrypts it,
// writeFile puts it on disk, and openPackage or openWith gives an Opened that owns the handle. Two
// fixtures keep the tree, the package and its path for their tests. Offsets found in the plain
// archive are moved by 16 to damage the same byte in the sealed file. Many tests run twice, since
// an open with verification and one without find damage at different moments. One test goes below
// the C interface, to OpenedPackage and its reader, to stop a read halfway.
const std::string KeyHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The text has to be a valid key of 64 hexadecimal digits. The second argument, a key file's path,
// is left out, so the text is the only source.
SealingKey keyOf(const std::string& hex) {
    auto key = sealingKeyFrom(hex, std::nullopt);
    EXPECT_TRUE(key);
    return std::move(*key);
}

// Truncates and rewrites the file in place instead of replacing it. Where the system allows this
// while a package is open, the open handle therefore sees the new bytes; the tests that change or
// restore a package under its handle depend on that.
void writeFile(const fsys::path& p, ByteView bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The archive's bytes start 16 bytes into the package, in the same order and number, and a 16-byte
// tag follows them. Two calls with the same archive and key give packages of the same size but
// with different nonces, so their bytes differ.
Bytes seal(ByteView archive, const SealingKey& key) {
    auto package = encryptZipAESGCM(archive, key);
    EXPECT_TRUE(package);
    return *package;
}

// What an open gave: the status, the message, and the handle if there is one.
struct Opened {
    // A value that stands until an open has filled the struct in.
    int status = -1;
    std::string msg;
    mappack_package* pkg = nullptr;
    Opened() = default;
    // The handle is taken out of the source, which is left with a null one. Two owners would close
    // the same package twice.
    Opened(Opened&& o) noexcept : status(o.status), msg(std::move(o.msg)), pkg(std::exchange(o.pkg, nullptr)) {}
    // Swapping hands the old handle to the right-hand side, which closes it when it is destroyed.
    // In "o = openPackage(...)" the new package is therefore opened before the old one is closed,
    // and for a moment both are open.
    Opened& operator=(Opened&& o) noexcept {
        std::swap(status, o.status);
        std::swap(msg, o.msg);
        std::swap(pkg, o.pkg);
        return *this;
    }
    // Also runs for a failed open and for a moved-from object, so mappack_close has to accept
    // null.
    ~Opened() { mappack_close(pkg); }
};

// Each output starts with a value the library has to replace. The message buffer is full of 'x'
// without a terminator, so even a successful open must write an empty string before it can be
// copied into o.msg.
Opened openPackage(const std::string& path, const SealingKey& key, unsigned flags = 0) {
    Opened o;
    char msg[512];
    std::memset(msg, 'x', sizeof msg);
    o.pkg = reinterpret_cast<mappack_package*>(&o);  // must come back NULL on failure
    o.status = mappack_open(path.c_str(), key.bytes().data(), flags, &o.pkg, msg, sizeof msg);
    o.msg = msg;
    return o;
}

// Not found is an ordinary answer and becomes nullopt. Another failure is recorded against the
// test and still returns an index, 0, so the callers carry on.
std::optional<std::size_t> find(const mappack_package* pkg, const char* name) {
    std::size_t i = 0;
    const int status = mappack_find(pkg, name, &i);
    if (status == MAPPACK_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(status, MAPPACK_OK) << name;
    return i;
}

// The entry starts zeroed, so a failed lookup leaves a null name and gives an empty string instead
// of reading through a stray pointer.
std::string nameOf(const mappack_package* pkg, std::size_t i) {
    mappack_entry e{};
    EXPECT_EQ(mappack_entry_at(pkg, i, &e), MAPPACK_OK);
    return e.name ? e.name : "";
}

// A tree with nested directories, an empty file and files of sizes that
// straddle the cipher's 16-byte blocks, packaged and sealed.
class LibPackage : public ::testing::Test {
protected:
    // The sizes are 5, 0, 300007, 4099 and 17 bytes. Against 16-byte blocks the last three leave
    // 7, 3 and 1 bytes over, so their ends fall inside a block. The random contents come from
    // fixed seeds.
    void SetUp() override {
        put("map/a.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
        put("map/empty.bin", {});
        put("map/sub/big.bin", randomBytes(300000 + 7, 1));
        put("map/sub/inner/odd.bin", randomBytes(4099, 2));
        put("map/z/last.bin", randomBytes(17, 3));
        for (const char* d : {"map/sub/inner", "map/sub", "map/z", "map"}) tree.dir(d);
        VectorSink sink;
        ASSERT_TRUE(compressDir(tree.str("map"), sink, {}));
        // The plain archive is kept beside the package: tests search it for a file's bytes, which
        // they could not find in the encrypted form, and alter it before sealing it again.
        archive = sink.bytes;
        package = seal(archive, key);
        path = tree.str("p.zip");
        writeFile(path, package);
    }

    // Writes the file and remembers its bytes under the name the package will use. The first four
    // characters, "map/", are dropped, since the packed directory itself is the root: "map/a.txt"
    // is kept as "a.txt".
    void put(const std::string& rel, const Bytes& bytes) {
        tree.file(rel, std::string(bytes.begin(), bytes.end()));
        contents[rel.substr(4)] = bytes;
    }

    // The tree's bytes of a file entry, named as the host's packager stores it.
    const Bytes& contentOf(std::string name) const {
        // The keys of contents use forward slashes, while a package made on Windows stores
        // "sub\big.bin". The name is taken by value so that it can be rewritten here.
        std::replace(name.begin(), name.end(), '\\', '/');
        // An unknown name throws and so fails the test. The reference points into a std::map,
        // whose elements do not move, so tests may keep its address.
        return contents.at(name);
    }

    TempTree tree;
    std::map<std::string, Bytes> contents;
    Bytes archive;
    Bytes package;
    std::string path;
    SealingKey key = keyOf(KeyHex);
    // What the packager puts between the parts of a name on this host. A directory's closing slash
    // is "/" everywhere, so the inner directory is "sub\inner/" on Windows.
    const std::string sep = hostPaths().windows ? "\\" : "/";
};

TEST_F(LibPackage, EveryEntryIsDescribedAsTheTreeHasIt) {
    // Both ways of opening have to describe the entries alike. MAPPACK_OPEN_NO_VERIFY leaves out
    // the check of the tag, not the reading of the entry list.
    for (unsigned flags : {0u, MAPPACK_OPEN_NO_VERIFY}) {
        SCOPED_TRACE(flags);
        Opened o = openPackage(path, key, flags);
        ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
        ASSERT_NE(o.pkg, nullptr);
        EXPECT_EQ(o.msg, "");
        // Five files and four directories, the root among them.
        ASSERT_EQ(mappack_count(o.pkg), 9u);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < mappack_count(o.pkg); ++i) {
            mappack_entry e{};
            ASSERT_EQ(mappack_entry_at(o.pkg, i, &e), MAPPACK_OK);
            names.push_back(e.name);
            std::string rel = e.name;
            std::replace(rel.begin(), rel.end(), '\\', '/');
            // The root entry "./" has no path of its own below the tree, so it is compared with
            // "map" itself.
            const std::string onDisk = rel == "./" ? "map" : "map/" + rel;
            auto info = fs::statNoFollow(tree.str(onDisk));
            ASSERT_TRUE(info) << onDisk;
            EXPECT_EQ(e.is_dir, info->isDir() ? 1 : 0) << e.name;
            // Only the nine permission bits are compared.
            EXPECT_EQ(e.mode, info->perm & 0777) << e.name;
            EXPECT_EQ(e.mtime, info->mtime) << e.name;
            if (!e.is_dir) {
                const Bytes& want = contentOf(e.name);
                EXPECT_EQ(e.size, want.size()) << e.name;
                EXPECT_EQ(e.crc32, checksum::crc32(0, want)) << e.name;
            } else {
                EXPECT_EQ(e.size, 0u);
            }
        }
        // The order is part of what is tested: the root, then each directory directly before its
        // own contents, with names in order.
        EXPECT_EQ(names, (std::vector<std::string>{"./", "a.txt", "empty.bin", "sub/", "sub" + sep + "big.bin",
                                                   "sub" + sep + "inner/", "sub" + sep + "inner" + sep + "odd.bin",
                                                   "z/", "z" + sep + "last.bin"}));
        mappack_entry e{};
        // With nine entries the highest index is 8, so 9 is the first one out of range.
        EXPECT_EQ(mappack_entry_at(o.pkg, 9, &e), MAPPACK_ERROR);
        // The digest the packager printed, however the package was opened.
        std::array<std::uint8_t, 16> md5{};
        mappack_md5(o.pkg, md5.data());
        auto digest = crypto::Md5::create();
        ASSERT_TRUE(digest && digest->update(package));
        // The digest is taken over the sealed file as it lies on disk, header and tag included,
        // not over the archive inside it.
        EXPECT_EQ(md5, digest->finish().value());
    }
}

TEST_F(LibPackage, FilesReadBackWholeAndInRandomRangesFromFourThreads) {
    for (unsigned flags : {0u, MAPPACK_OPEN_NO_VERIFY}) {
        SCOPED_TRACE(flags);
        Opened o = openPackage(path, key, flags);
        ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
        // Each file's index with a pointer to its expected bytes. The vector is complete before
        // the threads start and only read by them, so it needs no lock.
        std::vector<std::pair<std::size_t, const Bytes*>> files;
        for (std::size_t i = 0; i < mappack_count(o.pkg); ++i) {
            mappack_entry e{};
            ASSERT_EQ(mappack_entry_at(o.pkg, i, &e), MAPPACK_OK);
            if (!e.is_dir) files.emplace_back(i, &contentOf(e.name));
        }
        ASSERT_EQ(files.size(), 5u);
        // Several threads from the start: without verification, each entry's
        // local header is first checked by whichever thread gets there.
        std::atomic<int> wrong{0};
        std::string firstWrong;
        std::mutex firstMutex;
        // Counts each problem but keeps only the first text. The atomic counter returns its old
        // value, so exactly one thread sees 0 and writes firstWrong; the main thread reads it
        // after the joins.
        auto note = [&](const std::string& what) {
            if (wrong++ == 0) {
                std::lock_guard lock(firstMutex);
                firstWrong = what;
            }
        };
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // A seed for each thread: their reads differ from one another, yet each repeats
                // its own sequence from run to run.
                std::mt19937 gen(100 + t);
                // Smaller than big.bin and larger than the other files. A read of the full buffer
                // from offset 0 covers the small files whole but only the first 70000 bytes of the
                // big one.
                Bytes buf(70000);
                for (int round = 0; round < 1500; ++round) {
                    const auto& [index, want] = files[gen() % files.size()];
                    const std::uint64_t size = want->size();
                    // Offsets up to a little past the end, lengths up to the buffer, whole reads too.
                    const std::uint64_t offset = round % 10 == 0 ? 0 : gen() % (size + 20);
                    // Every tenth round starts at 0 with the whole buffer, which for the smaller
                    // files is a read of the entire entry. The other rounds may also ask for 0
                    // bytes.
                    const std::size_t len = round % 10 == 0 ? buf.size() : gen() % (buf.size() + 1);
                    // A count no read can give, as the buffer is not the limit it would fit a
                    // wrong answer to; the library has to set it even when it reads nothing.
                    std::size_t done = 12345;
                    char msg[128];
                    const int status = mappack_read(o.pkg, index, offset, buf.data(), len, &done, msg, sizeof msg);
                    // A read past the end is not an error, just short. For the 17-byte file,
                    // offset 10 and length 100 give min(100, 7) = 7 bytes, and offset 30 gives 0.
                    // The comparison below limits the offset to the size for the same reason, or
                    // its iterator would run past the expected bytes.
                    const std::size_t expect = offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(len, size - offset));
                    if (status != MAPPACK_OK) {
                        note("status " + std::to_string(status) + ": " + msg);
                    } else if (done != expect) {
                        note("done " + std::to_string(done) + " where " + std::to_string(expect) + " was due");
                    } else if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done),
                                           want->begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, size)))) {
                        note("bytes differ at entry " + std::to_string(index) + " offset " + std::to_string(offset));
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0) << firstWrong;
        // Every byte of every file, read whole.
        for (const auto& [index, want] : files) {
            // One byte more than the file holds, so that a read returning too much would show, and
            // so that the empty file too is read with a real buffer.
            Bytes buf(want->size() + 1);
            std::size_t done = 0;
            ASSERT_EQ(mappack_read(o.pkg, index, 0, buf.data(), buf.size(), &done, nullptr, 0), MAPPACK_OK);
            buf.resize(done);
            EXPECT_EQ(buf, *want);
        }
    }
}

TEST_F(LibPackage, ReadsAtTheEndAndBadArguments) {
    Opened o = openPackage(path, key);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    const std::size_t big = *find(o.pkg, ("sub" + sep + "big.bin").c_str());
    const std::size_t dir = *find(o.pkg, "sub/");
    Bytes buf(16);
    // The arguments of one mappack_read, then the status and the byte count it has to give.
    struct Case {
        const char* what;
        std::size_t index;
        std::uint64_t offset;
        void* buf;
        std::size_t len;
        int status;
        std::size_t done;
    };
    // big.bin has 300007 bytes, so offset 300006 leaves one byte of the 16 asked for. The largest
    // 64-bit offset is tried because adding a length to it would wrap round to a small number. A
    // null buffer is accepted only while nothing is asked for, and a directory reads as empty.
    const Case table[] = {
        {"the last byte", big, 300006, buf.data(), 16, MAPPACK_OK, 1},
        {"at the end", big, 300007, buf.data(), 16, MAPPACK_OK, 0},
        {"far past the end", big, ~std::uint64_t{0}, buf.data(), 16, MAPPACK_OK, 0},
        {"nothing asked", big, 5, buf.data(), 0, MAPPACK_OK, 0},
        {"no buffer, nothing asked", big, 5, nullptr, 0, MAPPACK_OK, 0},
        {"a directory", dir, 0, buf.data(), 16, MAPPACK_OK, 0},
        {"no buffer", big, 0, nullptr, 16, MAPPACK_ERROR, 0},
        {"no such entry", 9, 0, buf.data(), 16, MAPPACK_ERROR, 0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        // No case gives 999, so the count has to be written on failure as well, as 0.
        std::size_t done = 999;
        char msg[64] = "untouched";
        EXPECT_EQ(mappack_read(o.pkg, c.index, c.offset, c.buf, c.len, &done, msg, sizeof msg), c.status);
        EXPECT_EQ(done, c.done);
        if (c.status != MAPPACK_OK) {
            EXPECT_NE(std::string(msg).find("bad argument"), std::string::npos) << msg;
        }
    }
    std::size_t done = 0;
    // The count and the message are both optional: a caller who wants neither passes null.
    EXPECT_EQ(mappack_read(o.pkg, big, 0, buf.data(), buf.size(), nullptr, nullptr, 0), MAPPACK_OK);
    EXPECT_EQ(mappack_read(nullptr, 0, 0, buf.data(), buf.size(), &done, nullptr, 0), MAPPACK_ERROR);
    // This form has no status to give, so a null handle counts as a package without entries.
    EXPECT_EQ(mappack_count(nullptr), 0u);
    std::size_t i = 0;
    EXPECT_EQ(mappack_find(o.pkg, nullptr, &i), MAPPACK_ERROR);
    mappack_close(nullptr);
}

TEST_F(LibPackage, MessagesShowControlsInNamesEscaped) {
    // The file does not exist, so the open fails and names the path. Written out raw, the escape
    // sequence could act on a terminal and the line break would split the message in two.
    const std::string p = tree.str("missing\x1b[2J\n.zip");
    Opened o = openPackage(p, key, 0);
    EXPECT_EQ(o.status, MAPPACK_ERROR);
    EXPECT_NE(o.msg.find("missing\\x1b[2J\\n.zip"), std::string::npos) << o.msg;
}

TEST_F(LibPackage, MessagesShowFormatCharactersInNamesEscaped) {
    // Right-to-left override, line separator, zero-width space.
    const std::string p = tree.str(fsys::path(u8"a\u202egnp.x\u2028y\u200b.zip"));
    // These characters are not control codes, yet the first reorders the text after it and the
    // last is invisible, so a raw message could show another name than the real one.
    Opened o = openPackage(p, key, 0);
    EXPECT_EQ(o.status, MAPPACK_ERROR);
    EXPECT_NE(o.msg.find("a\\u202egnp.x\\u2028y\\u200b.zip"), std::string::npos) << o.msg;
}

// The packager keeps the low 32 bits of a time; the library reads the time
// that was meant, as extraction sets it.
TEST(LibTimes, EntriesGiveTimesBefore1970AndAfter2106) {
    TempTree tree;
    // Several of these share their low 32 bits: -1 with 4294967295, 0 with 1LL << 32, and -(1LL <<
    // 31) with 1LL << 31. A reader that knew only those bits would have to give both of a pair the
    // same time, and one of them would fail.
    const std::int64_t times[] = {-(1LL << 31), -86400 * 365, -1, 0, 1LL << 31, 4294967295, 1LL << 32, 7271208001};
    std::map<std::string, std::int64_t> want;
    for (std::size_t i = 0; i < std::size(times); ++i) {
        const std::string name = "t" + std::to_string(i);
        tree.file("map/" + name, name, times[i]);
        auto info = fs::statNoFollow(tree.str("map/" + name));
        ASSERT_TRUE(info);
        // A file system that cannot hold a time clamps it: nothing to check there.
        if (info->mtime == times[i]) want[name] = times[i];
    }
    // "t2" is the time -1. Without this check a file system that held none of the odd times would
    // leave little or nothing to compare, and the test would pass empty.
    ASSERT_TRUE(want.contains("t2")) << "1969 at least can be held";
    tree.dir("map");
    VectorSink sink;
    ASSERT_TRUE(compressDir(tree.str("map"), sink, {}));
    const SealingKey key = keyOf(KeyHex);
    writeFile(tree.root() / "p.zip", seal(sink.bytes, key));
    for (unsigned flags : {0u, MAPPACK_OPEN_NO_VERIFY}) {
        SCOPED_TRACE(flags);
        Opened o = openPackage(tree.str("p.zip"), key, flags);
        ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
        for (const auto& [name, t] : want) {
            auto i = find(o.pkg, name.c_str());
            ASSERT_TRUE(i) << name;
            mappack_entry e{};
            ASSERT_EQ(mappack_entry_at(o.pkg, *i, &e), MAPPACK_OK);
            EXPECT_EQ(e.mtime, t) << name;
        }
    }
}

TEST_F(LibPackage, PackagesThatCannotBeOpenedGiveNoHandleAndOneLine) {
    const std::size_t n = package.size();
    // Changes the lowest bit of one byte in a fresh copy, so the cases in the table do not add up.
    auto flipped = [&](std::size_t at) {
        Bytes b = package;
        b[at] ^= 0x01;
        return b;
    };
    auto cut = [&](std::size_t keep) { return Bytes(package.begin(), package.begin() + static_cast<std::ptrdiff_t>(keep)); };
    // A byte in the last file's data: found by the tag, or without it only by a whole read.
    const Bytes& last = contents["z/last.bin"];
    // Finds the file's 17 random bytes in the archive, which works because the packager stores
    // them uncompressed, and adds the 16 bytes that the package has in front. Encryption keeps the
    // length, so this is the place of the same byte in the sealed file.
    const std::size_t inData = 16 + static_cast<std::size_t>(std::search(archive.begin(), archive.end(), last.begin(), last.end()) -
                                                             archive.begin());
    struct Case {
        const char* what;
        std::optional<Bytes> bytes;  // nullopt: no file at all
        bool otherKey;
        int verified, unverified;    // statuses with and without verification
        const char* text;            // in the message, with verification
    };
    // Without verification an open still has to find and read the list of entries. A wrong key, a
    // missing tail or a broken end record makes that impossible and is refused both ways. A
    // flipped bit in the tag or in a file's data leaves the list whole, so only verification
    // notices it at the open. The end record is the archive's last 22 bytes, before the 16-byte
    // tag, so its first byte lies at n - 38.
    const Case table[] = {
        {"missing", std::nullopt, false, MAPPACK_ERROR, MAPPACK_ERROR, "open "},
        {"empty", Bytes{}, false, MAPPACK_REFUSED, MAPPACK_REFUSED, "not a package"},
        {"plain archive", archive, false, MAPPACK_REFUSED, MAPPACK_REFUSED, "not a package"},
        {"signature alone", cut(4), false, MAPPACK_REFUSED, MAPPACK_REFUSED, "not a package: 4 bytes"},
        {"other key", package, true, MAPPACK_REFUSED, MAPPACK_REFUSED, "wrong key or damaged package"},
        {"tag cut off", cut(n - 16), false, MAPPACK_REFUSED, MAPPACK_REFUSED, "wrong key or damaged package"},
        {"half of it", cut(n / 2), false, MAPPACK_REFUSED, MAPPACK_REFUSED, "wrong key or damaged package"},
        {"a byte of the tag", flipped(n - 1), false, MAPPACK_REFUSED, MAPPACK_OK, "wrong key or damaged package"},
        {"a byte of a file", flipped(inData), false, MAPPACK_REFUSED, MAPPACK_OK, "wrong key or damaged package"},
        {"the end record's signature", flipped(n - 16 - 22), false, MAPPACK_REFUSED, MAPPACK_REFUSED,
         "wrong key or damaged package"},
    };
    const SealingKey other = keyOf(std::string(64, '1'));
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        const std::string p = tree.str("damaged.zip");
        // The cases share one path, and "missing" needs the file of the case before it gone.
        fsys::remove(p);
        if (c.bytes) writeFile(p, *c.bytes);
        for (unsigned flags : {0u, MAPPACK_OPEN_NO_VERIFY}) {
            SCOPED_TRACE(flags);
            const SealingKey& k = c.otherKey ? other : key;
            Opened o = openPackage(p, k, flags);
            EXPECT_EQ(o.status, flags ? c.unverified : c.verified) << o.msg;
            if (o.status == MAPPACK_OK) continue;
            EXPECT_EQ(o.pkg, nullptr);
            EXPECT_EQ(o.msg.find('\n'), std::string::npos);
            // The texts in the table are those of a verified open; an unverified one may stop at
            // another step and word it differently.
            if (flags == 0) {
                EXPECT_NE(o.msg.find(c.text), std::string::npos) << o.msg;
            }
            // The message is cut to the room given, and is never needed.
            char small[8];
            mappack_package* pkg = nullptr;
            // Eight bytes hold seven characters and the terminator, so the short message is the
            // first seven of the full one.
            EXPECT_EQ(mappack_open(p.c_str(), k.bytes().data(), flags, &pkg, small, sizeof small), o.status);
            EXPECT_EQ(std::string(small), o.msg.substr(0, 7));
            // A caller may pass no message buffer at all; the status stays the same.
            EXPECT_EQ(mappack_open(p.c_str(), k.bytes().data(), flags, &pkg, nullptr, 0), o.status);
            EXPECT_EQ(pkg, nullptr);
        }
    }
    // A damaged file's bytes go unnoticed by a partial read without
    // verification, and not by a read of the whole entry.
    writeFile(tree.str("damaged.zip"), flipped(inData));
    Opened o = openPackage(tree.str("damaged.zip"), key, MAPPACK_OPEN_NO_VERIFY);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    const std::size_t lastIndex = *find(o.pkg, "z/last.bin");
    Bytes buf(17);
    std::size_t done = 0;
    // Sixteen of the seventeen bytes are asked for, starting at the second. The entry's CRC-32
    // covers all of them, so a partial read has nothing to compare it with.
    EXPECT_EQ(mappack_read(o.pkg, lastIndex, 1, buf.data(), 16, &done, nullptr, 0), MAPPACK_OK);
    char msg[256];
    // The whole entry passes through this read, so its CRC-32 can be compared and the damage is
    // refused, with a count of 0 although bytes had been read.
    EXPECT_EQ(mappack_read(o.pkg, lastIndex, 0, buf.data(), buf.size(), &done, msg, sizeof msg), MAPPACK_REFUSED);
    EXPECT_EQ(done, 0u);
    EXPECT_NE(std::string(msg).find("CRC-32"), std::string::npos) << msg;

    // Cut where it must be, a message never ends in part of a character.
    // Joined as UTF-8: a path made from a narrow string is in the ANSI code page on Windows.
    const std::string missing = tree.str() + hostPaths().separator() + "\xe5\x9c\xb0\xe5\x9b\xbe.zip";  // 地图.zip
    const Opened whole = openPackage(missing, key);
    const std::size_t at = whole.msg.find("\xe5\x9c\xb0");
    ASSERT_NE(at, std::string::npos) << whole.msg;
    // Room includes the terminator, and the character at this place has three bytes. With at + 1
    // the text before it just fits. With at + 2 or at + 3 one or two of the three bytes would fit,
    // and the message goes back to at. With at + 4 the whole character fits.
    for (std::size_t room : {at + 1, at + 2, at + 3, at + 4}) {
        // Filled with 'x', so the comparison below also depends on the library placing the
        // terminator.
        std::string cut(room, 'x');
        mappack_package* none = nullptr;
        EXPECT_EQ(mappack_open(missing.c_str(), key.bytes().data(), 0, &none, cut.data(), room), MAPPACK_ERROR);
        EXPECT_EQ(std::string(cut.c_str()), whole.msg.substr(0, room == at + 4 ? at + 3 : at)) << room;
    }

    char small[4];
    mappack_package* pkg = nullptr;
    // A flag the library does not know is an error of the caller, not a refused package. The
    // four-byte buffer keeps the first three letters of the message.
    EXPECT_EQ(mappack_open(path.c_str(), key.bytes().data(), 2, &pkg, small, sizeof small), MAPPACK_ERROR);
    EXPECT_EQ(std::string(small), "bad");
    // The path, the key and the place for the handle are each required; each is left out once.
    EXPECT_EQ(mappack_open(nullptr, key.bytes().data(), 0, &pkg, nullptr, 0), MAPPACK_ERROR);
    EXPECT_EQ(mappack_open(path.c_str(), nullptr, 0, &pkg, nullptr, 0), MAPPACK_ERROR);
    EXPECT_EQ(mappack_open(path.c_str(), key.bytes().data(), 0, nullptr, nullptr, 0), MAPPACK_ERROR);
    EXPECT_EQ(pkg, nullptr);
}

// Opened without verification, a local header that lies is refused when its
// entry is read, not before; the other entries read as ever.
TEST_F(LibPackage, AnUnverifiedLocalHeaderIsHeldToItsCentralRecordWhenRead) {
    // The name as this host's packager stored it, since it is searched for in the archive's raw
    // bytes.
    const std::string name = "sub" + sep + "big.bin";
    Bytes lie = archive;
    auto at = std::search(lie.begin(), lie.end(), name.begin(), name.end());  // the local header's copy comes first
    ASSERT_NE(at, lie.end());
    *(at + static_cast<std::ptrdiff_t>(name.size()) - 1) = 'X';
    // Sealed again after the change, so the tag is right and the contents decrypt properly. What
    // remains to find is that the local header ends in "big.biX" while the central record says
    // "big.bin".
    writeFile(path, seal(lie, key));
    Opened verified = openPackage(path, key);
    // A verified open compares the local headers itself, so the mismatch is found here and not at
    // the first read.
    EXPECT_EQ(verified.status, MAPPACK_REFUSED);
    EXPECT_NE(verified.msg.find("local header does not match"), std::string::npos) << verified.msg;

    Opened o = openPackage(path, key, MAPPACK_OPEN_NO_VERIFY);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    Bytes buf(64);
    std::size_t done = 7;
    char msg[256];
    // Read twice: a failed check must not be remembered as a check that was done, or the second
    // read would let the entry through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(mappack_read(o.pkg, *find(o.pkg, name.c_str()), 10, buf.data(), buf.size(), &done, msg, sizeof msg),
                  MAPPACK_REFUSED);
        EXPECT_EQ(done, 0u);
        EXPECT_NE(std::string(msg).find("local header does not match"), std::string::npos) << msg;
    }
    const std::size_t a = *find(o.pkg, "a.txt");
    ASSERT_EQ(mappack_read(o.pkg, a, 0, buf.data(), buf.size(), &done, msg, sizeof msg), MAPPACK_OK) << msg;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done)), "hello");
}

// After a verified open the handle reads only what the open checked. A
// package renamed over it changes nothing: the handle holds the file it
// opened. Changed in place, with the key or without it: a read that touches
// a changed block fails and leaves zeros in the buffer, never other bytes,
// and what the change left alone reads as before. On Windows nobody may
// write the file while it is open.
TEST_F(LibPackage, AFileChangedAfterAVerifiedOpen) {
    Opened o = openPackage(path, key);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    const std::size_t big = *find(o.pkg, ("sub" + sep + "big.bin").c_str());
    const Bytes& want = contents["sub/big.bin"];
    Bytes buf(want.size());
    std::size_t done = 0;
    // A new package (another nonce) renamed over the old one; Windows may
    // refuse that while the package is open, which is as good.
    writeFile(tree.str("new.zip"), seal(archive, key));
    std::error_code renamed;
    fsys::rename(tree.root() / "new.zip", path, renamed);
    EXPECT_TRUE(!renamed || hostPaths().windows) << renamed.message();
    ASSERT_EQ(mappack_read(o.pkg, big, 0, buf.data(), buf.size(), &done, nullptr, 0), MAPPACK_OK);
    EXPECT_EQ(buf, want);
    // The rest of the test changes the file under an open handle, which Windows does not permit
    // here. The refusal itself is checked, and the test ends.
    if (hostPaths().windows) {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        EXPECT_FALSE(f.is_open()) << "opened for writing while the package is open";
        return;
    }
    // The first byte of big.bin's data in the package file.
    const auto dataAt = static_cast<std::size_t>(
        std::search(archive.begin(), archive.end(), want.begin(), want.begin() + 64) - archive.begin()) + 16;
    // Opened for reading as well as writing, so that the file is not truncated. The stream is
    // closed when the lambda returns, which puts the bytes in the file before the next read.
    auto overwrite = [&](std::size_t at, ByteView bytes) {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // Counter mode flips the same bits of the plain text, and this pattern
    // (the CRC-32 polynomial) keeps the entry's CRC-32: a whole-entry read
    // cannot tell.
    const Bytes crcNeutral{0x41, 0x06, 0x71, 0xDB, 0x01};
    Bytes otherArchive = archive;
    // Sixty-four bytes are inverted, 200000 bytes into big.bin. dataAt counts from the start of
    // the package, so 16 is taken off to index the archive. Sealing the result gives a package
    // that is valid in itself, with a correct tag.
    for (std::size_t i = 0; i < 64; ++i) otherArchive[dataAt - 16 + 200000 + i] ^= 0xFF;
    const Bytes other = seal(otherArchive, key);
    // The other package has to cover the old one exactly; with a different size the change could
    // be noticed by the length alone.
    ASSERT_EQ(other.size(), package.size());
    struct Change {
        const char* what;
        std::function<void()> apply;
        // Reads that end at or before this offset must still succeed. For a change at 150000 it is
        // 133616: a block is checked as a whole, and the one that holds the changed byte can begin
        // before it, so some distance is left. It is 0 where the whole package is replaced.
        std::size_t intactUpTo;  // of big.bin's data, what reads as before
    };
    const std::size_t flipAt = 150000;
    const Change changes[] = {
        {"five bytes flipped, the entry's CRC-32 kept",
         [&] {
             Bytes b(package.begin() + static_cast<std::ptrdiff_t>(dataAt + flipAt),
                     package.begin() + static_cast<std::ptrdiff_t>(dataAt + flipAt + crcNeutral.size()));
             for (std::size_t i = 0; i < b.size(); ++i) b[i] ^= crcNeutral[i];
             overwrite(dataAt + flipAt, b);
         },
         flipAt - 16384},
        {"another package with the same key and size, written over it", [&] { overwrite(0, other); }, 0},
        {"cut short within the entry", [&] { fsys::resize_file(path, dataAt + flipAt); }, flipAt - 16384},
    };
    // Reads of every size and place, the same list on each thread in its own order.
    std::vector<std::pair<std::size_t, std::size_t>> reads{{0, want.size()}, {0, 8}, {want.size() - 5, 5}};
    for (std::size_t k = 0; k < 60; ++k) {
        const std::size_t length = std::array<std::size_t, 4>{1, 4096, 9000, 70000}[k % 4];
        // The factors scatter the offsets in a way that repeats from run to run. For k = 1 the
        // length is 4096 and the offset 102947 % 295911 = 102947. The remainder keeps offset plus
        // length below the file's size, so a successful read has to fill the whole length.
        reads.emplace_back((k * 7919 * 13) % (want.size() - length), length);
    }
    for (const Change& c : changes) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            writeFile(path, package);
            // The order matters: restore the package, open and verify it, and only then change it.
            // A change made before the open would be refused by the open itself and no read would
            // be tried.
            o = openPackage(path, key);
            ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
            c.apply();
            // Threads only count, and the main thread compares after joining them. Failed reads
            // are expected here; what matters is how they fail and which ones.
            std::atomic<int> wrong{0}, unzeroed{0}, failed{0}, intactFailed{0};
            auto work = [&](int t) {
                Bytes piece;
                for (std::size_t n = 0; n < reads.size(); ++n) {
                    // Every thread makes all 63 reads, starting at a different place in the list:
                    // the second at 17, the third at 34, the fourth at 51. Several threads thus
                    // come to intact and changed blocks at different moments.
                    const auto [offset, length] = reads[(n + static_cast<std::size_t>(t) * 17) % reads.size()];
                    // Filled with a value that is not zero, so that a buffer left alone on failure
                    // can be told from one that was cleared.
                    piece.assign(length, 0xEE);
                    std::size_t got = 7;
                    char msg[256];
                    const int status = mappack_read(o.pkg, big, offset, piece.data(), length, &got, msg, sizeof msg);
                    if (status == MAPPACK_OK) {
                        // A success has to be complete and hold the bytes from before the change.
                        // Reading the new bytes correctly counts as wrong too.
                        if (got != length || !std::equal(piece.begin(), piece.end(), want.begin() + static_cast<std::ptrdiff_t>(offset))) {
                            ++wrong;
                        }
                        continue;
                    }
                    ++failed;
                    // A failure has to be right in four ways: the status, a count of 0, the
                    // message and a buffer of zeros throughout.
                    if (status != MAPPACK_REFUSED || got != 0 || std::string(msg).find("changed after it was opened") == std::string::npos ||
                        std::any_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b != 0; })) {
                        ++unzeroed;
                    }
                    // offset + length is the end of the range, so a read that reaches even one
                    // byte past the limit may fail.
                    if (offset + length <= c.intactUpTo) ++intactFailed;
                }
            };
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
            for (auto& t : pool) t.join();
            EXPECT_EQ(wrong.load(), 0) << "reads that returned other bytes than the open checked";
            EXPECT_EQ(unzeroed.load(), 0) << "failed reads that were not refused with zeros";
            EXPECT_EQ(intactFailed.load(), 0) << "reads of what the change left alone that failed";
            // At least the whole entry's read and the one at its end fail each time.
            EXPECT_GE(failed.load(), 2 * threads);
        }
    }
    // The digest, first asked for after the change, cannot be had: it would
    // not be the package's that was checked.
    writeFile(path, package);
    o = openPackage(path, key);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    // One bit of big.bin's data is changed. No read comes before the digest, so the digest has to
    // find the change by itself.
    overwrite(dataAt + 10, Bytes{static_cast<std::uint8_t>(package[dataAt + 10] ^ 1)});
    std::array<std::uint8_t, 16> md5;
    md5.fill(0xEE);
    mappack_md5(o.pkg, md5.data());
    // This function gives no status. The buffer was filled with 0xEE, so the zeros were written by
    // the call.
    EXPECT_EQ(md5, (std::array<std::uint8_t, 16>{}));
}

// An archive written entry by entry, for names and attributes the packager
// would not write itself.
struct Item {
    // Not explicit, and with defaults for all but the name, so a table can write {"a.txt"} for a
    // plain file.
    Item(std::string n, std::uint32_t a = 0x81A40000, std::string d = {})  // a regular file, 0644
        : name(std::move(n)), attrs(a), data(std::move(d)) {}
    std::string name;
    // As in a zip's central record: the Unix mode in the high 16 bits, the MS-DOS attributes in
    // the low. 0x41ED0010 is mode 040755 with the MS-DOS directory bit.
    std::uint32_t attrs;
    std::string data;
};

// Writes the entries in the order given and checks nothing about them, which is what lets the
// tests make duplicates, links and names that climb out.
Bytes archiveOf(const std::vector<Item>& entries) {
    VectorSink sink;
    zip::Writer writer(sink);
    for (const Item& s : entries) {
        zip::EntryHeader h;
        h.name = s.name;
        // Only the closing slash decides, not the attributes, so a case can have the two
        // contradict each other.
        h.isDir = !s.name.empty() && s.name.back() == '/';
        // A file's CRC-32 and size are known only after its data is written, so they follow in a
        // data descriptor. A directory has no data and needs none.
        h.flags = h.isDir ? 0 : zip::FlagDataDescriptor;
        h.externalAttrs = s.attrs;
        h.mtime = static_cast<std::uint32_t>(TempTree::FixedTime);
        EXPECT_TRUE(writer.createEntry(h));
        if (!h.isDir) {
            EXPECT_TRUE(writer.write(ByteView(reinterpret_cast<const std::uint8_t*>(s.data.data()), s.data.size())));
        }
    }
    EXPECT_TRUE(writer.finish());
    return sink.bytes;
}

// An extra block added to the last entry's central record.
Bytes withExtraOnLast(Bytes a, std::uint16_t id, ByteView body) {
    // Assumes that the end record is the last 22 bytes, without an archive comment, as archiveOf
    // leaves it.
    const std::size_t eocd = a.size() - 22;
    // The end record holds the central directory's offset at byte 16. From there the loop steps
    // from record to record, each 46 bytes plus its name, extra field and comment, and last stays
    // on the start of the final one. The archive needs at least one entry.
    std::size_t at = test::le32(a, eocd + 16), last = at;
    while (at < eocd) {
        last = at;
        at += 46 + test::le16(a, at + 28) + test::le16(a, at + 30) + test::le16(a, at + 32);
    }
    // Behind the record's name and its present extra field, before its comment: a new block joins
    // the end of the extra field.
    const std::size_t extraEnd = last + 46 + test::le16(a, last + 28) + test::le16(a, last + 30);
    // Two bytes of id and two of length, low byte first. The high length byte is fixed at 0, so
    // the body may have at most 255 bytes.
    Bytes block{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(body.size()), 0};
    block.insert(block.end(), body.begin(), body.end());
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(extraEnd), block.begin(), block.end());
    // Adds to a 16-bit number stored low byte first. A carry out of it is lost, so the sum has to
    // stay below 65536.
    auto add16 = [&](std::size_t where, std::size_t n) {
        const auto v = static_cast<std::uint16_t>(test::le16(a, where) + n);
        a[where] = static_cast<std::uint8_t>(v);
        a[where + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // Both lengths have to grow by the block, or a reader would take the next structure from the
    // wrong place. With the 19-byte body used below the block is 23 bytes. The record starts
    // before the insertion, so last still holds, while the end record has moved and is located
    // again from the new size.
    add16(last + 30, block.size());
    add16(a.size() - 22 + 12, block.size());  // the central directory's size; it stays below 64 KiB here
    return a;
}

TEST(LibRules, WhatThePackagerNeverWritesIsRefused) {
    TempTree tree;
    const SealingKey key = keyOf(KeyHex);
    const bool windows = hostPaths().windows;
    // The length 5 is given because the text holds NUL bytes: made from the bare literal, the
    // string would end after its first byte.
    const std::string unicodePath = std::string("\x01\0\0\0\0", 5) + "other/name.txt";
    // One archive and a part of the message that has to refuse it. The archives are sealed with
    // the right key, so a refusal can come only from what they hold.
    struct Case {
        const char* what;
        Bytes archive;
        const char* refusal;  // nullptr: accepted on this host
    };
    // Entries are compared by where they would land, not by their spelling: "a/b" and "a\b" are
    // one place, and the file "x\y" is found to contain "x/y/z" even though it comes later. Two
    // directories that differ only in case may stand together, unlike two files, which on Windows
    // would overwrite one another. A name's closing slash and the type in its attributes have to
    // agree, except that a directory may carry a plain file's mode.
    const Case table[] = {
        {"the same name twice", archiveOf({{"./", 0x41ED0010}, {"a.txt"}, {"a.txt"}}), "entry \"a.txt\" appears twice"},
        {"the same directory twice", archiveOf({{"./", 0x41ED0010}, {"d/", 0x41ED0010}, {"d/", 0x41ED0010}}), "appears twice"},
        {"either slash", archiveOf({{"a/", 0x41ED0010}, {"a/b"}, {"a\\b"}}), "land in one place"},
        {"a file and a directory of one name", archiveOf({{"a"}, {"a/", 0x41ED0010}}), "land in one place"},
        {"an entry inside a file", archiveOf({{"a"}, {"a/b"}}), "entry \"a/b\" lies inside \"a\", which is a file"},
        {"inside a file named later", archiveOf({{"x/y/z"}, {"x\\y"}}), "lies inside \"x\\y\""},
        {"a name that climbs out", archiveOf({{"../x"}}), "climbs out"},
        {"an absolute name", archiveOf({{"/etc/x"}}), "is absolute"},
        {"a link", archiveOf({{"l", 0xA1FF0000, "a.txt"}}), "say symbolic link"},
        {"a reparse point", archiveOf({{"l", 0x00000400}}), "say symbolic link"},
        {"a named pipe", archiveOf({{"p", 0x11B60000}}), "say special file"},
        {"a device", archiveOf({{"c", 0x21B60000}}), "say special file"},
        {"a file marked as a directory", archiveOf({{"f", 0x41ED0000}}), "say directory, its name says file"},
        {"a file with the MS-DOS directory bit", archiveOf({{"f", 0x81A40010}}), "say directory"},
        {"another name for other readers",
         withExtraOnLast(archiveOf({{"plain.txt"}}), 0x7075,
                         ByteView(reinterpret_cast<const std::uint8_t*>(unicodePath.data()), unicodePath.size())),
         "another name"},
        // What depends on the host: names that are one on Windows.
        {"names equal but for case", archiveOf({{"A.txt"}, {"a.txt"}}), windows ? "land in one place" : nullptr},
        {"Greek names equal but for case", archiveOf({{"\xce\xa3.txt"}, {"\xcf\x83.txt"}}),
         windows ? "land in one place" : nullptr},
        {"two bytes that are not UTF-8", archiveOf({{"\xff.txt"}, {"\xfe.txt"}}), windows ? "land in one place" : nullptr},
        {"directories equal but for case", archiveOf({{"D/", 0x41ED0010}, {"d/x"}}), nullptr},
        {"a colon past the drive's place", archiveOf({{"ab/c:d"}}), windows ? "holds a colon" : nullptr},
        // Accepted everywhere.
        {"a regular file without a Unix type", archiveOf({{"f", 0x00000020}}), nullptr},
        {"a directory with a plain file's mode", archiveOf({{"d/", 0x81ED0000}}), nullptr},
        {"names that differ", archiveOf({{"ab"}, {"a/b"}, {"a.b"}, {"b/a"}}), nullptr},
        // A root that is a regular file: its one entry "." is the file, and only alone.
        {"the package of a single file", archiveOf({{".", 0x81A40000, "the file"}}), nullptr},
        {"a single file beside other entries", archiveOf({{"."}, {"a.txt"}}), "entry \".\" is a file that stands for"},
        {"a single file beside the root folder", archiveOf({{"./", 0x41ED0010}, {"."}}), "stands for the whole package"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        const std::string p = tree.str("rules.zip");
        writeFile(p, seal(c.archive, key));
        // Leaving out verification does not relax these rules: names and types are checked at the
        // open either way, with the same message.
        for (unsigned flags : {0u, MAPPACK_OPEN_NO_VERIFY}) {
            SCOPED_TRACE(flags);
            Opened o = openPackage(p, key, flags);
            if (!c.refusal) {
                EXPECT_EQ(o.status, MAPPACK_OK) << o.msg;
                continue;
            }
            EXPECT_EQ(o.status, MAPPACK_REFUSED) << "accepted";
            EXPECT_EQ(o.pkg, nullptr);
            EXPECT_NE(o.msg.find(c.refusal), std::string::npos) << o.msg;
        }
    }
}

TEST(LibFind, EitherSlashFindsAnEntryAsStored) {
    TempTree tree;
    const SealingKey key = keyOf(KeyHex);
    // As the Windows packager stores names, and as the Linux one does.
    writeFile(tree.str("p.zip"), seal(archiveOf({{"./", 0x41ED0010}, {"win/", 0x41ED0010}, {"win\\inner/", 0x41ED0010},
                                                 {"win\\inner\\a.txt", 0x81A40000, "A"}, {"lin/", 0x41ED0010},
                                                 {"lin/b.txt", 0x81A40000, "B"}, {"Case.txt"}}),
                                      key));
    Opened o = openPackage(tree.str("p.zip"), key);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    struct Case {
        const char* look;
        const char* finds;  // nullptr: not found
    };
    // The two slashes match each other at every place in a name, the last one too. Nothing else is
    // relaxed: case counts, a directory needs its closing slash, a file must not have one, and a
    // file's own name without its directories finds nothing. What comes back is the name as
    // stored.
    const Case table[] = {
        {"win\\inner\\a.txt", "win\\inner\\a.txt"},
        {"win/inner/a.txt", "win\\inner\\a.txt"},
        {"win/inner\\a.txt", "win\\inner\\a.txt"},
        {"lin/b.txt", "lin/b.txt"},
        {"lin\\b.txt", "lin/b.txt"},
        {"win/inner/", "win\\inner/"},
        {"win\\inner\\", "win\\inner/"},
        {"./", "./"},
        {"Case.txt", "Case.txt"},
        {"case.txt", nullptr},
        {"win/inner", nullptr},
        {"lin/b.txt/", nullptr},
        {"b.txt", nullptr},
        {"", nullptr},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.look);
        auto i = find(o.pkg, c.look);
        if (!c.finds) {
            EXPECT_FALSE(i);
            continue;
        }
        ASSERT_TRUE(i);
        EXPECT_EQ(nameOf(o.pkg, *i), c.finds);
    }
    std::size_t untouched = 77;
    EXPECT_EQ(mappack_find(o.pkg, "nothing", &untouched), MAPPACK_NOT_FOUND);
    // A lookup that finds nothing leaves the caller's index as it was, so the status has to be
    // looked at first.
    EXPECT_EQ(untouched, 77u);
}

TEST(LibFind, ThePackageOfASingleFileHoldsItAsTheEntryDot) {
    TempTree tree;
    const SealingKey key = keyOf(KeyHex);
    writeFile(tree.str("p.zip"), seal(archiveOf({{".", 0x81A40000, "one file"}}), key));
    Opened o = openPackage(tree.str("p.zip"), key);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    EXPECT_EQ(mappack_count(o.pkg), 1u);
    auto i = find(o.pkg, ".");
    ASSERT_TRUE(i);
    // "./" is the name of a root directory. It has to miss here, or a caller could take the file
    // for a folder.
    EXPECT_FALSE(find(o.pkg, "./"));
    std::array<std::uint8_t, 16> buf{};
    std::size_t done = 0;
    ASSERT_EQ(mappack_read(o.pkg, *i, 0, buf.data(), buf.size(), &done, nullptr, 0), MAPPACK_OK);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done)), "one file");
}

// Sets or removes an environment variable for the length of a test.
class EnvSetting {
public:
    // Keeps the name's pointer, not a copy, so the text has to outlive the object; the tests pass
    // literals.
    EnvSetting(const char* name, const std::optional<std::string>& value) : name_(name) { set(value); }
    // Removes the variable; a value it had before the test is not brought back.
    ~EnvSetting() { set(std::nullopt); }

private:
    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes a variable on Windows: such cases are skipped there.
        _putenv_s(name_, value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
#endif
    }
    const char* name_;
};

TEST(LibKey, TheEnvironmentGivesTheKeyByTheProgramsRules) {
    TempTree tree;
    const Bytes raw = randomBytes(32, 9);
    // Four key files: 32 raw bytes, 64 hex digits with one line break, half of the digits, and all
    // of them with two line breaks. The half is 32 characters long, exactly the size of a raw key,
    // so it could be read either way and is called ambiguous.
    tree.file("raw.key", std::string(raw.begin(), raw.end()));
    tree.file("hex.key", KeyHex + "\r\n");
    tree.file("half.key", KeyHex.substr(0, 32));
    tree.file("long.key", KeyHex + "\n\n");
    const SealingKey fromHex = keyOf(KeyHex);
    // The hex text as 32 bytes, to compare with what the library hands out.
    const Bytes hexKey(fromHex.bytes().begin(), fromHex.bytes().end());
    std::string upper = KeyHex;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
        const char* what;
        // The contents of the two variables, the key itself and the path of a key file; nullopt
        // leaves that variable unset.
        std::optional<std::string> value, file;
        std::optional<Bytes> key;  // nullopt: refused
        const char* text;
    };
    const Case table[] = {
        {"hex value", KeyHex, std::nullopt, hexKey, ""},
        {"upper-case hex value", upper, std::nullopt, hexKey, ""},
        {"raw file", std::nullopt, tree.str("raw.key"), raw, ""},
        {"hex file with CR LF", std::nullopt, tree.str("hex.key"), hexKey, ""},
        {"neither", std::nullopt, std::nullopt, std::nullopt, "neither MAPPACK_KEY nor MAPPACK_KEY_FILE is set"},
        {"both", KeyHex, tree.str("raw.key"), std::nullopt, "are both set"},
        {"short value", KeyHex.substr(2), std::nullopt, std::nullopt, "MAPPACK_KEY must hold exactly 64 hexadecimal digits"},
        {"not hex", std::string(63, 'a') + "g", std::nullopt, std::nullopt, "64 hexadecimal digits"},
        {"half a hex key in a file", std::nullopt, tree.str("half.key"), std::nullopt, "ambiguous"},
        {"two line breaks", std::nullopt, tree.str("long.key"), std::nullopt, "at most one line break"},
        {"missing file", std::nullopt, tree.str("none.key"), std::nullopt, "MAPPACK_KEY_FILE: "},
        {"empty value", "", std::nullopt, std::nullopt, "MAPPACK_KEY is set but empty"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        if (hostPaths().windows && c.value && c.value->empty()) continue;
        // Both variables are removed at the end of each round, so no case sees what the one before
        // it set.
        EnvSetting value("MAPPACK_KEY", c.value), file("MAPPACK_KEY_FILE", c.file);
        // Starts as zeros, which a refused call has to leave or restore: half a key must not reach
        // a caller who ignores the status.
        std::array<std::uint8_t, 32> got{};
        char msg[256];
        const int status = mappack_key_from_env(got.data(), msg, sizeof msg);
        if (c.key) {
            EXPECT_EQ(status, MAPPACK_OK) << msg;
            EXPECT_EQ(Bytes(got.begin(), got.end()), *c.key);
        } else {
            EXPECT_EQ(status, MAPPACK_ERROR);
            EXPECT_NE(std::string(msg).find(c.text), std::string::npos) << msg;
            EXPECT_EQ(got, (std::array<std::uint8_t, 32>{}));
        }
        // Starts at the third digit because the "short value" case leaves out the first two. The
        // same sixteen digits are then part of that value too, and would show up if a message
        // repeated it.
        EXPECT_EQ(std::string(msg).find(KeyHex.substr(2, 16)), std::string::npos) << "key material in " << msg;
        // The environment is the caller's: left as it was.
        const char* left = std::getenv("MAPPACK_KEY");
        // Reading the key must not remove or change the variable. An empty value is passed over.
        if (c.value && !c.value->empty()) {
            ASSERT_NE(left, nullptr);
            EXPECT_EQ(std::string(left), *c.value);
        }
    }
    EXPECT_EQ(mappack_key_from_env(nullptr, nullptr, 0), MAPPACK_ERROR);
}

TEST(LibVersion, IsTheProjectVersion) {
    const std::string version = mappack_version();
    EXPECT_EQ(version, MAPPACK_PROJECT_VERSION);
}

// "1.2.3" as MAPPACK_VERSION_NUMBER spells it.
long numberOf(const std::string& version) {
    // The text needs three numbers parted by dots.
    long parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (long& part : parts) {
        // The last number has no dot after it, so find gives npos and the length of the text takes
        // its place. "1.2.3" is cut at 0 to 1, 2 to 3 and 4 to 5.
        const std::size_t end = std::min(version.find('.', at), version.size());
        part = std::stol(version.substr(at, end - at));
        at = end + 1;
    }
    // "1.2.3" gives 1000000 + 2000 + 3 = 1002003. The order of versions is kept as long as the
    // second and third numbers stay below 1000.
    return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}

TEST(LibVersion, TheNumberIsTheHeadersTheLibrarysAndTheProjects) {
    // The constant was compiled into this test from the header, while the function answers from
    // the loaded library, so a library that does not belong to the header would show here.
    EXPECT_EQ(mappack_version_number(), MAPPACK_VERSION_NUMBER);
    EXPECT_EQ(mappack_version_number(), numberOf(MAPPACK_PROJECT_VERSION));
    EXPECT_EQ(mappack_version_number(), numberOf(mappack_version()));
}

// mappack_entry_info_at writes what it knows of the struct, zeros for what a
// newer header may add, and never past the size it is given.
TEST_F(LibPackage, EntryInfoIsEntryAtKeptToTheSizeTheCallerGives) {
    Opened o = openPackage(path, key);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    // Three sizes: the struct as this header has it, one that is 16 bytes longer as a later header
    // might have it, and a buffer with 8 bytes more to catch writing too far.
    constexpr std::size_t Known = sizeof(mappack_entry_info), Newer = Known + 16, Buffer = Newer + 8;
    for (std::size_t i = 0; i < mappack_count(o.pkg); ++i) {
        mappack_entry old{};
        ASSERT_EQ(mappack_entry_at(o.pkg, i, &old), MAPPACK_OK);
        for (const std::size_t size : {Known, Newer}) {
            SCOPED_TRACE(std::string(old.name) + ", size " + std::to_string(size));
            // Raw bytes, so that the space behind the struct can be watched too; aligned because
            // the library gets a pointer to the struct's type.
            alignas(mappack_entry_info) unsigned char bytes[Buffer];
            std::memset(bytes, 0xAB, sizeof bytes);
            char msg[64] = "untouched";
            ASSERT_EQ(mappack_entry_info_at(o.pkg, i, reinterpret_cast<mappack_entry_info*>(bytes), size, msg, sizeof msg),
                      MAPPACK_OK);
            EXPECT_STREQ(msg, "");
            // Copied into a real object before its fields are read, instead of reading them
            // through the byte array.
            mappack_entry_info info;
            std::memcpy(&info, bytes, Known);
            EXPECT_EQ(info.name, old.name);  // the same string, not a copy
            EXPECT_EQ(info.is_dir, old.is_dir);
            EXPECT_EQ(info.size, old.size);
            EXPECT_EQ(info.crc32, old.crc32);
            EXPECT_EQ(info.mode, old.mode);
            EXPECT_EQ(info.mtime, old.mtime);
            // With the known size this range is empty and holds trivially. With the larger one it
            // is the 16 added bytes, which a caller built against a later header would read as
            // fields without a value.
            EXPECT_TRUE(std::all_of(bytes + Known, bytes + size, [](unsigned char b) { return b == 0; }))
                << "fields this library does not know are not zero";
            // 24 bytes are watched after the known size and 8 after the larger one.
            EXPECT_TRUE(std::all_of(bytes + size, bytes + Buffer, [](unsigned char b) { return b == 0xAB; }))
                << "written past the size given";
        }
    }
    // Refused calls leave the struct alone and say why.
    struct Case {
        const char* what;
        const mappack_package* pkg;
        std::size_t index;
        bool info;
        std::size_t size;
        const char* says;
    };
    // Each row breaks one condition and keeps the others right, so the message can be tied to it.
    // A size one byte too small is refused outright, not answered with part of the struct.
    const Case table[] = {
        {"a size smaller than the struct", o.pkg, 0, true, Known - 1, "info_size"},
        {"an index out of range", o.pkg, 9, true, Known, "index 9 is not below the 9 entries"},
        {"no handle", nullptr, 0, true, Known, "pkg is NULL"},
        {"no struct", o.pkg, 0, false, Known, "info is NULL"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        alignas(mappack_entry_info) unsigned char bytes[Buffer];
        std::memset(bytes, 0xAB, sizeof bytes);
        char msg[128] = "";
        EXPECT_EQ(mappack_entry_info_at(c.pkg, c.index, c.info ? reinterpret_cast<mappack_entry_info*>(bytes) : nullptr,
                                        c.size, msg, sizeof msg),
                  MAPPACK_ERROR);
        EXPECT_NE(std::string(msg).find(c.says), std::string::npos) << msg;
        // Not even zeros are written on failure, unlike a failed read or digest, which clears the
        // caller's buffer.
        EXPECT_TRUE(std::all_of(bytes, bytes + Buffer, [](unsigned char b) { return b == 0xAB; })) << "written on failure";
    }
}

// The status-giving forms of count, find and the digest: the same answers,
// and every failure says why in msg.
TEST_F(LibPackage, CountFindAndDigestWithAStatusSayWhyTheyFail) {
    Opened o = openPackage(path, key);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    std::size_t count = 0;
    char msg[128] = "untouched";
    ASSERT_EQ(mappack_entry_count(o.pkg, &count, msg, sizeof msg), MAPPACK_OK);
    EXPECT_EQ(count, mappack_count(o.pkg));
    EXPECT_STREQ(msg, "");
    // Both slashes are used on every host, whichever one the packager stored.
    for (const std::string name : {"sub/big.bin", "sub\\big.bin", "./", "sub/inner/"}) {
        SCOPED_TRACE(name);
        std::size_t index = 99;
        // Put back for each name, so that the empty message comes from this call and not from the
        // last one.
        std::strcpy(msg, "untouched");
        ASSERT_EQ(mappack_find_entry(o.pkg, name.c_str(), &index, msg, sizeof msg), MAPPACK_OK);
        EXPECT_EQ(index, find(o.pkg, name.c_str()));
        EXPECT_STREQ(msg, "");
    }
    std::array<std::uint8_t, 16> md5{};
    ASSERT_EQ(mappack_package_md5(o.pkg, md5.data(), msg, sizeof msg), MAPPACK_OK) << msg;
    auto digest = crypto::Md5::create();
    ASSERT_TRUE(digest && digest->update(package));
    EXPECT_EQ(md5, digest->finish().value());

    // No entry has this index. All cases share it, so a single write by a failed find would be
    // seen.
    std::size_t index = 77;
    struct Case {
        const char* what;
        // Each call is wrapped so that the message buffer is the only thing left open: the loop
        // can then make the same call with a large buffer and with a tiny one.
        std::function<int(char*, std::size_t)> call;
        int status;
        const char* says;
    };
    // A null argument is an error and the message names it. A name that is not in the package has
    // its own status, and the message shows it in escaped form.
    const Case table[] = {
        {"count, no handle", [&](char* m, std::size_t n) { return mappack_entry_count(nullptr, &count, m, n); },
         MAPPACK_ERROR, "pkg is NULL"},
        {"count, nowhere to put it", [&](char* m, std::size_t n) { return mappack_entry_count(o.pkg, nullptr, m, n); },
         MAPPACK_ERROR, "count is NULL"},
        {"find, no handle", [&](char* m, std::size_t n) { return mappack_find_entry(nullptr, "a.txt", &index, m, n); },
         MAPPACK_ERROR, "pkg is NULL"},
        {"find, no name", [&](char* m, std::size_t n) { return mappack_find_entry(o.pkg, nullptr, &index, m, n); },
         MAPPACK_ERROR, "name is NULL"},
        {"find, a name no entry has, shown escaped",
         [&](char* m, std::size_t n) { return mappack_find_entry(o.pkg, "sub/\x1b[2Jbig.bin", &index, m, n); },
         MAPPACK_NOT_FOUND, "no entry is named \"sub/\\x1b[2Jbig.bin\""},
        {"find, a directory without its slash", [&](char* m, std::size_t n) { return mappack_find_entry(o.pkg, "sub", &index, m, n); },
         MAPPACK_NOT_FOUND, "no entry is named \"sub\""},
        {"digest, no handle", [&](char* m, std::size_t n) { return mappack_package_md5(nullptr, md5.data(), m, n); },
         MAPPACK_ERROR, "pkg is NULL"},
        {"digest, nowhere to put it", [&](char* m, std::size_t n) { return mappack_package_md5(o.pkg, nullptr, m, n); },
         MAPPACK_ERROR, "md5 is NULL"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        char why[128] = "";
        EXPECT_EQ(c.call(why, sizeof why), c.status);
        EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
        EXPECT_EQ(index, 77u) << "the index set on failure";
        // A message cut to the buffer is still terminated.
        char small[4];
        std::memset(small, 'x', sizeof small);
        // The buffer is full of 'x', so a length of 3 means that the library put the terminator in
        // the fourth byte. The status does not depend on how much of the message fits.
        EXPECT_EQ(c.call(small, sizeof small), c.status);
        EXPECT_EQ(std::strlen(small), 3u);
    }
}

// The digest of a package changed after a verified open: refused, with
// zeros, where the deprecated form has only the zeros to say it.
TEST_F(LibPackage, TheDigestOfAPackageChangedAfterItsOpenIsRefused) {
    if (hostPaths().windows) GTEST_SKIP() << "nobody can write the package while it is open";
    Opened o = openPackage(path, key);
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    {
        // The stream lives in a block of its own, so it is closed, and the changed byte is in the
        // file, before the digest is asked for.
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(package.size() / 2));
        f.put(static_cast<char>(package[package.size() / 2] ^ 1));
    }
    std::array<std::uint8_t, 16> md5;
    md5.fill(0xEE);
    char msg[256] = "";
    EXPECT_EQ(mappack_package_md5(o.pkg, md5.data(), msg, sizeof msg), MAPPACK_REFUSED);
    EXPECT_NE(std::string(msg).find("changed after it was opened"), std::string::npos) << msg;
    EXPECT_EQ(md5, (std::array<std::uint8_t, 16>{}));
    // Put back, the digest can be had: a failure is not kept.
    writeFile(path, package);
    // writeFile rewrote the same file in place, so the handle reads the original bytes again. Had
    // the earlier refusal been stored, this call would still fail.
    ASSERT_EQ(mappack_package_md5(o.pkg, md5.data(), msg, sizeof msg), MAPPACK_OK) << msg;
    auto digest = crypto::Md5::create();
    ASSERT_TRUE(digest && digest->update(package));
    EXPECT_EQ(md5, digest->finish().value());
}

// No lock is held while the digest reads the file: with one thread's digest
// stopped in the middle of its read, another's digest and reads complete.
// The stopped thread waits for the other to be done; were the other to wait
// for it in turn, it gives up after a while and the test fails.
TEST_F(LibPackage, TheDigestHoldsNoLockWhileItReads) {
    // Run both ways, since with verification the digest also checks what it reads against what the
    // open saw, and without it there is nothing to check against.
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verified" : "unverified");
        auto reader = PackageReader::open(path, true);
        ASSERT_TRUE(reader);
        std::mutex m;
        std::condition_variable changed;
        // All four are shared between the threads and guarded by m. armed lets the callback act,
        // stopped says that the slow thread is held, othersDone lets it go, and gaveUp records
        // that it waited in vain.
        bool armed = false, stopped = false, othersDone = false, gaveUp = false;
        std::thread::id stopping;
        // Set before the reader is handed to OpenedPackage, so it also runs for the reads made by
        // the open. Those pass straight through, because armed is still false.
        reader->afterEachRead([&](std::uint64_t, std::size_t) {
            std::unique_lock lock(m);
            // Stops one thread, once: the main thread's reads and the slow thread's later ones go
            // on. Without the check of the thread's id the second digest would stop as well.
            if (!armed || std::this_thread::get_id() != stopping || stopped) return;
            stopped = true;
            changed.notify_all();
            // The lock is given up during the wait, so the other thread can set othersDone. The
            // result is false only if that has not happened after 20 seconds, which turns a
            // deadlock into a failed test.
            gaveUp = !changed.wait_for(lock, std::chrono::seconds(20), [&] { return othersDone; });
        });
        auto opened = OpenedPackage::open(std::move(*reader), key.bytes(),
                                          {.verify = verify, .checkBlock = verify ? OpenedPackage::DefaultCheckBlock : 0});
        ASSERT_TRUE(opened) << opened.error().text;
        const OpenedPackage& p = **opened;
        auto digest = crypto::Md5::create();
        ASSERT_TRUE(digest && digest->update(package));
        const crypto::Md5Digest want = digest->finish().value();
        // Empty until the slow thread has its result. The main thread looks at it only after the
        // join, so it needs no lock.
        std::optional<Result<crypto::Md5Digest>> first;
        std::thread slow([&] {
            {
                // The thread's id is recorded before armed is set, under the same lock, so the
                // callback cannot see one without the other.
                std::lock_guard lock(m);
                stopping = std::this_thread::get_id();
                armed = true;
            }
            first.emplace(p.md5());
        });
        {
            // Waits until the slow thread really is inside its read. Started earlier, the second
            // digest could finish first and prove nothing.
            std::unique_lock lock(m);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; }));
        }
        // Both calls run while the first digest is held. A lock kept across its reads would block
        // one of them here until the slow thread gives up.
        auto second = p.md5();
        Bytes buf(5);
        auto read = p.read(*p.entries().find("a.txt"), 0, buf);
        {
            // Set under the mutex, so the change cannot fall between the waiting thread's check
            // and its sleep and be missed.
            std::lock_guard lock(m);
            othersDone = true;
        }
        changed.notify_all();
        slow.join();
        EXPECT_FALSE(gaveUp) << "the second digest waited for the first";
        ASSERT_TRUE(second) << second.error().text;
        EXPECT_EQ(*second, want);
        ASSERT_TRUE(read);
        EXPECT_EQ(buf, (Bytes{'h', 'e', 'l', 'l', 'o'}));
        // The thread that was held up also has to reach the right digest, although another one was
        // computed in between.
        ASSERT_TRUE(first && *first) << (*first).error().text;
        EXPECT_EQ(**first, want);
    }
}

// Open files of this process, where the host tells them; -1 where it does not
// (under Wine, /proc/self/fd lists the emulator's own descriptors).
long openFiles() {
#ifdef _WIN32
    // A constant, so a comparison of two calls holds where the number cannot be had.
    return -1;
#endif
    std::error_code error;
    fsys::directory_iterator it("/proc/self/fd", error);
    if (error) return -1;
    // The listing's own descriptor is counted too. It is there each time, so the difference
    // between two calls is what means something, not the number itself.
    return std::distance(it, fsys::directory_iterator());
}

struct Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // The default cannot be reached, so nothing is cancelled unless a test sets it.
    std::size_t cancelAt = SIZE_MAX;  // the call that cancels
    // A static function, since the C interface takes a plain function pointer; the object comes
    // back through user and has to live as long as opens may report to it.
    static int report(std::uint64_t done, std::uint64_t total, void* user) {
        auto* self = static_cast<Progress*>(user);
        self->calls.emplace_back(done, total);
        // The call has just been added, so size minus one is its index, counted from 0. A result
        // other than 0 cancels: with cancelAt = 0 the first call already returns 1.
        return self->calls.size() - 1 == self->cancelAt ? 1 : 0;
    }
};

// A package of a few of the reader's blocks, so that an open reports several times.
class LibLargePackage : public ::testing::Test {
protected:
    void SetUp() override {
        // 3158073 bytes, so that verifying takes several steps, and not a round number, so that
        // the last step is shorter.
        tree.file("map/big.bin", std::string(3 * 1024 * 1024 + 12345, 'q'));
        tree.file("map/small.txt", "small\n");
        tree.dir("map");
        VectorSink sink;
        ASSERT_TRUE(compressDir(tree.str("map"), sink, {}));
        package = seal(sink.bytes, key);
        path = tree.str("large.zip");
        writeFile(path, package);
    }

    // As openPackage, but with an options object, which may be null. Status, message and handle
    // start with values the library has to replace.
    Opened openWith(const mappack_open_options* opts) {
        Opened o;
        char msg[512];
        std::memset(msg, 'x', sizeof msg);
        o.pkg = reinterpret_cast<mappack_package*>(&o);
        o.status = mappack_open_with(path.c_str(), key.bytes().data(), opts, &o.pkg, msg, sizeof msg);
        o.msg = msg;
        return o;
    }

    TempTree tree;
    Bytes package;
    std::string path;
    SealingKey key = keyOf(KeyHex);
};

TEST_F(LibLargePackage, AVerifyingOpenReportsItsProgressFromNoneToAll) {
    // Freed by the library's own function, not by delete, since the library allocated it.
    std::unique_ptr<mappack_open_options, void (*)(mappack_open_options*)> opts(mappack_open_options_new(),
                                                                               mappack_open_options_free);
    ASSERT_NE(opts, nullptr);
    Progress progress;
    mappack_open_options_set_progress(opts.get(), Progress::report, &progress);
    Opened o = openWith(opts.get());
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    EXPECT_EQ(o.msg, "");
    // One call at 0 and at least three more, so that the checks of order below have something to
    // compare.
    ASSERT_GE(progress.calls.size(), 4u);
    EXPECT_EQ(progress.calls.front().first, 0u);
    EXPECT_EQ(progress.calls.back().first, package.size());
    // The total has to stay the same and the amount done to grow with every call: a repeated value
    // would fail too. From 0 at the front and the full size at the back, this gives a progress bar
    // that does not step back.
    for (std::size_t k = 0; k < progress.calls.size(); ++k) {
        EXPECT_EQ(progress.calls[k].second, package.size()) << k;
        if (k > 0) {
            EXPECT_GT(progress.calls[k].first, progress.calls[k - 1].first) << k;
        }
    }
    std::size_t i = 0;
    ASSERT_EQ(mappack_find(o.pkg, "small.txt", &i), MAPPACK_OK);
    char buf[16];
    std::size_t done = 0;
    ASSERT_EQ(mappack_read(o.pkg, i, 0, buf, sizeof buf, &done, nullptr, 0), MAPPACK_OK);
    EXPECT_EQ(std::string(buf, done), "small\n");

    // The same options again, without verification: nothing to report.
    progress.calls.clear();
    // The callback set earlier stays in the options when the flags change, so the empty list means
    // that this open did not report, not that nobody was listening.
    mappack_open_options_set_flags(opts.get(), MAPPACK_OPEN_NO_VERIFY);
    o = openWith(opts.get());
    ASSERT_EQ(o.status, MAPPACK_OK) << o.msg;
    EXPECT_TRUE(progress.calls.empty());

    // No options are mappack_open's defaults; options are checked by the open.
    o = openWith(nullptr);
    EXPECT_EQ(o.status, MAPPACK_OK) << o.msg;
    // The setter has no status to give, so it takes a flag nobody knows and the error appears at
    // the open.
    mappack_open_options_set_flags(opts.get(), 0x80);
    o = openWith(opts.get());
    EXPECT_EQ(o.status, MAPPACK_ERROR);
    EXPECT_EQ(o.pkg, nullptr);
    EXPECT_NE(o.msg.find("unknown flags"), std::string::npos) << o.msg;
    // Setters on no options do nothing, and freeing none is fine.
    mappack_open_options_set_flags(nullptr, 0);
    mappack_open_options_set_progress(nullptr, Progress::report, nullptr);
    mappack_open_options_free(nullptr);
}

// A cancel at any call, the first and the last too, stops the open there:
// its own status, no handle, and the file closed.
TEST_F(LibLargePackage, ACancelledOpenStopsAtOnceAndKeepsNothing) {
    std::unique_ptr<mappack_open_options, void (*)(mappack_open_options*)> opts(mappack_open_options_new(),
                                                                               mappack_open_options_free);
    ASSERT_NE(opts, nullptr);
    Progress all;
    mappack_open_options_set_progress(opts.get(), Progress::report, &all);
    // A full run first, to learn how many calls there are. The Opened is a temporary and is closed
    // at the end of this line, before the open files are counted.
    ASSERT_EQ(openWith(opts.get()).status, MAPPACK_OK);
    ASSERT_GE(all.calls.size(), 4u);
    const long filesBefore = openFiles();
    for (std::size_t k = 0; k < all.calls.size(); ++k) {
        SCOPED_TRACE("cancelled at call " + std::to_string(k));
        Progress progress;
        // One open for each call the full run made, cancelled at exactly that call. The last one
        // reports everything as done, yet cancelling there must still give no handle.
        progress.cancelAt = k;
        mappack_open_options_set_progress(opts.get(), Progress::report, &progress);
        Opened o = openWith(opts.get());
        EXPECT_EQ(o.status, MAPPACK_CANCELLED);
        EXPECT_EQ(o.pkg, nullptr);
        EXPECT_NE(o.msg.find("cancelled"), std::string::npos) << o.msg;
        // The calls up to and including the one that cancelled, and none after: for k = 2 that is
        // three.
        EXPECT_EQ(progress.calls.size(), k + 1) << "called again after it cancelled";
        EXPECT_EQ(openFiles(), filesBefore) << "a file left open";
        // Nothing holds the package: it can be moved away and back.
        std::error_code moved;
        // Windows would refuse the rename while the file is open. It is moved back because the
        // next round opens it again.
        fsys::rename(path, path + ".moved", moved);
        ASSERT_FALSE(moved) << moved.message();
        fsys::rename(path + ".moved", path, moved);
        ASSERT_FALSE(moved) << moved.message();
    }
}

}  // namespace
}  // namespace mappack

namespace mappack {
namespace {

using test::OtherPub;
using test::signatureOf;
using test::SignerPub;

// minisign -Sm -l by the key above: a legacy signature over the whole file.
constexpr std::string_view LegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWR7jD3qaPwd2XySSrCBSWW2dWIOvmnyrgGQsd4kVVcjkmuQYp3JEAxzlAqCgx9d9EePmtaL2X1McfVISW0CubvZOTa2Viy5LQw=\n"
    "trusted comment: timestamp:1798986268\tfile:data\n"
    "1YLU68MiZNLg8VYHajootP1JivyjnajCOLiV70ztYh4eV1nAqfYny8zyTTu0qPTgADsnOkKwFp5tm/NyjjpNDg==\n";


TEST_F(LibPackage, TrustedKeysRequireASignatureBesideThePackage) {
    // The trusted keys are given to the library as paths, so the public keys have to be in files.
    writeFile(tree.str("signer.pub"), ByteView(reinterpret_cast<const std::uint8_t*>(SignerPub.data()), SignerPub.size()));
    writeFile(tree.str("other.pub"), ByteView(reinterpret_cast<const std::uint8_t*>(OtherPub.data()), OtherPub.size()));
    auto hasher = crypto::Md5::create();
    ASSERT_TRUE(hasher);
    ASSERT_TRUE(hasher->update(package));
    auto digest = hasher->finish();
    ASSERT_TRUE(digest);
    // The digest in hexadecimal, as the signature's trusted comment carries it. It ties the signed
    // comment to this very package.
    const std::string md5 = hexDigest(*digest);
    // Builds the trusted comment: fields parted by tabs, of which the cases vary the md5 and the
    // release number.
    const auto comment = [&](const std::string& digest, int release) {
        return "timestamp:1700000000\tfile:p.zip\tmd5:" + digest + "\trelease:" + std::to_string(release);
    };
    const Bytes other = randomBytes(100, 9);
    std::string changedComment = signatureOf(package, comment(md5, 5));
    // Altered after signing, with both texts nine characters long. The signature over the package
    // still holds, so the comment's own signature has to catch it; otherwise an old release could
    // pass for a new one.
    changedComment.replace(changedComment.find("release:5"), 9, "release:9");
    struct Case {
        const char* what;
        std::optional<std::string> signature;  // none: no .minisig
        std::vector<std::string> keys;
        std::uint64_t minRelease;
        unsigned flags;
        int status;
        const char* named;
    };
    // A signature may come from any one of the trusted keys, and a release equal to the lowest one
    // wanted is accepted: 5 passes against 5 and 4 does not. The case with another md5 is signed
    // correctly in both parts and fails only because its comment names a different package. Asking
    // for keys without verification is the caller's error, not a refusal of the package.
    const Case cases[] = {
        {"good", signatureOf(package, comment(md5, 5)), {"signer.pub"}, 0, 0, MAPPACK_OK, ""},
        {"good among keys, its release", signatureOf(package, comment(md5, 5)), {"other.pub", "signer.pub"}, 5, 0,
         MAPPACK_OK, ""},
        {"missing", std::nullopt, {"signer.pub"}, 0, 0, MAPPACK_REFUSED, "no signature"},
        {"another key", signatureOf(package, comment(md5, 5)), {"other.pub"}, 0, 0, MAPPACK_REFUSED,
         "which is not a trusted key"},
        {"other bytes", signatureOf(other, comment(md5, 5)), {"signer.pub"}, 0, 0, MAPPACK_REFUSED, "does not verify"},
        {"trusted comment changed", changedComment, {"signer.pub"}, 0, 0, MAPPACK_REFUSED,
         "trusted comment does not verify"},
        {"legacy", std::string(LegacySignature), {"signer.pub"}, 0, 0, MAPPACK_REFUSED, "legacy signature"},
        {"older release", signatureOf(package, comment(md5, 4)), {"signer.pub"}, 5, 0, MAPPACK_REFUSED,
         "release 4 is older"},
        {"another md5", signatureOf(package, comment(std::string(32, '0'), 5)), {"signer.pub"}, 0, 0, MAPPACK_REFUSED,
         "names md5"},
        {"no verifying", signatureOf(package, comment(md5, 5)), {"signer.pub"}, 0, MAPPACK_OPEN_NO_VERIFY,
         MAPPACK_ERROR, "needs a verifying open"},
        {"no key file", signatureOf(package, comment(md5, 5)), {"nowhere.pub"}, 0, 0, MAPPACK_ERROR, "nowhere.pub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case uses the same path, so a signature from the one before would otherwise be
        // found by "missing".
        fsys::remove(path + ".minisig");
        if (c.signature) {
            writeFile(path + ".minisig", ByteView(reinterpret_cast<const std::uint8_t*>(c.signature->data()), c.signature->size()));
        }
        mappack_open_options* opts = mappack_open_options_new();
        ASSERT_NE(opts, nullptr);
        // Adding a key succeeds even for "nowhere.pub": the file is read by the open, which is
        // where that case fails and names it.
        for (const std::string& k : c.keys) ASSERT_EQ(mappack_open_options_add_trusted_key(opts, tree.str(k).c_str()), MAPPACK_OK);
        mappack_open_options_set_min_release(opts, c.minRelease);
        mappack_open_options_set_flags(opts, c.flags);
        Opened o;
        char msg[512];
        o.status = mappack_open_with(path.c_str(), key.bytes().data(), opts, &o.pkg, msg, sizeof msg);
        o.msg = msg;
        // Freed before the handle is used, so the reads below also show that an open package does
        // not need its options.
        mappack_open_options_free(opts);
        EXPECT_EQ(o.status, c.status) << o.msg;
        // An empty text is found in every message, so for the good cases this holds of itself.
        EXPECT_NE(o.msg.find(c.named), std::string::npos) << o.msg;
        if (c.status != MAPPACK_OK) {
            EXPECT_EQ(o.pkg, nullptr);
            continue;
        }
        // The handle reads on after the open, its signature long checked.
        auto i = find(o.pkg, "a.txt");
        ASSERT_TRUE(i);
        std::array<std::uint8_t, 5> got{};
        std::size_t n = 0;
        ASSERT_EQ(mappack_read(o.pkg, *i, 0, got.data(), got.size(), &n, msg, sizeof msg), MAPPACK_OK);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n)), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    }
    EXPECT_EQ(mappack_open_options_add_trusted_key(nullptr, "signer.pub"), MAPPACK_ERROR);
    mappack_open_options* opts = mappack_open_options_new();
    // An empty path and a null one are turned away at once, unlike the path of a file that does
    // not exist.
    EXPECT_EQ(mappack_open_options_add_trusted_key(opts, ""), MAPPACK_ERROR);
    EXPECT_EQ(mappack_open_options_add_trusted_key(opts, nullptr), MAPPACK_ERROR);
    mappack_open_options_free(opts);
    mappack_open_options_set_min_release(nullptr, 3);
}

}  // namespace
}  // namespace mappack
