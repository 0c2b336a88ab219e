// Whole archives of small fixture trees, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "pack/archive.h"
#include "platform/crc32.h"
#include "pack/read_ahead.h"
#include "support/record_fields.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

using test::expectFields;
using test::le16;
using test::le32;
using test::readAll;
using test::TempTree;
namespace fsys = std::filesystem;

constexpr std::uint16_t DosTime = 0x28C4;
constexpr std::uint16_t DosDate = 0x5264;
constexpr auto Mtime = static_cast<std::uint32_t>(TempTree::FixedTime);

// Windows has only the read-only attribute: writable files are 0666, directories 0777.
std::uint32_t writableFileMode() { return hostPaths().windows ? 0x81B6 : 0x81A4; }
std::uint32_t directoryMode() { return hostPaths().windows ? 0x41FF : 0x41ED; }

// With small files read ahead, as the packager does.
Bytes archiveOf(const std::string& root) {
    auto readAhead = ReadAhead::start();
    EXPECT_TRUE(readAhead) << (readAhead ? "" : readAhead.error().text);
    VectorSink sink;
    auto r = compressDir(root, sink, {}, {}, nullptr, readAhead ? readAhead->get() : nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return sink.bytes;
}

struct Entry {
    std::size_t localAt;
    std::size_t centralAt;
    std::string name;
    std::uint16_t flags;
    std::uint32_t attrs;
    std::uint32_t crc;
    std::uint32_t size;
};

void expectLocal(const Bytes& b, const Entry& e) {
    SCOPED_TRACE(e.name);
    expectFields(b, e.localAt, {
        {"local signature", 0, 4, 0x04034B50},
        {"version needed", 4, 2, 20},
        {"flags", 6, 2, e.flags},
        {"method", 8, 2, 0},
        {"time", 10, 2, DosTime},
        {"date", 12, 2, DosDate},
        {"CRC-32", 14, 4, 0},
        {"compressed size", 18, 4, 0},
        {"size", 22, 4, 0},
        {"name length", 26, 2, e.name.size()},
        {"extra length", 28, 2, 9},
        {"modification time", 30 + e.name.size() + 5, 4, Mtime},
    });
    EXPECT_EQ(std::string(b.begin() + e.localAt + 30, b.begin() + e.localAt + 30 + e.name.size()), e.name);
}

void expectCentral(const Bytes& b, const Entry& e) {
    SCOPED_TRACE(e.name);
    const std::size_t at = e.centralAt;
    expectFields(b, at, {
        {"central signature", 0, 4, 0x02014B50},
        {"version made by", 4, 2, 0x0314},
        {"version needed", 6, 2, 20},
        {"flags", 8, 2, e.flags},
        {"time", 12, 2, DosTime},
        {"date", 14, 2, DosDate},
        {"CRC-32", 16, 4, e.crc},
        {"compressed size", 20, 4, e.size},
        {"size", 24, 4, e.size},
        {"name length", 28, 2, e.name.size()},
        {"extra length", 30, 2, 9},
        {"external attributes", 38, 4, e.attrs},
        {"local header offset", 42, 4, e.localAt},
        {"modification time", 46 + e.name.size() + 5, 4, Mtime},
    });
    EXPECT_EQ(std::string(b.begin() + at + 46, b.begin() + at + 46 + e.name.size()), e.name);
}

void expectEnd(const Bytes& b, std::size_t at, std::uint16_t entries, std::uint32_t cdSize, std::uint32_t cdOffset) {
    ASSERT_EQ(b.size(), at + 22);
    expectFields(b, at, {
        {"end signature", 0, 4, 0x06054B50},
        {"entries on this disk", 8, 2, entries},
        {"entries", 10, 2, entries},
        {"central directory size", 12, 4, cdSize},
        {"central directory offset", 16, 4, cdOffset},
    });
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { fsys::permissions(tree.root(), fsys::perms(0755)); }
    void fixRootTime() { tree.touch("", TempTree::FixedTime); }
    TempTree tree;
};

TEST_F(ArchiveTest, EmptyDirectoryIs120Bytes) {
    fixRootTime();
    Bytes b = archiveOf(tree.str());
    ASSERT_EQ(b.size(), 120u);
    Entry root{0, 41, "./", 0x0000, (directoryMode() << 16) | 0x10, 0, 0};
    expectLocal(b, root);
    expectCentral(b, root);
    expectEnd(b, 98, 1, 57, 41);
}

TEST_F(ArchiveTest, LoneThreeByteFileIs243Bytes) {
    tree.file("a.txt", "abc");
    fixRootTime();
    Bytes b = archiveOf(tree.str());
    ASSERT_EQ(b.size(), 243u);
    Entry root{0, 104, "./", 0x0000, (directoryMode() << 16) | 0x10, 0, 0};
    Entry file{41, 161, "a.txt", 0x0008, writableFileMode() << 16, 0x352441C2, 3};
    expectLocal(b, root);
    expectLocal(b, file);
    EXPECT_EQ(std::string(b.begin() + 85, b.begin() + 88), "abc");
    expectFields(b, 88, {
        {"descriptor signature", 0, 4, 0x08074B50},
        {"descriptor CRC-32", 4, 4, 0x352441C2},
        {"descriptor compressed size", 8, 4, 3},
        {"descriptor size", 12, 4, 3},
    });
    expectCentral(b, root);
    expectCentral(b, file);
    expectEnd(b, 221, 2, 117, 104);
}

TEST_F(ArchiveTest, EntriesComeInByteOrderDepthFirst) {
    tree.file("a.txt", "");
    tree.file("B.txt", "");
    tree.file("a/x", "");
    tree.touch("a", TempTree::FixedTime);
    fixRootTime();
    Bytes b = archiveOf(tree.str());
    const char sep = hostPaths().separator();
    const std::string nested = std::string("a") + sep + "x";
    struct Want {
        std::string name;
        std::uint16_t flags;
    };
    const Want want[] = {{"./", 0}, {"B.txt", 8}, {"a/", 0}, {nested, static_cast<std::uint16_t>(sep == '/' ? 8 : 0x808)},
                         {"a.txt", 8}};
    std::size_t at = 0;
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(le32(b, at), 0x04034B50u);
        EXPECT_EQ(le16(b, at + 6), w.flags);
        EXPECT_EQ(std::string(b.begin() + at + 30, b.begin() + at + 30 + le16(b, at + 26)), w.name);
        at += 30 + w.name.size() + 9 + ((w.flags & 8) ? 16 : 0);
    }
    EXPECT_EQ(le32(b, at), 0x02014B50u);
}

// Wide directories are read ahead on another thread: the archive must still
// hold every file's own bytes, in order, whatever the sizes (empty, around the
// read-ahead limit, larger than the copy buffer) and with directories between
// the files. Run several times, since the two threads race differently.
TEST_F(ArchiveTest, WideDirectoriesKeepOrderAndContent) {
    std::map<std::string, std::string> files;
    const std::size_t sizes[] = {0, 1, 1023, 65535, 65536, 65537, (1 << 20) + 5, 7};
    const char sep = hostPaths().separator();
    for (int i = 0; i < 300; ++i) {
        std::string name = "f";
        name += std::to_string(1000 + i);
        std::string content(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
        if (!content.empty()) content[0] = static_cast<char>(i);
        tree.file(name, content);
        files[name] = content;
        if (i % 50 == 0) {
            const std::string sub = name + "d";
            for (int k = 0; k < 3; ++k) {
                std::string inner = "g";
                inner += std::to_string(k);
                tree.file(std::filesystem::path(sub) / inner, inner + name);
                files[sub + sep + inner] = inner + name;
            }
        }
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Bytes b = archiveOf(tree.str());
        std::vector<std::string> order;
        std::size_t at = le32(b, b.size() - 6);
        while (le32(b, at) == 0x02014B50u) {
            const std::size_t nameLen = le16(b, at + 28);
            std::string name(b.begin() + at + 46, b.begin() + at + 46 + nameLen);
            const std::size_t local = le32(b, at + 42);
            const std::uint32_t size = le32(b, at + 24);
            if (!name.ends_with("/")) {
                ASSERT_TRUE(files.contains(name)) << name;
                const std::string& want = files[name];
                ASSERT_EQ(size, want.size()) << name;
                const std::size_t data = local + 30 + le16(b, local + 26) + le16(b, local + 28);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), b.begin() + data,
                                       [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; }))
                    << name;
                EXPECT_EQ(le32(b, at + 16), checksum::crc32(0, ByteView(b).subspan(data, size))) << name;
                order.push_back(name);
            }
            at += 46 + nameLen + le16(b, at + 30);
        }
        std::vector<std::string> sorted;
        for (const auto& [name, content] : files) sorted.push_back(name);
        // Byte order per directory, depth first: here the same as sorting whole paths,
        // since every directory's name ends in a letter after the files' digits.
        EXPECT_EQ(order, sorted);
    }
}

// A directory that changes between its lookup and its opening is refused
// rather than walked: swapped for a link (which would lead the walk anywhere)
// or for another directory.
TEST_F(ArchiveTest, ADirectorySwappedAfterItsLookupIsRefused) {
    tree.dir("d");
    tree.dir("elsewhere");
    auto looked = fs::statNoFollow(tree.str("d"));
    ASSERT_TRUE(looked);
    // Opened and listed as the walk does; a host may check at either step.
    auto listAs = [&](const std::string& path) -> Result<> {
        auto dir = fs::Directory::open(path, *looked, false);
        if (!dir) return passUp(dir);
        auto entries = dir->list();
        if (!entries) return passUp(entries);
        return {};
    };
    const std::string want =
        "open " + tree.str("d") + ": changed during the walk; it is not the directory that was looked up";

    fsys::rename(tree.root() / "d", tree.root() / "d.old");
    tree.dir("d");
    auto other = listAs(tree.str("d"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text, want);
    // The same object under its own name lists.
    auto same = listAs(tree.str("d.old"));
    EXPECT_TRUE(same) << same.error().text;

    fsys::remove(tree.root() / "d");
    std::error_code linkError;
    fsys::create_directory_symlink("elsewhere", tree.root() / "d", linkError);
    if (linkError && hostPaths().windows) GTEST_SKIP() << "no symbolic links: " << linkError.message();
    ASSERT_FALSE(linkError) << linkError.message();
    auto viaLink = listAs(tree.str("d"));
    ASSERT_FALSE(viaLink);
    EXPECT_EQ(viaLink.error().text, want);
}

TEST_F(ArchiveTest, ModesAndReadOnlyBit) {
    tree.file("ro", "r");
    fsys::permissions(tree.root() / "ro", fsys::perms(0444));
    tree.dir("rodir");
    fsys::permissions(tree.root() / "rodir", fsys::perms(0555));
    tree.file("x", "");
    fsys::permissions(tree.root() / "x", fsys::perms(04755) | fsys::perms::set_gid | fsys::perms::sticky_bit);
    tree.touch("x", TempTree::FixedTime);
    // Windows programs here cannot make symbolic links (mingw's library, Wine).
    std::error_code linkError;
    fsys::create_symlink("x", tree.root() / "link", linkError);
    if (!hostPaths().windows) {
        ASSERT_FALSE(linkError) << linkError.message();
    }
    Bytes b = archiveOf(tree.str());

    // Central headers carry the attributes; walk them in order.
    std::uint32_t cdOffset = le32(b, b.size() - 6);
    std::map<std::string, std::uint32_t> attrs;
    for (std::size_t at = cdOffset; le32(b, at) == 0x02014B50u;) {
        std::size_t nameLen = le16(b, at + 28);
        attrs[std::string(b.begin() + at + 46, b.begin() + at + 46 + nameLen)] = le32(b, at + 38);
        at += 46 + nameLen + le16(b, at + 30);
    }
    EXPECT_EQ(attrs["ro"], (0x8124u << 16) | 0x01);
    // Wine leaves out the read-only attribute when a program sets it on a directory.
    const bool rodirIsReadOnly =
        (fsys::status(tree.root() / "rodir").permissions() & fsys::perms::owner_write) == fsys::perms::none;
    if (rodirIsReadOnly || !hostPaths().windows) {
        EXPECT_EQ(attrs["rodir/"], (0x416Du << 16) | 0x10 | 0x01);
    }
    // Windows keeps no execute, setuid, setgid or sticky bits.
    EXPECT_EQ(attrs["x"], hostPaths().windows ? (0x81B6u << 16) : (0x8FEDu << 16));
    // A link is archived as the file it leads to, never marked as a link.
    if (!linkError) {
        EXPECT_EQ(attrs["link"], attrs["x"]);
    }
}

TEST_F(ArchiveTest, LinkToAFileCarriesTheTargetsBytes) {
    tree.file("target", "hello");
    std::error_code linkError;
    fsys::create_symlink("target", tree.root() / "link", linkError);
    if (linkError && hostPaths().windows) GTEST_SKIP() << "no symbolic links: " << linkError.message();
    ASSERT_FALSE(linkError) << linkError.message();
    Bytes b = archiveOf(tree.str());
    // ./ then link (under the link's name, the target's bytes), then target.
    const std::size_t link = 41;
    ASSERT_EQ(std::string(b.begin() + link + 30, b.begin() + link + 34), "link");
    EXPECT_EQ(std::string(b.begin() + link + 43, b.begin() + link + 48), "hello");
}

// procfs reports a size of 0 and hands out about a page per read: a file
// there ends where a read returns nothing, not at the first short one.
TEST_F(ArchiveTest, AFileWhoseReadsStopShortIsCopiedToItsEnd) {
    const fsys::path source = "/proc/kallsyms";
    if (hostPaths().windows || !fsys::exists(source)) GTEST_SKIP() << "no procfs";
    fsys::create_symlink(source, tree.root() / "k");
    // Symbols come and go (programs loaded into the kernel): the file must
    // read the same before and after the walk.
    Bytes before, b;
    for (int attempt = 0; attempt < 3; ++attempt) {
        before = readAll(source);
        b = archiveOf(tree.str());
        if (readAll(source) == before) break;
    }
    ASSERT_GT(before.size(), 1u << 16);
    // ./, then k: the link's own header and the bytes of what it points to.
    const std::size_t data = 41 + 30 + 1 + 9;
    ASSERT_EQ(std::string(b.begin() + 41 + 30, b.begin() + 41 + 31), "k");
    ASSERT_GE(b.size(), data + before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), b.begin() + data));
    const std::size_t central = le32(b, b.size() - 6) + 46 + 2 + 9;
    EXPECT_EQ(le32(b, central + 16), checksum::crc32(0, before));
    EXPECT_EQ(le32(b, central + 24), before.size());
}

TEST_F(ArchiveTest, RegularFileAsRootIsNamedDot) {
    tree.file("only", "xyz");
    Bytes b = archiveOf(tree.str("only"));
    ASSERT_EQ(b.size(), 30u + 1 + 9 + 3 + 16 + 46 + 1 + 9 + 22);
    EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 31), ".");
    EXPECT_EQ(le16(b, 6), 0x0008);
    EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 43), "xyz");
}

TEST_F(ArchiveTest, MissingRootLeavesTheEndRecordAlone) {
    VectorSink missing;
    auto r = compressDir(tree.str("nope"), missing, {});
    ASSERT_FALSE(r);
    if (hostPaths().windows) {
        // The reason is the system's own text, in whatever words this system uses.
        const std::string prefix = "lstat " + tree.str("nope") + ": ";
        EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
        EXPECT_GT(r.error().text.size(), prefix.size());
    } else {
        EXPECT_EQ(r.error().text, "lstat " + tree.str("nope") + ": no such file or directory");
    }
    EXPECT_EQ(missing.bytes.size(), 22u);
}

TEST_F(ArchiveTest, LinkToADirectoryFailsOnItsFirstReadAndEarlierEntriesStay) {
    tree.file("a", "1");
    tree.dir("d");
    std::error_code linkError;
    fsys::create_directory_symlink("d", tree.root() / "e", linkError);
    if (linkError && hostPaths().windows) GTEST_SKIP() << "no symbolic links: " << linkError.message();
    ASSERT_FALSE(linkError) << linkError.message();
    VectorSink partial;
    auto r = compressDir(tree.str(), partial, {});
    ASSERT_FALSE(r);
    if (hostPaths().windows) {
        EXPECT_TRUE(r.error().text.starts_with("read " + tree.str("e") + ": ")) << r.error().text;
    } else {
        EXPECT_EQ(r.error().text, "read " + tree.str("e") + ": is a directory");
    }
    const Bytes& b = partial.bytes;
    // ./, a and d/ made it in, and e with no bytes: its entry exists before the first read.
    EXPECT_EQ(le16(b, b.size() - 12), 4);
}

// Files are first matched by their id hints, and only a match is settled by
// the exact id: a hint shared by another file must not leave that file out,
// and an unknown hint must not let the output in.
TEST_F(ArchiveTest, ExcludedIdentitiesAreLeftOut) {
    tree.file("keep", "k");
    tree.file("out.zip", "o");
    auto out = fs::statNoFollow(tree.str("out.zip"));
    auto keep = fs::statNoFollow(tree.str("keep"));
    ASSERT_TRUE(out && keep);
    ASSERT_NE(out->idHint, keep->idHint);
    fs::FileInfo sharedHint = *out;  // another object whose hint is keep's
    sharedHint.idHint = keep->idHint;
    sharedHint.id.index ^= 0x5A5A;
    fs::FileInfo unknownHint = *out;
    unknownHint.idHint = 0;
    const struct {
        const char* what;
        fs::FileInfo excluded;
        bool outLeftOut;
    } cases[] = {
        {"the output as looked up", *out, true},
        {"a hint shared with a kept file", sharedHint, false},
        {"the output with no hint", unknownHint, true},
    };
    for (const auto& c : cases) {
        for (const bool withReadAhead : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (withReadAhead ? ", read ahead" : ""));
            auto readAhead = ReadAhead::start();
            ASSERT_TRUE(readAhead);
            VectorSink sink;
            ASSERT_TRUE(compressDir(tree.str(), sink, {c.excluded}, {}, nullptr,
                                    withReadAhead ? readAhead->get() : nullptr));
            const Bytes& b = sink.bytes;
            auto has = [&](std::string_view name) {
                return std::search(b.begin(), b.end(), name.begin(), name.end()) != b.end();
            };
            EXPECT_EQ(le16(b, b.size() - 12), c.outLeftOut ? 2 : 3);
            EXPECT_TRUE(has("keep"));
            EXPECT_EQ(has("out.zip"), !c.outLeftOut);
        }
    }
}

// A file the read-ahead finds to share the output's hint comes with its exact
// id, so the walk can judge it without opening it again.
TEST_F(ArchiveTest, ReadAheadGivesTheExactIdWhereTheHintMatches) {
    tree.file("a", "a");
    tree.file("out.zip", "o");
    auto out = fs::statNoFollow(tree.str("out.zip"));
    auto looked = fs::statNoFollow(tree.str());
    ASSERT_TRUE(out && looked);
    auto dir = fs::Directory::open(tree.str(), *looked, false);
    ASSERT_TRUE(dir);
    auto readAhead = ReadAhead::start();
    ASSERT_TRUE(readAhead);
    const std::vector<fs::FileInfo> exclude{*out};
    const std::string dirPath = tree.str();
    // With files beside them the reader takes the folder in groups.
    for (const int beside : {0, 20}) {
        SCOPED_TRACE(std::to_string(beside) + " files beside");
        std::vector<std::string> names{"a"};
        for (int i = 0; i < beside; ++i) {
            names.push_back(std::string("f").append(std::to_string(100 + i)));
            tree.file(names.back(), "f");
        }
        names.push_back("out.zip");
        const std::vector<std::string_view> views(names.begin(), names.end());
        // The walk takes over items the reader has not reached: tried until
        // the reader has read the file first.
        bool readAheadOnce = false;
        for (int attempt = 0; attempt < 200 && !readAheadOnce; ++attempt) {
            ReadAhead::Batch batch(**readAhead, *dir, dirPath, false, views, std::nullopt, exclude);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (std::size_t k = 0; k + 1 < views.size(); ++k) (void)batch.take(k);
            ReadAhead::Item& item = batch.take(views.size() - 1);
            if (!item.opened) continue;
            readAheadOnce = true;
            EXPECT_EQ(item.info.id, out->id);
            EXPECT_FALSE(item.failure);
        }
        EXPECT_TRUE(readAheadOnce) << "the reader never read the file ahead";
    }
}

}  // namespace
}  // namespace mappack
