// The journal an update keeps in its mark: what it reads back is what was
// written, and a write cut short or damaged reads as no journal at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extract/journal.h"
#include "platform/fs.h"
#include "support/temp_tree.h"

namespace mappack::extract {
namespace {

// Checks that a journal comes back unchanged from encoding and decoding, that damaged bytes decode
// to nothing, and that a journal is written only into a file made as a mark. The first two tests
// stay in memory with encodeJournal and decodeJournal; the last works through a directory handle,
// where createMark has to come before writeJournal. All three share Sample, whose values sit at
// the edges: numbers past 32 bits, a negative one, a mode above 0777, a mode of zero and a name
// outside ASCII.
const Journal Sample{{7, 1ull << 40, 0},
                     {{"keep/same.bin", {7, 12, 0}, 0640, 1614834368},
                      {"keep/small.txt", {7, 13, 0}, 0644, -1},
                      {"mode.sh", {7, ~0ull, 3}, 04755, 0},
                      {"\xc3\xa9t\xc3\xa9/a", {7, 99, 0}, 0, (1ll << 40)}}};

TEST(Journal, ReadsBackAsWritten) {
    for (const Journal& j : {Journal{}, Journal{{1, 2, 3}, {}}, Sample}) {
        const auto back = decodeJournal(encodeJournal(j));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, j);
    }
}

TEST(Journal, AnythingButAWholeOneIsNone) {
    const Bytes whole = encodeJournal(Sample);
    // The loop starts at zero, so empty input is tried too, and stops one byte short of the whole.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        EXPECT_FALSE(decodeJournal(ByteView(whole).first(n))) << "cut to " << n << " bytes";
    }
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_FALSE(decodeJournal(longer)) << "a byte after it";
    for (std::size_t i = 0; i < whole.size(); ++i) {
        Bytes bent = whole;
        // XOR with a nonzero value changes the byte whatever it held, so no position can pass by
        // luck.
        bent[i] ^= 0x41;
        EXPECT_FALSE(decodeJournal(bent)) << "byte " << i << " changed";
    }
}

TEST(Journal, LivesInARunsMarkOnly) {
    test::TempTree tree;
    tree.file("plain", "");
    auto info = fs::stat(tree.str());
    ASSERT_TRUE(info);
    auto dir = fs::Directory::open(tree.str(), *info, true);
    ASSERT_TRUE(dir);
    EXPECT_FALSE(readJournal(*dir, "m.run", tree.str("m.run"))) << "no mark";
    auto made = dir->createMark("m.run", tree.str("m.run"));
    ASSERT_TRUE(made && *made);
    EXPECT_FALSE(readJournal(*dir, "m.run", tree.str("m.run"))) << "an empty mark";
    ASSERT_TRUE(writeJournal(*dir, "m.run", tree.str("m.run"), Sample));
    const auto back = readJournal(*dir, "m.run", tree.str("m.run"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Sample);
    auto marked = dir->isMark("m.run", tree.str("m.run"));
    ASSERT_TRUE(marked);
    EXPECT_TRUE(*marked) << "writing took the mark's bit";
    // A shorter journal over a longer one leaves nothing of the first.
    ASSERT_TRUE(writeJournal(*dir, "m.run", tree.str("m.run"), Journal{{1, 2, 3}, {}}));
    EXPECT_EQ(readJournal(*dir, "m.run", tree.str("m.run")), (Journal{{1, 2, 3}, {}}));
    auto refused = writeJournal(*dir, "plain", tree.str("plain"), Sample);
    EXPECT_FALSE(refused) << "written into a file no run marked";
    // The size is still zero: the refusal came before a byte was written.
    EXPECT_EQ(std::filesystem::file_size(tree.root() / "plain"), 0u);
}

}  // namespace
}  // namespace mappack::extract
