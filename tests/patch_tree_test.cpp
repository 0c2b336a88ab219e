// A patch applied to a tree extracted from its base: the outcome against an
// update by the whole target package, the refusals that keep the tree, and
// the files the new tree reuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/paths.h"
#include "delta/format.h"
#include "delta/patch_file.h"
#include "diff/make_patch.h"
#include "extract/extract.h"
#include "extract/patch_tree.h"
#include "pack/archive.h"
#include "platform/crc32.h"
#include "platform/fs.h"
#include "reader/package_reader.h"
#include "seal/seal.h"
#include "support/temp_tree.h"
#include "zip/reader.h"

namespace mappack {
namespace {

namespace fsys = std::filesystem;
using test::randomBytes;
using test::TempTree;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Where an archive's entries and their data lie.
struct Layout {
    // data is the archive offset of the entry's first content byte, past its local header, so
    // content runs from data to data + entry.size. That length fits stored entries, whose bytes
    // lie in the archive as they are.
    struct Item {
        zip::Entry entry;
        std::uint64_t data = 0;
    };
    std::vector<Item> items;
    // Offset where the central directory begins. plan() takes everything from here to the
    // archive's end as the records a patch carries.
    std::uint64_t central = 0;
};

// Runs the whole archive through the streaming reader in one feed, with a callback for reads at an
// offset. Entries and data starts are asked for after finish(). The checks are EXPECT and not
// ASSERT because a fatal gtest assertion needs a function that returns void.
Layout layoutOf(const Bytes& archive) {
    auto reader = zip::ArchiveReader::open(archive.size(), [&](std::uint64_t at, std::span<std::uint8_t> out) -> Result<> {
        std::memcpy(out.data(), archive.data() + at, out.size());
        return {};
    });
    EXPECT_TRUE(reader && !reader->refused());
    EXPECT_TRUE(reader->feed(archive));
    EXPECT_TRUE(reader->finish());
    Layout l;
    for (std::size_t i = 0; i < reader->entryCount(); ++i) l.items.push_back({reader->entry(i), *reader->dataStart(i)});
    l.central = reader->centralOffset();
    return l;
}

// A patch's parts before they are coded, for the tests to bend.
struct Parts {
    // A base file as the byte range it fills in the base archive. Copy operations name their
    // source by archive offset, so this range is what ties a copy to a file of the tree.
    struct BaseFile {
        std::string name;
        std::uint64_t start = 0, length = 0;
    };
    delta::Head head;
    std::vector<delta::Op> ops;
    // The bytes of the Insert operations, joined in operation order. The patch holds no offsets
    // into them, so their order and total length must match the inserts.
    Bytes data;
    std::vector<BaseFile> base;
    // Parallel lists with one element per target entry, folders included. The sizes are not
    // written to the patch; encode() needs them to find where each entry's data ends.
    std::vector<std::uint64_t> targetStarts, targetSizes;
    // The target archive from its central directory to its last byte, end records included.
    Bytes central;
};

// Appends one Insert and its bytes together, which keeps ops and data in step. A length of zero
// adds nothing, so callers can pass empty gaps without a check.
void insert(Parts& p, const Bytes& from, std::uint64_t at, std::uint64_t length) {
    if (length == 0) return;
    p.ops.push_back({delta::OpKind::Insert, length, 0});
    p.data.insert(p.data.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
                  from.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// A plain maker for small fixtures: a target file that is a base file's
// whole data is one copy of it; any other is matched greedily against every
// base file by windows of 16 bytes, the rest inserted; records are inserted.
Parts plan(const Bytes& base, const Bytes& target) {
    constexpr std::size_t Window = 16;
    Parts p;
    // The head speaks of the sealed packages, while base and target here are the bare archives, so
    // the seal's overhead is added to each size.
    p.head.base.size = base.size() + SealOverhead;
    p.head.target.size = target.size() + SealOverhead;
    // Fixed, differing tags tell the two packages apart even when both archives hold the same
    // bytes, as in the case "to the same tree".
    p.head.base.tag[0] = 1;
    p.head.target.tag[0] = 2;
    const Layout b = layoutOf(base), t = layoutOf(target);
    std::unordered_map<std::string, std::vector<std::size_t>> windows;  // base archive offsets
    for (const auto& item : b.items) {
        if (item.entry.isDir()) continue;
        // Every base file is listed in archive order, used by a copy or not. encode() writes each
        // start as the distance from the previous file's end, so the order must be ascending.
        p.base.push_back({item.entry.name, item.data, item.entry.size});
        // One window per byte offset: a file of 5000 bytes gives 4985 and a file of 16 gives one.
        // A shorter file gives none, so it can be reused just through the whole-file comparison
        // further down.
        for (std::uint64_t o = 0; o + Window <= item.entry.size; ++o) {
            windows[std::string(base.begin() + static_cast<std::ptrdiff_t>(item.data + o),
                                base.begin() + static_cast<std::ptrdiff_t>(item.data + o + Window))]
                .push_back(static_cast<std::size_t>(item.data + o));
        }
    }
    // Finds the file whose half-open range holds the offset, so an empty file never matches. An
    // offset outside all files gives a BaseFile of length 0, which stops the matching loop at its
    // first step.
    const auto baseFileAt = [&](std::uint64_t at) {
        for (const auto& f : p.base) {
            if (at >= f.start && at < f.start + f.length) return f;
        }
        return Parts::BaseFile{};
    };
    // The target offset up to which the operations already cover the archive. Each step below
    // starts there, so the lengths of all operations add up to the target's size.
    std::uint64_t at = 0;
    for (const auto& item : t.items) {
        p.targetStarts.push_back(item.data);
        p.targetSizes.push_back(item.entry.size);
        // Whatever lies between the previous file's data and this one's, the local header above
        // all, is inserted on its own. No operation then spans a file's start, which is a rule the
        // patch has to keep.
        insert(p, target, at, item.data - at);
        at = item.data;
        const std::uint64_t end = item.data + item.entry.size;
        // An empty file has no bytes to cover. Without this skip it could match an empty base file
        // below and add a Copy of length 0.
        if (item.entry.size == 0) continue;
        // Names play no part: the first base file with equal bytes wins, so keep/same.bin and
        // twin/same.bin both copy from the base's keep/same.bin. The length is compared first,
        // which also keeps std::equal inside the base file's range.
        const auto same = std::find_if(p.base.begin(), p.base.end(), [&](const Parts::BaseFile& f) {
            return f.length == item.entry.size &&
                   std::equal(target.begin() + static_cast<std::ptrdiff_t>(item.data),
                              target.begin() + static_cast<std::ptrdiff_t>(end),
                              base.begin() + static_cast<std::ptrdiff_t>(f.start));
        });
        if (same != p.base.end()) {
            p.ops.push_back({delta::OpKind::Copy, item.entry.size, same->start});
            at = end;
            continue;
        }
        // Start of the target bytes passed without a match and not yet inserted. They go out as
        // one Insert when a copy is found or the file ends.
        std::uint64_t pending = at;
        while (at < end) {
            std::uint64_t bestFrom = 0, bestLength = 0;
            // With fewer than 16 bytes left there is no full window to look up, so the tail is
            // passed byte by byte and inserted after the loop.
            if (end - at >= Window) {
                auto found = windows.find(std::string(target.begin() + static_cast<std::ptrdiff_t>(at),
                                                      target.begin() + static_cast<std::ptrdiff_t>(at + Window)));
                if (found != windows.end()) {
                    for (std::size_t from : found->second) {
                        // The match may grow only to the end of the file it starts in, because a
                        // copy must lie inside one base file. For xy.bin this gives a copy of 2500
                        // bytes from x.bin, then one of 3500 from y.bin, even if the two lie close
                        // together in the archive.
                        const Parts::BaseFile f = baseFileAt(from);
                        std::uint64_t n = 0;
                        while (at + n < end && from + n < f.start + f.length && target[at + n] == base[from + n]) ++n;
                        // The comparison is strict, so of several matches of equal length the
                        // first one found is kept.
                        if (n > bestLength) bestFrom = from, bestLength = n;
                    }
                }
            }
            // No window matched here. The byte stays in the pending run, and the search goes on
            // one byte further.
            if (bestLength == 0) {
                ++at;
                continue;
            }
            // The unmatched run goes out before the copy that follows it, since operations
            // describe the target from front to back. In middle.bin, this is how the 1000 new
            // bytes come between copies of the old 9000 and 11000, give or take a byte that
            // happens to match.
            insert(p, target, pending, at - pending);
            p.ops.push_back({delta::OpKind::Copy, bestLength, bestFrom});
            at += bestLength;
            pending = at;
        }
        // Inserts what was left unmatched at the file's end. After a copy that reached the end,
        // pending equals end and nothing is added.
        insert(p, target, pending, end - pending);
    }
    // The rest of the archive after the last entry's data, with the central directory, is inserted
    // as well. The same directory bytes travel a second time in p.central, for the tree section.
    insert(p, target, at, target.size() - at);
    p.central.assign(target.begin() + static_cast<std::ptrdiff_t>(t.central), target.end());
    return p;
}

// A patch as apply() hands it over: the head as a plain struct, and three streams, each coded in
// chunks of its own.
struct Coded {
    delta::Head head;
    Bytes ops, data, tree;
};

// Codes one stream whole. finish() closes it and is needed for empty input too, such as the data
// of a patch without a single insert.
Bytes chunked(const Bytes& decoded) {
    VectorSink sink;
    delta::ChunkWriter writer(sink);
    EXPECT_TRUE(writer.write(decoded));
    EXPECT_TRUE(writer.finish());
    return sink.bytes;
}

// Turns the parts into the three coded streams and checks none of the rules a patch must keep, so
// a test can bend the parts and still get a well-coded patch.
Coded encode(const Parts& p) {
    Coded c;
    c.head = p.head;
    // The counts are taken from the parts as they are now, not as plan() left them. A test that
    // merges two operations therefore still gets a head that agrees with its streams, and the
    // refusal comes from the rule it means to break.
    c.head.opCount = p.ops.size();
    c.head.dataLength = p.data.size();
    Bytes ops;
    delta::OpEncoder encoder;
    // One encoder takes all operations in order, and they are appended to a single buffer.
    for (const delta::Op& op : p.ops) encoder.append(op, ops);
    Bytes tree;
    // The tree section holds three parts in order: the base files with their count, the target
    // entries' data starts with their count, and the central directory with its length.
    delta::appendVarint(tree, p.base.size());
    std::string last;
    std::uint64_t end = 0;
    for (const auto& f : p.base) {
        // Names are coded against the one before. After "keep/same.bin", the name "keep/small.txt"
        // shares the 6 bytes "keep/s" and is written as 6, 8 and "mall.txt". The first name is
        // compared with an empty one and so is written in full.
        std::size_t shared = 0;
        while (shared < last.size() && shared < f.name.size() && last[shared] == f.name[shared]) ++shared;
        delta::appendVarint(tree, shared);
        delta::appendVarint(tree, f.name.size() - shared);
        tree.insert(tree.end(), f.name.begin() + static_cast<std::ptrdiff_t>(shared), f.name.end());
        // The gap since the previous file's end. The numbers are unsigned, so a start that lies
        // before that end would wrap round to a huge value; a test that moves a range must keep
        // the order.
        delta::appendVarint(tree, f.start - end);
        delta::appendVarint(tree, f.length);
        end = f.start + f.length;
        last = f.name;
    }
    delta::appendVarint(tree, p.targetStarts.size());
    end = 0;
    // The loop runs over the starts alone, so a test can drop the last one to get a map with too
    // few entries.
    for (std::size_t i = 0; i < p.targetStarts.size(); ++i) {
        // Only the gap is written, without the size. A reader has to take the sizes from the
        // central directory that follows in order to rebuild the starts.
        delta::appendVarint(tree, p.targetStarts[i] - end);
        end = p.targetStarts[i] + p.targetSizes[i];
    }
    delta::appendVarint(tree, p.central.size());
    tree.insert(tree.end(), p.central.begin(), p.central.end());
    c.ops = chunked(ops);
    c.data = chunked(p.data);
    c.tree = chunked(tree);
    return c;
}

// What a tree holds, path by path: kind, bytes, mode and time.
std::map<std::string, std::string> snapshot(const fsys::path& root) {
    std::map<std::string, std::string> found;
    const auto describe = [](const fsys::path& p) {
        // The entry itself is described, without following it if it is a symbolic link.
        auto info = fs::statNoFollow(p.string());
        EXPECT_TRUE(info) << p;
        std::string s = std::string(fs::kindName(info->kind)) + " time " + std::to_string(info->mtime);
        // Permission bits are compared only where the host has them in this form.
        if (!hostPaths().windows) s += " mode " + std::to_string(info->perm);
        if (info->kind == fs::Kind::Regular) {
            const Bytes bytes = test::readAll(p);
            s += " size " + std::to_string(bytes.size()) + " crc " + std::to_string(checksum::crc32(0, bytes));
        }
        return s;
    };
    // The recursive walk does not yield its starting folder, so the root's own time and mode are
    // added by hand.
    found["."] = describe(root);
    for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
        // generic_string() writes forward slashes on every host, so tests can look up keys such as
        // "keep/small.txt".
        found[fsys::relative(it->path(), root).generic_string()] = describe(it->path());
    }
    return found;
}

// A path below a tree as the host's messages spell it.
std::string native(const char* rel) { return fsys::path(rel).make_preferred().string(); }

// The names one level deep, sorted because a directory is read in no fixed order. The tests call
// it on the parent folder to see that no staging or other leftover stays beside the tree.
std::vector<std::string> namesIn(const fsys::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The identity of the file behind a name. Equal ids before and after a patch mean the tree's own
// file was linked into the new tree; a copy has another id.
fs::FileId idOf(const fsys::path& p) {
    auto info = fs::statNoFollow(p.string());
    EXPECT_TRUE(info) << p;
    return info ? info->id : fs::FileId{};
}

// Where folders cannot be exchanged in one step, that is told; nothing else is.
void expectOnlyTheExchangeTold(const std::vector<std::string>& notices) {
    // Passes for an empty list too, so hosts that can exchange two folders need no case of their
    // own.
    for (const std::string& n : notices) EXPECT_NE(n.find("cannot exchange two folders"), std::string::npos) << n;
}

// Gives each test the trees v1 and v2 with their archives, and two ways to reach a state:
// install() extracts a whole package, apply() patches a tree already there. The tests compare the
// outcomes of the two.
class PatchTree : public ::testing::Test {
protected:
    // The umask is pinned first, since the modes of new files depend on it and would otherwise
    // vary with the shell that runs the tests.
    void SetUp() override {
#ifndef _WIN32
        ::umask(022);
#endif
        // Each file has a seed of its own, so a match between two files is one the fixture put
        // there and not chance.
        const Bytes same = randomBytes(5000, 1), middle = randomBytes(20000, 2), whole = randomBytes(8000, 3);
        const Bytes x = randomBytes(2500, 4), y = randomBytes(3500, 5), folder = randomBytes(4000, 6);
        // v1, the base.
        tree.file("v1/keep/same.bin", text(same));
        tree.file("v1/keep/small.txt", "hello");
        tree.file("v1/rewritten.bin", text(randomBytes(3000, 7)));
        tree.file("v1/middle.bin", text(middle));
        tree.file("v1/gone.txt", "going");
        tree.file("v1/old/a.bin", text(folder));
        tree.file("v1/old/b.txt", "in the folder");
        tree.file("v1/whole.bin", text(whole));
        tree.file("v1/x.bin", text(x));
        tree.file("v1/y.bin", text(y));
        tree.file("v1/mode.sh", "#!/bin/sh\n");
        // Folders come after their files, and the root comes last, because creating an entry moves
        // its folder's modification time.
        tree.dir("v1/keep");
        tree.dir("v1/old");
        tree.dir("v1");
        // v2, the target: every kind of change, and every time moved on.
        const std::int64_t later = TempTree::FixedTime + 86400;
        tree.file("v2/keep/same.bin", text(same), later);
        tree.file("v2/keep/small.txt", "hello", later);
        tree.file("v2/rewritten.bin", text(randomBytes(3000, 8)), later);
        Bytes inserted = middle;
        const Bytes more = randomBytes(1000, 9);
        // middle.bin grows from 20000 to 21000 bytes, with 1000 new ones at offset 9000. The old
        // content can be copied only in two pieces.
        inserted.insert(inserted.begin() + 9000, more.begin(), more.end());
        tree.file("v2/middle.bin", text(inserted), later);
        tree.file("v2/new/a.bin", text(folder), later);
        tree.file("v2/new/b.txt", "in the folder", later);
        // whole.bin is split into its first 3000 and its last 5000 bytes. No target file equals
        // it, so it only gives parts.
        tree.file("v2/part1.bin", text(Bytes(whole.begin(), whole.begin() + 3000)), later);
        tree.file("v2/part2.bin", text(Bytes(whole.begin() + 3000, whole.end())), later);
        Bytes xy = x;
        xy.insert(xy.end(), y.begin(), y.end());
        tree.file("v2/xy.bin", text(xy), later);
        tree.file("v2/mode.sh", "#!/bin/sh\n", later);
        // The same bytes under a second name: a file reused twice.
        tree.file("v2/twin/same.bin", text(same), later);
        tree.file("v2/added.txt", "new here", later);
        tree.file("v2/empty", "", later);
        tree.dir("v2/empty-folder", later);
        tree.dir("v2/keep", later);
        tree.dir("v2/new", later);
        tree.dir("v2/twin", later);
        tree.dir("v2", later);
        // The same unusual mode on both sides: the mode has to survive a patch that leaves it
        // alone. mode.sh below is the opposite case, with equal bytes and a new mode.
        fsys::permissions(tree.root() / "v1/keep/same.bin", fsys::perms(0640));
        fsys::permissions(tree.root() / "v2/keep/same.bin", fsys::perms(0640));
        fsys::permissions(tree.root() / "v2/mode.sh", fsys::perms(0755));
        fsys::permissions(tree.root() / "v2/keep", fsys::perms(0700));
        test::setWriteTime(tree.root() / "v2/mode.sh", later);
        test::setWriteTime(tree.root() / "v2/keep", later);
        // The archives are made last, once all times and modes are set, because they record them.
        base = archiveOf("v1");
        target = archiveOf("v2");
    }

    Bytes archiveOf(const std::string& rel) {
        VectorSink sink;
        EXPECT_TRUE(compressDir(tree.str(rel), sink, {}));
        return sink.bytes;
    }

    // dir brought to the archive's tree by an update with its whole package, as mappack-open -u does.
    void install(const Bytes& archive, const std::string& dir) {
        // The package is sealed with the fixture's key, which the reader below uses to open it
        // again.
        auto package = encryptZipAESGCM(archive, key);
        ASSERT_TRUE(package);
        {
            std::ofstream out(tree.root() / "p.zip", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(package->data()), static_cast<std::streamsize>(package->size()));
        }
        // The package goes once nothing holds it open (Windows keeps an open file's name).
        [&] {
            // The package is read twice: pass() goes over all of it with the extraction's checker,
            // then release() uses that result to write the files into the stage. commit() moves
            // the finished tree into place. A failed ASSERT leaves only the lambda, so p.zip is
            // removed in that case too.
            auto reader = PackageReader::open(tree.str("p.zip"));
            ASSERT_TRUE(reader);
            auto x = Extraction::prepare(tree.str(dir), ExtractMode::Replace);
            auto first = reader->pass(key, nullptr, &x->checker(), hostPaths(), false, PackageReader::BlockSize);
            ASSERT_TRUE(first) << first.error().text;
            auto sink = x->stage();
            ASSERT_TRUE(sink) << sink.error().text;
            auto second = reader->release(key, *first, **sink);
            ASSERT_TRUE(second) << second.error().text;
            auto done = x->commit();
            ASSERT_TRUE(done) << done.error().text;
        }();
        fsys::remove(tree.root() / "p.zip");
    }

    // Applies a patch straight from memory. The readers are built anew on each call, so one Coded
    // can serve several cases. The notices are checked whether the patch succeeds or is refused.
    Result<TreePatchReport> apply(const Coded& c, const std::string& dir, const TreePatchOptions& options = {}) {
        delta::ChunkReader ops(delta::memorySource(c.ops), "ops"), data(delta::memorySource(c.data), "data"),
            section(delta::memorySource(c.tree), "tree");
        std::vector<std::string> notices;
        auto r = applyPatchToTree(tree.str(dir), TreePatchStreams{c.head, ops, data, section}, options, notices);
        expectOnlyTheExchangeTold(notices);
        return r;
    }

    // The content bytes of all target files, 52036 for v2. It is what a patch has to write when it
    // links nothing.
    std::uint64_t targetFileBytes() const {
        std::uint64_t n = 0;
        for (const auto& item : layoutOf(target).items) n += item.entry.size;
        return n;
    }

    TempTree tree;
    // One fixed key for sealing and opening, so every package and patch a test makes can be read
    // back by the same test.
    SealingKey key = *sealingKeyFrom(std::string(64, '7'), std::nullopt);
    Bytes base, target;
};

TEST_F(PatchTree, EveryKindOfChangeComesOutAsTheWholePackageMakesIt) {
    struct Case {
        const char* what;
        bool links;
    };
    // Both ways must give the same tree. They differ in file identity and in how much is written.
    for (const Case c : {Case{"reused files linked", true}, Case{"reused files copied", false}}) {
        SCOPED_TRACE(c.what);
        install(base, "patched");
        install(base, "whole");
        const fs::FileId before = idOf(tree.root() / "patched/keep/same.bin");
        // "whole" already holds the base, so this is an update over an existing tree, like the
        // patch it is compared with.
        install(target, "whole");
        const Coded patch = encode(plan(base, target));
        auto r = apply(patch, "patched", {.links = c.links, .beforeMovingIn = {}});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(snapshot(tree.root() / "patched"), snapshot(tree.root() / "whole"));
        EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"patched", "v1", "v2", "whole"}));
        // Unchanged and moved: keep/same.bin, keep/small.txt, mode.sh, new/a.bin, new/b.txt, twin/same.bin.
        EXPECT_EQ(r->reused, 6u);
        // Files only, with the empty one counted; the four folders and the root are not.
        EXPECT_EQ(r->files, 13u);
        const fs::FileId after = idOf(tree.root() / "patched/keep/same.bin");
        if (c.links) {
            EXPECT_EQ(after, before) << "not the tree's own file";
            // Linked once each; the twin is a file of its own, as an update makes it.
            EXPECT_EQ(r->linked, 5u);
            EXPECT_NE(idOf(tree.root() / "patched/twin/same.bin"), after);
            // keep/same.bin, keep/small.txt, mode.sh, new/a.bin and new/b.txt, 9028 bytes
            // together. Of 52036 bytes, 43008 remain to be written, among them the 5000 of the
            // twin, which is reused but not linked.
            const std::uint64_t linkedBytes = 5000 + 5 + 10 + 4000 + 13;
            EXPECT_EQ(r->bytesWritten, targetFileBytes() - linkedBytes);
        } else {
            EXPECT_NE(after, before);
            EXPECT_EQ(r->linked, 0u);
            EXPECT_EQ(r->bytesWritten, targetFileBytes());
        }
        // The next case installs under the same names and must start from nothing.
        fsys::remove_all(tree.root() / "patched");
        fsys::remove_all(tree.root() / "whole");
    }
}

// Trees at the edges: nothing to reuse, nothing left, nothing changed.
TEST_F(PatchTree, TreesAtTheEdgesComeOutAsTheWholePackageMakesThem) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> from, to;  // files; a name ending in "/" is a folder
        // Expected count of reused files. Folders and empty files do not count: in the last case
        // "a" is in both trees, and the number is still 0.
        std::uint64_t reused;
    };
    const std::string big = text(randomBytes(70000, 11));  // beyond what is made whole in memory
    const std::vector<Case> cases = {
        {"from an empty tree", {}, {{"a.txt", "new"}, {"d/", ""}, {"d/b.bin", big}}, 0},
        {"to an empty tree", {{"a.txt", "old"}, {"d/b.bin", big}}, {}, 0},
        {"to the same tree", {{"a.txt", "same"}, {"d/b.bin", big}, {"e/", ""}}, {{"a.txt", "same"}, {"d/b.bin", big}, {"e/", ""}}, 2},
        {"only empty files", {{"a", ""}}, {{"a", ""}, {"b", ""}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [side, files] : {std::pair{"from", &c.from}, std::pair{"to", &c.to}}) {
            // Made even when there are no files to put in it, so an empty tree still has a folder
            // to archive.
            tree.dir(side);
            for (const auto& [name, content] : *files) {
                if (name.ends_with('/')) {
                    tree.dir(std::string(side) + "/" + name);
                } else {
                    tree.file(std::string(side) + "/" + name, content);
                }
            }
            // Writing the files moved the folder's own time, so it is put back to a fixed value
            // before the archive records it.
            test::setWriteTime(tree.root() / side, TempTree::FixedTime);
        }
        const Bytes a = archiveOf("from"), b = archiveOf("to");
        install(a, "patched");
        install(b, "whole");
        auto r = apply(encode(plan(a, b)), "patched");
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(snapshot(tree.root() / "patched"), snapshot(tree.root() / "whole"));
        EXPECT_EQ(r->reused, c.reused);
        for (const char* d : {"from", "to", "patched", "whole"}) fsys::remove_all(tree.root() / d);
    }
}

// The patch the maker makes from the two packages, read from its file.
TEST_F(PatchTree, APatchMadeFromThePackagesComesOutAsTheWholePackageMakesIt) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "linked" : "copied");
        install(base, "patched");
        install(target, "whole");
        const fs::FileId before = idOf(tree.root() / "patched/keep/same.bin");
        // Each stream closes at the end of its round, so both packages are complete on disk before
        // the maker opens them.
        for (const auto& [name, archive] : {std::pair{"v1.pkg", &base}, std::pair{"v2.pkg", &target}}) {
            auto sealed = encryptZipAESGCM(*archive, key);
            ASSERT_TRUE(sealed);
            std::ofstream out(tree.root() / name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
        }
        auto made = diff::makePatch(key, tree.str("v1.pkg"), tree.str("v2.pkg"), tree.str("p.patch"));
        ASSERT_TRUE(made) << made.error().text;
        auto patch = delta::PatchReader::open(tree.str("p.patch"), key);
        ASSERT_TRUE(patch) << patch.error().text;
        std::vector<std::string> notices;
        auto r = applyPatchToTree(tree.str("patched"), **patch, {.links = links, .beforeMovingIn = {}}, notices);
        ASSERT_TRUE(r) << r.error().text;
        expectOnlyTheExchangeTold(notices);
        EXPECT_EQ(snapshot(tree.root() / "patched"), snapshot(tree.root() / "whole"));
        EXPECT_EQ(r->files, 13u);
        // The maker chooses its own copies, so only a lower bound is expected here, where plan()
        // gives exactly 6.
        EXPECT_GE(r->reused, 5u);
        // The file keeps its identity when links are allowed and loses it when they are not; one
        // comparison covers both directions. The next line does the same for the bytes written.
        EXPECT_EQ(idOf(tree.root() / "patched/keep/same.bin") == before, links);
        EXPECT_EQ(r->bytesWritten < targetFileBytes(), links);
        fsys::remove_all(tree.root() / "patched");
        fsys::remove_all(tree.root() / "whole");
    }
}

// A patch of one folder's tree applies to the same tree anywhere, and twice
// over a chain: each patch finds its own base.
TEST_F(PatchTree, PatchesApplyOneAfterTheOther) {
    // The same size and seed as keep/same.bin in v1 and v2, so this one file is carried through
    // both patches while all else of v2 goes away.
    tree.file("v3/keep/same.bin", text(randomBytes(5000, 1)), TempTree::FixedTime + 7200);
    tree.file("v3/third.txt", "only in v3", TempTree::FixedTime + 7200);
    tree.dir("v3/keep", TempTree::FixedTime + 7200);
    tree.dir("v3", TempTree::FixedTime + 7200);
    const Bytes third = archiveOf("v3");
    install(base, "patched");
    install(third, "whole");
    ASSERT_TRUE(apply(encode(plan(base, target)), "patched"));
    // This plan's base is the target of the first patch. It applies only if the first one left
    // exactly the files that v2's archive describes.
    auto r = apply(encode(plan(target, third)), "patched");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(snapshot(tree.root() / "patched"), snapshot(tree.root() / "whole"));
}

TEST_F(PatchTree, ATreeThatIsNotTheBasesIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(const fsys::path&)> change;
        // A part of the message to look for. Separators are avoided where a file name alone is
        // enough, since they differ by host.
        std::string says;
    };
    // In each case a file's absence, size or kind gives it away, so the patch can be refused
    // without reading any content.
    const std::vector<Case> cases = {
        {"a reused file gone", [](const fsys::path& d) { fsys::remove(d / "keep/same.bin"); },
         native("keep/same.bin") + " is missing"},
        {"a folder gone", [](const fsys::path& d) { fsys::remove_all(d / "old"); }, "a.bin is missing"},
        {"a file built from of another size", [](const fsys::path& d) { fsys::resize_file(d / "middle.bin", 4); },
         "middle.bin has 4 bytes, the patch's base 20000"},
        {"a folder in a file's place",
         [](const fsys::path& d) {
             fsys::remove(d / "x.bin");
             fsys::create_directory(d / "x.bin");
         },
         "x.bin is a directory"},
    };
    const Coded patch = encode(plan(base, target));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install(base, "patched");
        c.change(tree.root() / "patched");
        // Taken after the damage: the refused patch must leave the tree as the user had it, not
        // repair it.
        const auto before = snapshot(tree.root() / "patched");
        auto r = apply(patch, "patched");
        ASSERT_FALSE(r) << "applied";
        // The error must be a refusal, which sets a tree that does not fit apart from a failure
        // such as a write error.
        EXPECT_TRUE(isRefusal(r.error())) << r.error().text;
        EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
        EXPECT_NE(r.error().text.find("not the tree extracted from the patch's base"), std::string::npos)
            << r.error().text;
        EXPECT_EQ(snapshot(tree.root() / "patched"), before);
        // No staging folder may stay beside the tree.
        EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"patched", "v1", "v2"}));
        fsys::remove_all(tree.root() / "patched");
    }
}

// Changed since it was extracted, with its size kept: only reading it tells.
TEST_F(PatchTree, AFileChangedLocallyIsRefusedWithTheTreeAsItWas) {
    struct Case {
        const char* what;
        const char* file;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a file reused whole", "keep/same.bin", native("keep/same.bin") + " was changed since it was extracted"},
        {"a file the target builds from", "middle.bin", "middle.bin would not be the target's"},
        {"a file that only gives a part", "whole.bin", "part2.bin would not be the target's"},
    };
    const Coded patch = encode(plan(base, target));
    for (const bool links : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (links ? ", linked" : ", copied"));
            install(base, "patched");
            {
                // Opened for reading and writing, so the byte is changed in place; opening for
                // output alone would empty the file. The block closes the stream before the time
                // is set below, as a late flush would move it again.
                std::fstream f(tree.root() / "patched" / c.file, std::ios::in | std::ios::out | std::ios::binary);
                // Offset 4000 lies inside all three files. In whole.bin it is past the first 3000
                // bytes, so part1.bin still comes out right and part2.bin is the one that fails.
                f.seekp(4000);
                f.put('!');
            }
            const fsys::path changed = tree.root() / "patched" / c.file;
            // With size and time both as they were, nothing but the content shows the change.
            test::setWriteTime(changed, TempTree::FixedTime);
            const auto before = snapshot(tree.root() / "patched");
            auto r = apply(patch, "patched", {.links = links, .beforeMovingIn = {}});
            ASSERT_FALSE(r) << "applied";
            EXPECT_TRUE(isRefusal(r.error())) << r.error().text;
            EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
            EXPECT_EQ(snapshot(tree.root() / "patched"), before);
            EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"patched", "v1", "v2"}));
            fsys::remove_all(tree.root() / "patched");
        }
    }
}

// The reused files' modes and times are the target's only once the new tree
// is complete; a failure then puts the old ones back, which the old tree
// shares with the new one's links.
TEST_F(PatchTree, AFailureJustBeforeTheExchangeLeavesTheTreeWithItsModesAndTimes) {
    install(base, "patched");
    const auto before = snapshot(tree.root() / "patched");
    bool ran = false;
    // The hook runs when the new tree is complete and has not yet taken the old one's place. An
    // error it returns ends the run there.
    auto r = apply(encode(plan(base, target)), "patched", {.beforeMovingIn = [&]() -> Result<> {
                       ran = true;
                       // The links carry the target's times by now.
                       EXPECT_NE(snapshot(tree.root() / "patched"), before);
                       // A hard link is a second name for the same file, so a mode or time set in
                       // the new tree shows in the old one as well. This proves there is something
                       // to put back.
                       return fail("write error");
                   }});
    // Shows that the run got as far as the hook; an earlier error would leave the tree unchanged
    // too and prove nothing.
    ASSERT_TRUE(ran);
    ASSERT_FALSE(r) << "applied";
    EXPECT_EQ(r.error().text, "write error");
    EXPECT_EQ(snapshot(tree.root() / "patched"), before);
    EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"patched", "v1", "v2"}));
}

// The staging a run abandoned beside dir, by name.
std::string stagingBeside(const fsys::path& parent, const std::string& dir) {
    std::string found;
    for (const std::string& n : namesIn(parent)) {
        bool old = false;
        if (isStagingNameBeside(n, dir, old) && !old) found = n;
    }
    EXPECT_FALSE(found.empty()) << "no staging beside " << dir;
    return found;
}

// A kill just before the exchange leaves the old tree's files that the new
// one shares with the target's modes and times. The next run puts them back
// wherever the old tree is still the directory, and leaves them once the new
// tree took its place.
TEST_F(PatchTree, AKillBeforeTheExchangeIsUndoneByTheNextRun) {
    const fsys::path root = tree.root();
    // The wanted tree is made and recorded once, then removed, so that the later checks of the
    // parent folder see just the leftovers of the patch.
    install(target, "whole");
    const auto wanted = snapshot(root / "whole");
    fsys::remove_all(root / "whole");
    const auto rename = [&](const std::string& from, const std::string& to) { fsys::rename(root / from, root / to); };
    struct Case {
        const char* what;
        // What else happened after the kill, given the staging's name.
        std::function<void(const std::string&)> then;
        bool newTree;  // whether the directory ends as the target's tree
    };
    const Case cases[] = {
        {"killed just before the exchange", [](const std::string&) {}, false},
        {"killed between the two renames that stand in for an exchange",
         [&](const std::string& s) { rename("patched", s + "-old"); }, false},
        {"killed after the exchange",
         [&](const std::string& s) {
             // Three renames do the work of one exchange: the new tree ends up as "patched" and
             // the old one under the staging's name. "swap" is free again afterwards.
             rename("patched", "swap");
             rename(s, "patched");
             rename("swap", s);
         },
         true},
        {"killed after the second rename",
         [&](const std::string& s) {
             // The way without an exchange: the old tree is moved aside under the "-old" name,
             // then the staging takes its place. The case above that stops after the first rename
             // leaves no "patched" at all, and the next run has to bring it back.
             rename("patched", s + "-old");
             rename(s, "patched");
         },
         true},
        {"killed while the next run was putting them back",
         [&](const std::string&) {
             // One file already has its old mode and time again while the others still have the
             // target's. Putting them back must work when part of it was done before.
             fsys::permissions(root / "patched/mode.sh", fsys::perms(0644));
             test::setWriteTime(root / "patched/mode.sh", TempTree::FixedTime);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install(base, "patched");
        const auto before = snapshot(root / "patched");
        // asKilled makes the failing run leave everything as it stands, with no undoing and no
        // cleanup, as if the process had died in the hook.
        auto r = apply(encode(plan(base, target)), "patched",
                       {.links = true, .beforeMovingIn = [] { return fail("killed"); }, .asKilled = true});
        ASSERT_FALSE(r) << "applied";
        // Without this difference the next run would have nothing to undo, and the case would pass
        // for the wrong reason.
        ASSERT_NE(snapshot(root / "patched"), before) << "the shared files kept their modes and times";
        c.then(stagingBeside(root, "patched"));
        // The next run, of either program, finds what this one left.
        Extraction::prepare(tree.str("patched"), ExtractMode::Replace).reset();
        EXPECT_EQ(snapshot(root / "patched"), c.newTree ? wanted : before);
        EXPECT_EQ(namesIn(root), (std::vector<std::string>{"patched", "v1", "v2"}));
        fsys::remove_all(root / "patched");
    }
}

// The journal names files, not just inodes: what took a shared file's name
// after the kill keeps its own mode and time, and every other file gets its
// old ones back.
TEST_F(PatchTree, AFileReplacedAfterAKillKeepsItsOwnModeAndTime) {
    const fsys::path root = tree.root();
    install(base, "patched");
    auto before = snapshot(root / "patched");
    auto r = apply(encode(plan(base, target)), "patched",
                   {.links = true, .beforeMovingIn = [] { return fail("killed"); }, .asKilled = true});
    ASSERT_FALSE(r) << "applied";
    const fsys::path replaced = root / "patched/keep/small.txt";
    // Removing the name and writing it again makes a new file. The old one, with the target's mode
    // and time, lives on under its name in the staging.
    fsys::remove(replaced);
    tree.file("patched/keep/small.txt", "hello", TempTree::FixedTime + 777);
    // The removal and the new file moved the folder's time, which would otherwise spoil the
    // comparison with the earlier snapshot.
    test::setWriteTime(root / "patched/keep", TempTree::FixedTime);
    const auto own = snapshot(root / "patched").at("keep/small.txt");
    // The new file's time is 777 seconds off the base's. If the two were equal, the test could not
    // tell whether the file was left alone.
    ASSERT_NE(own, before.at("keep/small.txt"));
    Extraction::prepare(tree.str("patched"), ExtractMode::Replace).reset();
    // The expected tree is the one before the patch, with just the replaced file as it is now.
    before["keep/small.txt"] = own;
    EXPECT_EQ(snapshot(root / "patched"), before);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"patched", "v1", "v2"}));
}

// Another run's cleanup meets this run's journal while this run is still
// live: the shared files are this run's to change, and the update comes out
// whole.
TEST_F(PatchTree, ALiveRunsJournalIsLeftAlone) {
    const fsys::path root = tree.root();
    install(target, "whole");
    const auto wanted = snapshot(root / "whole");
    fsys::remove_all(root / "whole");
    install(base, "patched");
    bool ran = false;
    auto r = apply(encode(plan(base, target)), "patched", {.links = true, .beforeMovingIn = [&]() -> Result<> {
                       ran = true;
                       const auto now = snapshot(root / "patched");
                       // A second run's preparation on the same directory, in the middle of the
                       // first. It must not take the first run's staging and journal for leftovers
                       // and undo its changes.
                       Extraction::prepare(tree.str("patched"), ExtractMode::Replace).reset();
                       EXPECT_EQ(snapshot(root / "patched"), now);
                       // Success lets the first run go on to the exchange, so the checks below
                       // also show that its staging was still whole.
                       return {};
                   }});
    ASSERT_TRUE(ran);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(snapshot(root / "patched"), wanted);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"patched", "v1", "v2"}));
}

// What a patch says of the tree must hold before anything is written.
TEST_F(PatchTree, APatchThatBreaksTheTreeSectionsRulesIsRefused) {
    const Parts good = plan(base, target);
    const Layout t = layoutOf(target);
    // The first target file with data, and a new one.
    std::size_t file = 0;
    while (t.items[file].entry.isDir() || t.items[file].entry.size == 0) ++file;
    // Kept as a copy, with its data offset. Its 8 bytes are fewer than a window and equal no base
    // file, so plan() inserts them.
    const auto added = *std::find_if(t.items.begin(), t.items.end(),
                                     [](const Layout::Item& item) { return item.entry.name == "added.txt"; });
    // Adds up the operation lengths until they reach a target offset. Only an operation that
    // starts exactly there counts; an offset inside one fails the test.
    const auto opAt = [&](const Parts& p, std::uint64_t position) {
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < p.ops.size(); ++i) {
            if (at == position) return i;
            at += p.ops[i].length;
        }
        ADD_FAILURE() << "no operation starts at " << position;
        return std::size_t{0};
    };
    // A name of the target's central directory, given another of its length.
    const auto renameInCentral = [](Parts& p, const std::string& from, const std::string& to) {
        ASSERT_EQ(from.size(), to.size());
        auto it = std::search(p.central.begin(), p.central.end(), from.begin(), from.end());
        ASSERT_NE(it, p.central.end());
        std::copy(to.begin(), to.end(), it);
    };
    struct Case {
        const char* what;
        std::function<void(Parts&)> bend;
        std::string says;
    };
    // Each case breaks one rule and leaves the rest of the patch coherent, so the expected text
    // shows which check refused it. In the last one the map points just after the fixed part of a
    // local header, where the entry's name is, and so ahead of its data.
    const std::vector<Case> cases = {
        {"an insert across a file's start",
         [&](Parts& p) {
             // A new file's bytes, inserted with the header before them in one.
             const std::size_t i = opAt(p, added.data);
             ASSERT_EQ(p.ops[i - 1].kind, delta::OpKind::Insert);
             ASSERT_EQ(p.ops[i].kind, delta::OpKind::Insert);
             // The two inserts are neighbours, so the merged one takes the same bytes from the
             // data and builds the same archive. Only the boundary at the file's start is lost.
             p.ops[i - 1].length += p.ops[i].length;
             p.ops.erase(p.ops.begin() + static_cast<std::ptrdiff_t>(i));
         },
         "spans the start or the end of target entry"},
        {"a copy past a base file's end",
         [&](Parts& p) {
             for (delta::Op& op : p.ops) {
                 if (op.kind == delta::OpKind::Copy && op.from >= 1) {
                     for (const auto& f : p.base) {
                         if (op.from == f.start && op.length == f.length) {
                             // The length stays, so the copy now ends one byte past the file: 5000
                             // bytes from offset s become those from s + 1 to s + 5001.
                             op.from += 1;
                             return;
                         }
                     }
                 }
             }
             ADD_FAILURE() << "no whole copy";
         },
         "does not lie inside one base file"},
        {"a map of another number of entries", [](Parts& p) { p.targetStarts.pop_back(); }, "it maps"},
        {"a base file past the base archive", [&](Parts& p) { p.base.back().length = base.size(); },
         "lies outside the base archive"},
        {"a base file outside the tree", [](Parts& p) { p.base.front().name = "../escape"; }, "base file \"../escape\""},
        {"an absolute base file", [](Parts& p) { p.base.front().name = "/abs/x"; }, "its name is absolute"},
        {"a base file on a drive", [](Parts& p) { p.base.front().name = "C:x"; }, "starts with a drive letter"},
        {"a target entry outside the tree", [&](Parts& p) { renameInCentral(p, "added.txt", "../dd.txt"); },
         "entry \"../dd.txt\" cannot be extracted safely"},
        {"an absolute target entry", [&](Parts& p) { renameInCentral(p, "added.txt", "/added.tx"); },
         "entry \"/added.tx\" cannot be extracted safely"},
        {"a target entry's data inside its local header",
         [&](Parts& p) { p.targetStarts[file] = t.items[file].entry.offset + zip::LocalHeaderSize; },
         "does not lie where the map places its data"},
    };
    // One installed tree serves all cases, since every refusal must leave it unchanged, which is
    // checked in each round.
    install(base, "patched");
    const auto before = snapshot(tree.root() / "patched");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case bends a fresh copy, so no change carries over into the next case or into the
        // last patch.
        Parts p = good;
        c.bend(p);
        auto r = apply(encode(p), "patched");
        ASSERT_FALSE(r) << "applied";
        EXPECT_TRUE(isRefusal(r.error())) << r.error().text;
        EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
        EXPECT_EQ(snapshot(tree.root() / "patched"), before);
        EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"patched", "v1", "v2"}));
    }
    // The same patch unbent applies: the refusals were the bends'.
    auto r = apply(encode(good), "patched");
    EXPECT_TRUE(r) << r.error().text;
}

}  // namespace
}  // namespace mappack
