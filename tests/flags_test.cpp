/*
 * Runs a table of command lines through a FlagSet that knows the single string option -c, and
 * checks either the value it stored or how and why parsing stopped. Each row becomes one test: a
 * fresh parser reads the arguments, and a stop is then carried through flagsEnd and mappackStatus
 * to the exit status. A separate test checks the usage text on its own.
 */
#include <gtest/gtest.h>

#include "cli/flags.h"
#include "cli/map.h"

namespace mappack {
namespace {

// Ends the expected text of every row that stops, after the error line if there is one, so a
// change in the usage layout fails all of those rows at once.
const std::string Usage = "Usage of prog:\n  -c string\n    \t地图包路径\n";

struct Case {
    std::vector<std::string> args;
    int status;           // -1: parsing goes on to the run
    std::string output;   // written to standard error when parsing stops
    std::string value;    // the value of -c when parsing goes on
    // Not compared in rows with status -1, which leave it at this default.
    FlagSet::Stop::Why why = FlagSet::Stop::Why::Help;  // what the parser says happened, when it stops
};

using Why = FlagSet::Stop::Why;

class FlagsTest : public ::testing::TestWithParam<Case> {};

TEST_P(FlagsTest, ParsesAsTheRulesSay) {
    const Case& c = GetParam();
    std::string value;
    FlagSet flags("prog");
    flags.stringOption("c", "地图包路径", &value);
    auto stop = flags.parse(c.args);
    if (c.status < 0) {
        // The message may dereference stop because it is evaluated only when the assertion fails,
        // which means stop holds something.
        ASSERT_FALSE(stop.has_value()) << stop->text;
        EXPECT_EQ(value, c.value);
    } else {
        // Must be an ASSERT: the lines below dereference stop.
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->why, c.why);
        EXPECT_EQ(stop->text, c.output);
        // The packager's status for it, through its one table.
        EXPECT_EQ(mappackStatus(flagsEnd(*stop)), c.status);
    }
}

// Rows are named by position from case0, so a row inserted in the middle renames those after it.
// The last -c wins, a value may itself start with a dash, and only the first = splits: -c=a=b
// gives a=b. The first positional argument, a lone - or -- ends parsing, so dir -c x leaves the
// value empty.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagsTest,
    ::testing::Values(
        Case{{}, -1, "", ""}, Case{{"-c", "maps/city"}, -1, "", "maps/city"},
        Case{{"--c", "x"}, -1, "", "x"}, Case{{"-c=x"}, -1, "", "x"}, Case{{"--c=x"}, -1, "", "x"},
        Case{{"-c=a=b"}, -1, "", "a=b"}, Case{{"-c="}, -1, "", ""}, Case{{"-c", ""}, -1, "", ""},
        Case{{"-c", "-h"}, -1, "", "-h"}, Case{{"-c", "a", "-c", "b"}, -1, "", "b"},
        Case{{"dir", "-c", "x"}, -1, "", ""}, Case{{"-", "-c", "x"}, -1, "", ""},
        Case{{"--", "-c", "x"}, -1, "", ""}, Case{{"-c", "x", "--", "-c", "y"}, -1, "", "x"},
        Case{{"-c", "x", "pos", "-zz"}, -1, "", "x"},
        Case{{"-h"}, 0, Usage, "", Why::Help}, Case{{"-help"}, 0, Usage, "", Why::Help},
        Case{{"--h"}, 0, Usage, "", Why::Help}, Case{{"--help"}, 0, Usage, "", Why::Help},
        Case{{"-help=1"}, 0, Usage, "", Why::Help}, Case{{"--h=x"}, 0, Usage, "", Why::Help},
        Case{{"-c", "x", "-h"}, 0, Usage, "", Why::Help},
        Case{{"-x"}, 2, "flag provided but not defined: -x\n" + Usage, "", Why::UndefinedFlag},
        Case{{"--xyz=1"}, 2, "flag provided but not defined: -xyz\n" + Usage, "", Why::UndefinedFlag},
        Case{{"-C", "x"}, 2, "flag provided but not defined: -C\n" + Usage, "", Why::UndefinedFlag},
        Case{{"-H"}, 2, "flag provided but not defined: -H\n" + Usage, "", Why::UndefinedFlag},
        Case{{"-c"}, 2, "flag needs an argument: -c\n" + Usage, "", Why::MissingArgument},
        Case{{"--c"}, 2, "flag needs an argument: -c\n" + Usage, "", Why::MissingArgument},
        Case{{"---c"}, 2, "bad flag syntax: ---c\n" + Usage, "", Why::BadSyntax},
        Case{{"-=x"}, 2, "bad flag syntax: -=x\n" + Usage, "", Why::BadSyntax},
        Case{{"--=x"}, 2, "bad flag syntax: --=x\n" + Usage, "", Why::BadSyntax},
        Case{{"---"}, 2, "bad flag syntax: ---\n" + Usage, "", Why::BadSyntax},
        Case{{"-c", "x", "-=", "-y"}, 2, "bad flag syntax: -=\n" + Usage, "", Why::BadSyntax}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// The name is kept with its path, not cut to the last element.
TEST(FlagsUsage, NamesTheProgramAsTyped) {
    std::string value;
    FlagSet flags("./build/mappack");
    flags.stringOption("c", "地图包路径", &value);
    EXPECT_EQ(flags.usage(), "Usage of ./build/mappack:\n  -c string\n    \t地图包路径\n");
}

}  // namespace
}  // namespace mappack
