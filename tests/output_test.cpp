// What the output's policy decides above the file-system primitives: how
// long a replacement waits for another program holding the output, and what
// its temporaries are called, and which of them a later run may remove.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "core/output.h"
#include "platform/fs.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

using std::chrono::milliseconds;

// A clock that moves when the policy pauses and while an attempt runs, and
// that notes every pause.
struct FakeClock {
    milliseconds now{5000};
    std::vector<long long> pauses;
    Waiting waiting() {
        return {[this] { return now; },
                [this](milliseconds p) {
                    pauses.push_back(p.count());
                    now += p;
                }};
    }
};

TEST(RetryWhileInUse, PausesGrowToAQuarterSecondAndStopAfterTwoSeconds) {
    struct Case {
        const char* what;
        std::optional<int> inUseFor;  // attempts that meet the output in use; nullopt: every one
        long long attemptTakes;       // milliseconds each attempt takes
        int attempts;
        std::vector<long long> pauses;
    };
    const std::vector<Case> cases = {
        {"free at once", 0, 0, 1, {}},
        {"free after three attempts", 3, 0, 4, {20, 40, 80}},
        // The deadline counts from the first attempt, pauses and attempts alike.
        {"in use throughout", std::nullopt, 0, 12, {20, 40, 80, 160, 250, 250, 250, 250, 250, 250, 250}},
        {"in use throughout, slow attempts", std::nullopt, 700, 3, {20, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        int attempts = 0;
        retryWhileInUse(
            [&] {
                ++attempts;
                clock.now += milliseconds(c.attemptTakes);
                return !c.inUseFor || attempts <= *c.inUseFor;
            },
            clock.waiting());
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(clock.pauses, c.pauses);
    }
}

TEST(TemporaryNameBeside, HiddenInTheTargetsDirectoryWithAFixedLengthAndNeverTheSameTwice) {
    struct Case {
        std::string target;
        std::string directory;  // what the name starts with
    };
    std::vector<Case> cases = {{"out.zip", ""},
                               {"dir/out.zip", "dir/"},
                               {"dir/", "dir/"},
                               {"/abs/" + std::string(250, 'n'), "/abs/"}};
    if (hostPaths().windows) {
        cases.push_back({"C:out.zip", "C:"});
        cases.push_back({"dir\\sub\\out.zip", "dir\\sub\\"});
        cases.push_back({"D:\\", "D:\\"});
    }
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto name = temporaryNameBeside(c.target);
        ASSERT_TRUE(name) << name.error().text;
        ASSERT_TRUE(name->starts_with(c.directory)) << *name;
        const std::string own = name->substr(c.directory.size());
        ASSERT_EQ(own.size(), 25u) << own;
        EXPECT_TRUE(own.starts_with(".mappack-") && own.ends_with(".tmp")) << own;
        EXPECT_EQ(own.substr(9, 12).find_first_not_of("0123456789abcdef"), std::string::npos) << own;
        EXPECT_TRUE(seen.insert(own).second) << own;
    }
}

// Only a file named as the temporaries are, that no live run holds, goes;
// whatever else is beside the output stays.
TEST(RemoveAbandonedTemporariesBeside, RemovesOnlyTemporariesNoRunHolds) {
    test::TempTree tree;
    const std::string dead = ".mappack-0123456789ab.tmp", live = ".mappack-ba9876543210.tmp";
    const std::vector<std::string> kept = {"out.zip", live, ".mappack-ABCDEF012345.tmp", ".mappack-0123456789a.tmp",
                                           ".mappack-0123456789abc.tmp", "mappack-0123456789ab.tmp"};
    for (const std::string& n : kept) tree.file(n, "kept");
    tree.file(dead, "left by a kill");
    tree.dir(".mappack-abcdefabcdef.tmp");
    // A live run holds its temporary open and claimed.
    auto held = fs::File::openExisting(tree.str(live));
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE((*held)->lock());

    auto removed = removeAbandonedTemporariesBeside(tree.str("out.zip"));
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(std::filesystem::exists(tree.root() / dead));
    for (const std::string& n : kept) EXPECT_TRUE(std::filesystem::exists(tree.root() / n)) << n;
    EXPECT_TRUE(std::filesystem::is_directory(tree.root() / ".mappack-abcdefabcdef.tmp"));

    // Once its run lets go, the held one is abandoned too.
    held->reset();
    removed = removeAbandonedTemporariesBeside(tree.str("out.zip"));
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(std::filesystem::exists(tree.root() / live));
}

}  // namespace
}  // namespace mappack
