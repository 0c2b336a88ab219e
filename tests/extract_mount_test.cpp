// Removal and the checks of -x where another file system is mounted inside
// the tree: run in a child with a mount namespace of its own, so that nothing
// mounted outlives the test whatever happens.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "extract/checker.h"
#include "extract/common.h"
#include "extract/removal.h"
#include "platform/fs.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

namespace fsys = std::filesystem;
using test::TempTree;

constexpr int CannotMount = 77;

// body's verdict (0: as expected) from a child where a memory file system is
// mounted at `at`; CannotMount where the child may not mount.
int withMountAt(const std::string& at, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
            _exit(CannotMount);
        }
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the child: a mismatch told on standard error, as a verdict.
int differs(const char* what, const std::string& got, const std::string& want) {
    if (got == want) return 0;
    std::fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what, got.c_str(), want.c_str());
    return 1;
}

fs::Directory openDir(const std::string& path) {
    auto info = fs::stat(path);
    auto dir = fs::Directory::open(path, *info, true);
    return std::move(*dir);
}

Result<> removeTree(const std::string& parentPath, const std::string& name) {
    const fs::Directory parent = openDir(parentPath);
    const std::string where = extract::join(parentPath, name);
    auto info = parent.statChildNoFollowIfAny(name, where);
    if (!info) return passUp(info);
    auto top = parent.openDir(name, where, **info);
    if (!top) return passUp(top);
    return extract::removeOpenTree(parent, name, std::move(*top), **info, where);
}

TEST(AcrossMounts, RemovalNeverEntersAnotherFileSystemAndTheCheckerTellsWhereOneIs) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    TempTree tree;
    tree.file("t/other/file", "goes");
    tree.dir("t/a/sub");
    tree.file("t/z", "goes");
    const std::string t = tree.str("t");
    const std::string sub = tree.str("t/a/sub");
    const int verdict = withMountAt(sub, [&] {
        std::ofstream(sub + "/kept") << "on the other file system";
        int bad = 0;
        // What goes below the mounted folder is staged on its file system.
        {
            const fs::Directory into = openDir(t);
            auto mount = into.mountId();
            extract::Checker checker(&into, *mount, t);
            zip::Entry e;
            for (const char* name : {"a/", "a/sub/x/", "a/sub/x/y", "a/sub/z", "other/file"}) {
                e.name = name;
                if (auto r = checker.begin(e); !r) bad |= differs("check", r.error().text, "");
            }
            bad |= differs("mounted folders", checker.mountRoots() == std::vector<std::vector<std::string>>{{"a", "sub"}} ? "a/sub" : "?",
                           "a/sub");
        }
        // Below the tree: everything else goes, the mounted folder and the folders holding it stay.
        auto r = removeTree(tree.str(), "t");
        bad |= differs("removing the tree", r ? "" : r.error().text,
                       "remove " + t + ": " + sub + " is another file system mounted there; it was left as it is");
        bad |= differs("left", fsys::exists(sub + "/kept") && !fsys::exists(t + "/other") && !fsys::exists(t + "/z") ? "kept" : "",
                       "kept");
        // The mounted folder itself is not the run's to empty either.
        auto top = removeTree(tree.str("t/a"), "sub");
        bad |= differs("removing the mounted folder", top ? "" : top.error().text,
                       "remove " + sub + ": it is another file system mounted there; it was left as it is");
        bad |= differs("left", fsys::exists(sub + "/kept") ? "kept" : "", "kept");
        return bad;
    });
    if (verdict == CannotMount) GTEST_SKIP() << "no private mount here";
    EXPECT_EQ(verdict, 0);
}

}  // namespace
}  // namespace mappack
