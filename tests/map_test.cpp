#include <gtest/gtest.h>

#include "map.h"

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
