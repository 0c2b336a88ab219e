/*
 * Checks the exact wording of two progress strings, one for a running total and one for reading a
 * known size in one or more passes. Elapsed time is passed in as seconds, so results never depend
 * on a clock.
 */
#include "cli/progress_line.h"

#include <gtest/gtest.h>

namespace mappack {
namespace {

TEST(ProgressText, AmountsAndRatesInBinaryUnits) {
    struct Case {
        std::uint64_t bytes, entries;
        double seconds;
        const char* text;
    };
    // No rate is shown at zero seconds. Amounts under 1024 print as whole bytes, larger ones with
    // one decimal.
    const Case cases[] = {
        {0, 0, 0, "0 B, 0 entries"},
        {1023, 1, 1, "1023 B, 1 entry, 1023 B/s"},
        {1024, 2, 2, "1.0 KiB, 2 entries, 512 B/s"},
        {(3ull << 30) / 2, 20285, 1.5, "1.5 GiB, 20285 entries, 1.0 GiB/s"},
        {5ull << 40, 7, 1, "5.0 TiB, 7 entries, 5.0 TiB/s"},
        {~0ull, 1, 1, "16.0 EiB, 1 entry, 16.0 EiB/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(progressText(c.bytes, c.entries, c.seconds), c.text) << c.bytes;
}

TEST(ReadingText, PercentAndTimeLeftSpanEveryPass) {
    const char* const one[] = {"checking"};
    const char* const two[] = {"checking", "writing"};
    struct Case {
        std::uint64_t read, size;
        std::span<const char* const> phases;
        double seconds;
        const char* text;
    };
    // The whole run is the size times the number of passes. With 512 read of 1024 in two passes,
    // 512 of 2048 is 25%, and the remaining 1536 at 512 B/s take 0:03. Percentages round down:
    // 1280 of 2048 is 62.5, shown as 62.
    const Case cases[] = {
        {0, 1024, one, 0, "checking 0 B of 1.0 KiB, 0%"},
        {512, 1024, one, 1, "checking 512 B of 1.0 KiB, 50%, 512 B/s, 0:01 left"},
        {512, 1024, two, 1, "checking 512 B of 1.0 KiB, 25%, 512 B/s, 0:03 left"},
        // The second pass starts at half of the run.
        {1024, 1024, two, 2, "writing 0 B of 1.0 KiB, 50%, 512 B/s, 0:02 left"},
        {1024 + 256, 1024, two, 5, "writing 256 B of 1.0 KiB, 62%, 256 B/s, 0:03 left"},
        // More read than the passes hold (a file that grew) stays at the end of the last.
        {3000, 1024, two, 1, "writing 1.0 KiB of 1.0 KiB, 100%, 2.0 KiB/s, 0:00 left"},
        {1 << 20, 1ull << 30, one, 1, "checking 1.0 MiB of 1.0 GiB, 0%, 1.0 MiB/s, 17:03 left"},
        {1 << 20, 4ull << 30, one, 1, "checking 1.0 MiB of 4.0 GiB, 0%, 1.0 MiB/s, 1:08:15 left"},
    };
    for (const Case& c : cases) EXPECT_EQ(readingText(c.read, c.size, c.phases, c.seconds), c.text) << c.read;
}

}  // namespace
}  // namespace mappack
