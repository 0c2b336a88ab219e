#include "core/progress.h"

#include <gtest/gtest.h>

namespace mappack {
namespace {

TEST(ProgressText, AmountsAndRatesInBinaryUnits) {
    struct Case {
        std::uint64_t bytes, entries;
        double seconds;
        const char* text;
    };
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

}  // namespace
}  // namespace mappack
