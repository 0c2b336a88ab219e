#include <gtest/gtest.h>

#include <regex>

#include "cli/exit_status.h"
#include "cli/map.h"
#include "core/worker.h"
#include "platform/fs.h"

namespace mappack {
namespace {

std::string line(unsigned n) { return std::to_string(n); }

TEST(FailureBlock, IndentsContinuationLinesAndEndsWithTheTrace) {
    Failure made("lstat nosuch: no such file or directory");
    const unsigned madeAt = __LINE__ - 1;
    Failure withContext("first\nsecond\nthird");
    const unsigned contextAt = __LINE__ - 1;
    withContext.context.push_back({"archiving the tree", std::source_location::current()});
    const unsigned archivingAt = __LINE__ - 1;
    withContext.context.push_back({"packaging", std::source_location::current()});
    const unsigned packagingAt = __LINE__ - 1;
    Failure onWorker("write m.zip: broken", FailureKind::Trouble);
    const unsigned workerAt = __LINE__ - 1;
    onWorker.thread = "writer";
    const std::pair<Failure, std::string> table[] = {
        {made, "panic: lstat nosuch: no such file or directory\n\ntrace:\n\tTestBody (map_test.cpp:" + line(madeAt) +
                   ")\n\tmain\n"},
        {withContext, "panic: first\n\tsecond\n\tthird\n\ntrace:\n\tTestBody (map_test.cpp:" + line(contextAt) +
                          ")\n\tarchiving the tree (map_test.cpp:" + line(archivingAt) +
                          ")\n\tpackaging (map_test.cpp:" + line(packagingAt) + ")\n\tmain\n"},
        {onWorker, "panic: write m.zip: broken\n\ntrace:\n\tTestBody (map_test.cpp:" + line(workerAt) +
                       ")\n\ton the writer thread\n\tmain\n"},
        // Made by hand, it knows no origin.
        {Failure(), "panic: \n\ntrace:\n\tmain\n"},
    };
    for (const auto& [failure, want] : table) EXPECT_EQ(failureBlock(failure), want);
}

// Files of the source tree are named from src/ down, whatever the compiler
// was given: a failure the file system layer makes names its backend.
TEST(FailureBlock, NamesSourceFilesFromTheSourceTree) {
    auto r = fs::File::openRead("no such file here/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::regex_match(std::string(sourceFileName(r.error().origin)), std::regex(R"(platform/fs_\w+\.cpp)")))
        << r.error().origin.file_name();
    const std::string block = failureBlock(r.error());
    EXPECT_TRUE(std::regex_search(block, std::regex(R"(\ntrace:\n\t\w+ \(platform/fs_\w+\.cpp:[1-9]\d*\)\n)")))
        << block;
}

constexpr unsigned InnermostLine = __LINE__ + 1;
Result<int> innermost() { return fail("broken"); }

struct Stage {
    Result<int> run() {
        auto r = innermost();
        if (!r) return r;
        return r;
    }
};

Result<std::string> converted() {
    auto r = Stage().run();
    if (!r) return passUp(r);
    return std::to_string(*r);
}

template <typename T>
Result<T> generic() {
    return within(converted(), "converting");
}

// Whatever way a failure takes upward (a bare return, a conversion between
// result types, a template, a lambda), it names where it was made, and a
// layer's context is kept apart from its text.
TEST(FailureTrace, KnowsWhereItWasMadeHoweverItTravels) {
    auto viaLambda = [] {
        Result<std::string> r = generic<std::string>();
        return within(std::move(r), "in a lambda");
    };
    Result<std::string> r = viaLambda();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "broken");
    EXPECT_EQ(functionName(r.error().origin), "innermost");
    EXPECT_EQ(r.error().origin.line(), InnermostLine);
    EXPECT_EQ(sourceFileName(r.error().origin), "map_test.cpp");
    ASSERT_EQ(r.error().context.size(), 2u);
    EXPECT_EQ(r.error().context[0].what, "converting");
    EXPECT_EQ(r.error().context[1].what, "in a lambda");
    EXPECT_TRUE(r.error().thread.empty());
    // A success passes through untouched.
    Result<int> fine = within(Result<int>(7), "anything");
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, 7);
}

// A failure of a layer's own, because of a lower one: made where the layer
// made it, of the lower one's kind and thread, with the lower origin kept.
TEST(FailureTrace, AFailureBecauseOfAnotherKeepsTheOther) {
    Failure cause("read k: broken", FailureKind::Refused);
    const unsigned causeAt = __LINE__ - 1;
    cause.thread = "reader";
    cause.context.push_back({"reading the key", std::source_location::current()});
    Result<> r = failBecause("sealing key: " + cause.text, cause);
    const unsigned madeAt = __LINE__ - 1;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "sealing key: read k: broken");
    EXPECT_EQ(r.error().origin.line(), madeAt);
    EXPECT_EQ(r.error().kind, FailureKind::Refused);
    EXPECT_EQ(r.error().thread, "reader");
    ASSERT_EQ(r.error().context.size(), 2u);
    EXPECT_EQ(r.error().context[0].what, "because of TestBody");
    EXPECT_EQ(r.error().context[0].where.line(), causeAt);
    EXPECT_EQ(r.error().context[1].what, "reading the key");
}

// A failure met on a worker reaches its owner, and the trace, named after it.
TEST(FailureTrace, AWorkersFailureShowsItsThread) {
    auto w = Worker::start("tester", Worker::Need::Required,
                           [](StopToken) -> Result<> {
                               auto r = innermost();
                               if (!r) return passUp(r);
                               return {};
                           });
    ASSERT_TRUE(w);
    Result<> r = w->join();
    ASSERT_FALSE(r);
    const std::string block = failureBlock(r.error());
    EXPECT_EQ(block, "panic: broken\n\ntrace:\n\tinnermost (map_test.cpp:" + line(InnermostLine) +
                         ")\n\ton the tester thread\n\tmain\n");
}

// Each program's statuses, from its one table.
TEST(ExitStatus, EachProgramsTable) {
    const auto failed = [](FailureKind k) { return Result<>(std::unexpected(Failure("x", k))); };
    const auto mapFailed = [](FailureKind k) { return Result<MapEnd>(std::unexpected(Failure("x", k))); };
    const std::pair<Result<MapEnd>, int> packager[] = {
        {MapEnd::Packaged, 0},
        {MapEnd::HelpShown, 0},
        {MapEnd::NoMapGiven, 1},
        {mapFailed(FailureKind::Usage), 2},
        {mapFailed(FailureKind::Trouble), 2},
        {mapFailed(FailureKind::Refused), 2},
    };
    for (const auto& [end, status] : packager) EXPECT_EQ(mappackStatus(end), status);
    const std::pair<Result<>, int> opener[] = {
        {Result<>(), 0},
        {failed(FailureKind::Refused), 1},
        {failed(FailureKind::Usage), 2},
        {failed(FailureKind::Trouble), 2},
    };
    for (const auto& [end, status] : opener) EXPECT_EQ(openStatus(end), status);
    // mappack-patch's are the opener's: its usage states the same three.
    for (const auto& [end, status] : opener) EXPECT_EQ(patchStatus(end), status);
}

}  // namespace
}  // namespace mappack
