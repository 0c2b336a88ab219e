// The parts of -x and -u, each on its own: the descent, the checks, the
// staging and its leftovers, tree removal, the workers that make files and
// sync behind the writes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "extract/checker.h"
#include "extract/descent.h"
#include "extract/extract.h"
#include "extract/file_maker.h"
#include "extract/removal.h"
#include "extract/staging.h"
#include "extract/syncer.h"
#include "platform/fs.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

namespace fsys = std::filesystem;
using extract::join;
using test::TempTree;

fs::Directory openDir(const std::string& path) {
    auto info = fs::stat(path);
    EXPECT_TRUE(info) << path;
    auto dir = fs::Directory::open(path, *info, true);
    EXPECT_TRUE(dir) << (dir ? "" : dir.error().text);
    return std::move(*dir);
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& part : fsys::path(path)) out.push_back(part.string());
    return out;
}

std::vector<std::string> namesIn(const fsys::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

zip::Entry entry(const char* name) {
    zip::Entry e;
    e.name = name;
    return e;
}

// Paths in archive order and back: each step names the folder it takes, and
// only folders the path does not share with the last one are taken again.
TEST(Descent, KeepsWhatTheLastPathSharesAndStepsOnlyBelowIt) {
    TempTree tree;
    for (const char* d : {"a/b", "a/c/d/e", "g"}) tree.dir(d);
    const fs::Directory root = openDir(tree.str());
    extract::Descent descent(root, 0, tree.str());
    std::vector<std::string> steps;
    const std::vector<std::string>* current = nullptr;
    const auto step = [&](const extract::Descent::Step& s) -> Result<std::optional<extract::Descent::Level>> {
        steps.push_back(s.name);
        std::string where = tree.str();
        for (std::size_t i = 0; i <= s.index; ++i) where = join(where, (*current)[i]);
        EXPECT_EQ(s.where, where);
        auto info = s.parent.statChildNoFollowIfAny(s.name, s.where);
        if (!info) return passUp(info);
        if (!*info) return std::optional<extract::Descent::Level>();
        auto dir = s.parent.openDirForExtraction(s.name, s.where, **info);
        if (!dir) return passUp(dir);
        return extract::Descent::Level{std::make_shared<const fs::Directory>(std::move(*dir)), s.parentTag + 1};
    };
    struct Case {
        const char* path;  // its last element is what the caller makes there
        std::vector<std::string> steps;
        bool reached;
        std::size_t depth;
    };
    const Case cases[] = {
        {"a/b/f1", {"a", "b"}, true, 2},
        {"a/b/f2", {}, true, 2},
        {"a/c/f", {"c"}, true, 2},
        {"a/c/d/e/f", {"d", "e"}, true, 4},
        {"a/c/d/f", {}, true, 3},
        {"g/f", {"g"}, true, 1},
        {"f", {}, true, 0},
        {"a/c/f", {"a", "c"}, true, 2},
        // Missing: the descent ends above it, and tries it again next time.
        {"a/new/x/f", {"new"}, false, 1},
        {"a/new/y/f", {"new"}, false, 1},
        {"a/b/f", {"b"}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto path = split(c.path);
        current = &path;
        steps.clear();
        auto reached = descent.to(path, path.size() - 1, step);
        ASSERT_TRUE(reached) << reached.error().text;
        EXPECT_EQ(*reached, c.reached);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(descent.depth(), c.depth);
        EXPECT_EQ(descent.tag(), c.depth) << "each level keeps its own tag";
        // The deepest level is that folder: what is made there lands there.
        ASSERT_TRUE(descent.dir().createDir("probe", "probe"));
        fsys::path at = tree.root();
        for (std::size_t i = 0; i < c.depth; ++i) at /= path[i];
        EXPECT_TRUE(fsys::is_directory(at / "probe"));
        ASSERT_TRUE(descent.dir().removeChild("probe", "probe", true));
    }
    EXPECT_EQ(descent.most(), 4u);
    descent.clear();
    EXPECT_EQ(descent.depth(), 0u);
}

// Pass 1 against a directory merged into: what stands in an entry's way is
// refused before anything is written, and a link is never gone through.
TEST(Checker, RefusesWhatStandsInAnEntrysWay) {
    TempTree tree;
    tree.file("f", "file");
    tree.file("d/x", "file");
    std::error_code ec;
    fsys::create_directory_symlink(tree.root() / "d", tree.root() / "l", ec);
    const bool links = !ec;
    const std::string root = tree.str();
    struct Case {
        std::vector<const char*> entries;
        std::string refusal;  // empty: all pass
    };
    std::vector<Case> cases = {
        {{"d/", "d/x", "d/new/", "new/deeper/file", "f"}, ""},
        {{"f/inner"}, "cannot extract into " + join(root, "f") + ": it is a regular file, not a directory"},
        {{"d/x/"}, "cannot extract " + join(join(root, "d"), "x") + ": a regular file is in the way"},
        {{"d"}, "cannot extract " + join(root, "d") + ": a directory is in the way"},
        {{"d/y", "d/x/z"}, "cannot extract into " + join(join(root, "d"), "x") + ": it is a regular file, not a directory"},
    };
    if (links) {
        cases.push_back({{"l/x"}, "cannot extract into " + join(root, "l") + ": it is a symbolic link, not a directory"});
        cases.push_back({{"l"}, "cannot extract " + join(root, "l") + ": a symbolic link is in the way"});
    }
    const fs::Directory into = openDir(root);
    auto mount = into.mountId();
    ASSERT_TRUE(mount);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.back());
        extract::Checker checker(&into, *mount, root);
        Result<> r;
        for (const char* name : c.entries) {
            r = checker.begin(entry(name));
            if (!r) break;
        }
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error().text;
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(isRefusal(r.error()));
            EXPECT_EQ(r.error().text, c.refusal);
        }
        EXPECT_TRUE(checker.mountRoots().empty());
    }
    // Making a tree from nothing: only the names and the depth count.
    extract::Checker fresh(nullptr, 0, root);
    for (const char* name : {"f/inner", "a/b/c/d/e/", "x/y/z", "."}) ASSERT_TRUE(fresh.begin(entry(name)));
    EXPECT_EQ(fresh.deepest(), 5u);
    EXPECT_TRUE(fresh.fileRoot());
    const std::vector<std::string> untouched = links ? std::vector<std::string>{"d", "f", "l"}
                                                     : std::vector<std::string>{"d", "f"};
    EXPECT_EQ(namesIn(tree.root()), untouched);
}

// Folders the owner may not write, files that are read-only: all go, and
// nothing beside the tree.
TEST(Removal, RemovesATreeWhateverItsModes) {
    TempTree tree;
    tree.file("t/a/b/c/file", "x");
    tree.file("t/a/ro", "x");
    tree.dir("t/empty");
    tree.file("beside", "stays");
    fsys::permissions(tree.root() / "t/a/ro", fsys::perms::owner_read);
    fsys::permissions(tree.root() / "t/a/b", fsys::perms(0500));
    fsys::permissions(tree.root() / "t/a", fsys::perms(0500));
    const fs::Directory parent = openDir(tree.str());
    auto info = parent.statChildNoFollowIfAny("t", "t");
    ASSERT_TRUE(info && *info);
    auto top = parent.openDir("t", tree.str("t"), **info);
    ASSERT_TRUE(top);
    auto r = extract::removeOpenTree(parent, "t", std::move(*top), **info, tree.str("t"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(namesIn(tree.root()), std::vector<std::string>{"beside"});
}

std::vector<std::string> stagingsIn(const fsys::path& dir) {
    std::vector<std::string> names;
    for (const std::string& n : namesIn(dir)) {
        if (n.find(".mappack-open-") != std::string::npos) names.push_back(n);
    }
    return names;
}

// A staging is made marked and locked, and goes with its mark however the run ends.
TEST(Staging, IsMarkedAndGoesOnEveryWayOut) {
    TempTree tree;
    const fs::Directory in = openDir(tree.str());
    const std::string dirName = "tree";
    for (const std::string* beside : {static_cast<const std::string*>(nullptr), &dirName}) {
        SCOPED_TRACE(beside ? "beside" : "inside");
        auto s = extract::Staging::make(in, tree.str(), beside);
        ASSERT_TRUE(s) << s.error().text;
        bool old = true;
        EXPECT_TRUE(beside ? isStagingNameBeside(s->name(), dirName, old) && !old : isStagingName(s->name()))
            << s->name();
        EXPECT_EQ(s->shown(), join(tree.str(), s->name()));
        auto marked = in.isMark(extract::markOf(s->name()), "mark");
        ASSERT_TRUE(marked);
        EXPECT_TRUE(*marked);
        EXPECT_EQ(stagingsIn(tree.root()), (std::vector<std::string>{s->name(), s->name() + ".run"}));
        // A live run's staging is no leftover to another run.
        std::vector<std::string> notices;
        extract::removeLeftovers(in, tree.str(), beside, tree.str(dirName), notices);
        EXPECT_EQ(stagingsIn(tree.root()).size(), 2u);
        EXPECT_TRUE(notices.empty());
        tree.file(fsys::path(s->name()) / "deep/file", "x");
        // Moved: only the new owner removes it.
        {
            extract::Staging moved = std::move(*s);
            EXPECT_FALSE(s->holds());
            { extract::Staging gone = std::move(*s); }
            EXPECT_EQ(stagingsIn(tree.root()).size(), 2u);
            // Left without remove(): the destructor removes it.
        }
        EXPECT_TRUE(stagingsIn(tree.root()).empty());
        auto again = extract::Staging::make(in, tree.str(), beside);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->remove());
        EXPECT_TRUE(stagingsIn(tree.root()).empty());
        EXPECT_TRUE(again->remove()) << "removing twice is removing once";
    }
}

// What killed runs left goes; a folder that only has such a name is not theirs and stays.
TEST(Staging, LeftoversGoAndForeignFoldersStay) {
    TempTree tree;
    const fs::Directory in = openDir(tree.str());
    const std::string killed = ".mappack-open-0123456789ab";
    const std::string foreign = ".mappack-open-ba9876543210";
    const std::string lone = ".mappack-open-aaaaaaaaaaaa";
    const std::string oldTree = ".tree.mappack-open-bbbbbbbbbbbb-old";
    tree.file(killed + "/a/b", "x");
    fsys::permissions(tree.root() / killed / "a", fsys::perms(0500));
    ASSERT_TRUE(in.createMark(killed + ".run", "mark"));
    tree.file(foreign + "/mine", "the user's");
    ASSERT_TRUE(in.createMark(lone + ".run", "mark"));
    tree.file(oldTree + "/kept", "old");
    ASSERT_TRUE(in.createMark(".tree.mappack-open-bbbbbbbbbbbb.run", "mark"));
    std::vector<std::string> notices;
    extract::removeLeftovers(in, tree.str(), nullptr, tree.str("tree"), notices);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(stagingsIn(tree.root()),
              (std::vector<std::string>{".mappack-open-ba9876543210", oldTree, ".tree.mappack-open-bbbbbbbbbbbb.run"}));
    EXPECT_EQ(test::readAll(tree.root() / foreign / "mine").size(), 10u);
    // Beside "tree": the old tree an update moved aside goes back to its name, its mark goes.
    const std::string dirName = "tree";
    extract::removeLeftovers(in, tree.str(), &dirName, tree.str("tree"), notices);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(stagingsIn(tree.root()), std::vector<std::string>{foreign});
    EXPECT_EQ(test::readAll(tree.root() / "tree/kept").size(), 3u);
}

// The syncer's failure reaches its owner, named after it; no sync is asked
// for before enough is written, and one asked for is made even as it stops.
TEST(SyncBehind, ASyncsFailureReachesTheOwner) {
    struct Case {
        std::uint64_t written;
        bool fails;
        int syncs;
    };
    const Case cases[] = {
        {extract::SyncBehind::Every - 1, true, 0},
        {extract::SyncBehind::Every, false, 1},
        {extract::SyncBehind::Every, true, 1},
        {2 * extract::SyncBehind::Every + 5, false, -1},  // one or two: the second may meet the first under way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + (c.fails ? " failing" : ""));
        std::atomic<int> syncs{0};
        extract::SyncBehind syncer([&]() -> Result<> {
            ++syncs;
            if (c.fails) return fail("sync staging: input/output error");
            return {};
        });
        ASSERT_TRUE(syncer.running());
        for (std::uint64_t left = c.written; left > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(left, 1u << 20);
            syncer.wrote(n);
            left -= n;
        }
        auto r = syncer.stop();
        if (c.syncs >= 0) EXPECT_EQ(syncs.load(), c.syncs);
        else EXPECT_GE(syncs.load(), 1);
        if (c.fails && c.syncs > 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "sync staging: input/output error");
            EXPECT_EQ(r.error().thread, "syncer");
        } else {
            EXPECT_TRUE(r) << r.error().text;
        }
    }
}

// Small files made by the workers: whole, with their modes and times; and
// the first failure one meets reaches the owner, named after the worker.
TEST(FileMaker, MakesWholeFilesAndHandsOnAFailure) {
    TempTree tree;
    tree.dir("dir/taken");
    auto dir = std::make_shared<const fs::Directory>(openDir(tree.str("dir")));
    auto maker = extract::FileMaker::start(2);
    ASSERT_TRUE(maker);
    EXPECT_EQ(maker->workers(), 2u);
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i);
        extract::SmallFile f{dir, name, tree.str("dir/" + name), std::vector<std::uint8_t>(static_cast<std::size_t>(i), 'a' + i),
                             0644, TempTree::FixedTime + i};
        if (!maker->offer(f)) {
            ASSERT_TRUE(f.make());
        }
    }
    ASSERT_TRUE(maker->drain());
    for (int i = 0; i < 6; ++i) {
        const fsys::path p = tree.root() / "dir" / ("f" + std::to_string(i));
        EXPECT_EQ(test::readAll(p), Bytes(static_cast<std::size_t>(i), static_cast<std::uint8_t>('a' + i)));
        auto info = fs::statNoFollow(p.string());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mtime, TempTree::FixedTime + i);
    }
    extract::SmallFile bad{dir, "taken", tree.str("dir/taken"), {'x'}, 0644, TempTree::FixedTime};
    ASSERT_TRUE(maker->offer(bad));
    auto r = maker->drain();
    ASSERT_FALSE(r);
    EXPECT_TRUE(isRefusal(r.error()));
    EXPECT_EQ(r.error().text, "cannot extract " + tree.str("dir/taken") + ": a directory is in the way");
    EXPECT_EQ(r.error().thread, "file maker");
    auto again = maker->failed();
    ASSERT_FALSE(again) << "the failure stays the owner's to see";
    EXPECT_EQ(again.error().text, r.error().text);
    EXPECT_TRUE(fsys::is_directory(tree.root() / "dir/taken"));
    // No worker wanted: the owner makes every file itself.
    EXPECT_FALSE(extract::FileMaker::start(0));
}

// Every way out of a run once its staging is made leaves no staging, and
// the directory as it was: destroyed unfinished, discarded after pass 2
// failed, or a commit that meets something in the way.
TEST(ExtractionWaysOut, NoneLeavesAStaging) {
    enum class Out { Destroyed, Discarded, CommitRefused };
    struct Case {
        const char* what;
        ExtractMode mode;
        Out out;
    };
    const Case cases[] = {
        {"-x destroyed", ExtractMode::Merge, Out::Destroyed},
        {"-x discarded", ExtractMode::Merge, Out::Discarded},
        {"-x commit refused", ExtractMode::Merge, Out::CommitRefused},
        {"-u destroyed", ExtractMode::Replace, Out::Destroyed},
        {"-u discarded", ExtractMode::Replace, Out::Discarded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.file("dir/old", "old");
        const std::string dir = tree.str("dir");
        const std::vector<std::string> before = namesIn(tree.root() / "dir");
        {
            auto x = Extraction::prepare(dir, c.mode);
            const zip::Entry entries[] = {entry("d/"), entry("d/f")};
            for (const zip::Entry& e : entries) ASSERT_TRUE(x->checker().begin(e));
            auto sink = x->stage();
            ASSERT_TRUE(sink) << sink.error().text;
            for (const zip::Entry& e : entries) {
                ASSERT_TRUE((*sink)->begin(e));
                ASSERT_TRUE((*sink)->end(e));
            }
            EXPECT_EQ(stagingsIn(tree.root() / (c.mode == ExtractMode::Merge ? "dir" : "")).size(), 2u);
            if (c.out == Out::Discarded) x->discard();
            if (c.out == Out::CommitRefused) {
                tree.file("dir/d", "in the way");
                auto r = x->commit();
                ASSERT_FALSE(r);
                EXPECT_TRUE(isRefusal(r.error()));
                EXPECT_EQ(r.error().text, "cannot extract " + join(dir, "d") + ": a regular file is in the way");
            }
            if (c.out != Out::Destroyed) {
                EXPECT_TRUE(x->notices().empty());
            }
        }
        EXPECT_TRUE(stagingsIn(tree.root()).empty());
        EXPECT_TRUE(stagingsIn(tree.root() / "dir").empty());
        std::vector<std::string> now = namesIn(tree.root() / "dir");
        std::erase(now, std::string("d"));
        EXPECT_EQ(now, before);
        EXPECT_FALSE(fsys::exists(tree.root() / "dir/d/f"));
        EXPECT_EQ(namesIn(tree.root()), std::vector<std::string>{"dir"});
    }
}

}  // namespace
}  // namespace mappack
