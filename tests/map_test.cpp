#include <gtest/gtest.h>

#include "cli/map.h"

namespace mappack {
namespace {

TEST(FailureBlock, IndentsContinuationLinesAndEndsWithTheTrace) {
    const std::pair<Failure, std::string> table[] = {
        {{"lstat nosuch: no such file or directory", {"lstat", "walk", "compressDir", "PackageMap"}},
         "panic: lstat nosuch: no such file or directory\n\ntrace:\n\tlstat\n\twalk\n\tcompressDir\n\tPackageMap\n\tmain\n"},
        {{"first\nsecond\nthird", {"x"}}, "panic: first\n\tsecond\n\tthird\n\ntrace:\n\tx\n\tmain\n"},
        {{"", {}}, "panic: \n\ntrace:\n\tmain\n"},
    };
    for (const auto& [failure, want] : table) EXPECT_EQ(failureBlock(failure), want);
}

}  // namespace
}  // namespace mappack

namespace mappack {
namespace {

Result<int> innermost() { return fail("broken"); }

struct Stage {
    Result<int> run() {
        auto r = innermost();
        if (!r) return passUp(r);
        return r;
    }
};

template <typename T>
Result<T> generic() {
    return traced(Stage().run());
}

// Frames name the functions a failure passed through, innermost first, by
// their bare names, whatever shape the function has; a function that hands a
// failure on twice appears once.
TEST(FailureTrace, FramesNameTheirFunctions) {
    auto viaLambda = [] {
        Result<int> r = generic<int>();
        return traced(traced(std::move(r)));
    };
    Result<int> r = viaLambda();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "broken");
    EXPECT_EQ(r.error().trace,
              (std::vector<std::string>{"innermost", "run", "generic", "TestBody"}));
}

}  // namespace
}  // namespace mappack
