// Random trees archived by compressDir and read back by libarchive, a reader that
// shares nothing with the writer: it must see exactly the tree.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pack/archive.h"
#include "support/libarchive_reader.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

namespace fsys = std::filesystem;
using test::ReadEntry;
using test::TempTree;

// What the tree holds, by entry name as the archive must give it ("./" for the
// root, a trailing "/" for a directory).
struct Expected {
    bool isDir = false;
    std::string data;
    unsigned perm = 0;
    std::int64_t mtime = 0;
};

// Sizes around the read-ahead threshold and the copy buffer, where an
// off-by-one would show.
const std::vector<std::size_t> Sizes = {
    0, 1, 2, 4095, 4096, 65535, 65536, 65537, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 3 << 20,
};

class TreeGenerator {
public:
    explicit TreeGenerator(std::uint32_t seed) : rng_(seed) {}

    // Builds a tree under tree.root() and returns what its archive must hold, in walk order.
    std::vector<std::pair<std::string, Expected>> build(TempTree& tree) {
        std::vector<std::pair<std::string, Expected>> order;
        order.push_back({"./", {true, "", 0, 0}});
        dirs_.clear();
        fill(tree, "", 0, order);
        // Children change a directory's time: set them last, innermost first.
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
            tree.touch(it->first.empty() ? fsys::path() : fsys::path(it->first), it->second);
        }
        const auto rootTime = dirs_.front().second;
        order.front().second.mtime = rootTime;
        order.front().second.perm = 0755;
        fsys::permissions(tree.root(), static_cast<fsys::perms>(0755));
        return order;
    }

private:
    // Names of any byte a POSIX name may hold, "." and ".." aside, and "\",
    // which this reader takes for a separator as Windows names use it.
    std::string name() {
        static const std::vector<std::string> pieces = {
            "a", "B", "z", ".", "-", "~", " ", ":", "*", "?", "\"", "\x01", "\t", "\n", "\x7f", "\x80",
            "\xff", "\xc3\xa9", "\xe5\x9c\xb0\xe5\x9b\xbe", "\xf0\x9f\x97\xba", "\xed\xa0\x80", "\xc0\xaf", "PK",
        };
        std::string n;
        const int len = std::uniform_int_distribution<int>(1, 12)(rng_);
        for (int i = 0; i < len; ++i) n += pieces[pick(pieces.size())];
        if (n == "." || n == "..") n += "x";
        return n;
    }

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::int64_t evenTime() {
        // 1990..2030, even seconds: the MS-DOS time holds them exactly.
        return 2 * std::uniform_int_distribution<std::int64_t>(631152000 / 2, 1893456000 / 2)(rng_);
    }

    std::string content(std::size_t size) {
        std::string s(size, '\0');
        for (auto& c : s) c = static_cast<char>(rng_());
        // Record signatures inside the data, where a reader that scans for them goes wrong.
        if (size >= 24) {
            std::memcpy(&s[size / 2], "PK\x07\x08PK\x01\x02PK\x05\x06", 12);
        }
        return s;
    }

    void fill(TempTree& tree, const std::string& rel, int depth,
              std::vector<std::pair<std::string, Expected>>& order) {
        dirs_.push_back({rel, evenTime()});
        std::set<std::string> names;
        const std::size_t count = depth == 0 ? 8 + pick(16) : pick(10);
        while (names.size() < count) names.insert(name());
        // std::set orders by unsigned bytes, as the walk does.
        for (const std::string& n : names) {
            const std::string childRel = rel.empty() ? n : rel + "/" + n;
            if (depth < 3 && pick(3) == 0) {
                tree.dir(childRel);
                const auto perm = pick(3) == 0 ? 0700u : 0755u;
                order.push_back({childRel + "/", {true, "", perm, 0}});
                const std::size_t at = order.size() - 1;
                fill(tree, childRel, depth + 1, order);
                // Directory times are set after their children; look the time up then.
                order[at].second.mtime = dirTime(childRel);
                fsys::permissions(tree.root() / childRel, static_cast<fsys::perms>(perm));
                continue;
            }
            // Most files small, as in a map tree; a few at the interesting sizes.
            const std::size_t size = pick(3) == 0 ? Sizes[pick(Sizes.size())] : pick(300);
            Expected e{false, content(size), pick(4) == 0 ? 0444u : 0644u, evenTime()};
            tree.file(childRel, e.data, e.mtime);
            fsys::permissions(tree.root() / childRel, static_cast<fsys::perms>(e.perm));
            order.push_back({childRel, std::move(e)});
        }
    }

    std::int64_t dirTime(const std::string& rel) const {
        for (const auto& [r, t] : dirs_) {
            if (r == rel) return t;
        }
        return 0;
    }

    std::mt19937 rng_;
    std::vector<std::pair<std::string, std::int64_t>> dirs_;
};

class ZipProperty : public ::testing::TestWithParam<std::uint32_t> {
protected:
    static void SetUpTestSuite() {
        // Flagged names are UTF-8; the reader converts them to the locale's charset.
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
};

TEST_P(ZipProperty, LibarchiveReadsBackExactlyTheTree) {
    TempTree tree;
    TreeGenerator gen(GetParam());
    const auto expected = gen.build(tree);
    ASSERT_GT(expected.size(), 4u);

    VectorSink sink;
    auto r = compressDir(tree.str(), sink, {});
    ASSERT_TRUE(r) << r.error().text;

    std::string problem;
    const auto read = test::readZipWithLibarchive(sink.bytes, problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto& [name, want] = expected[i];
        const ReadEntry& got = read[i];
        SCOPED_TRACE("entry " + std::to_string(i) + " " + ::testing::PrintToString(name));
        EXPECT_EQ(got.name, name);
        EXPECT_EQ(got.isDir, want.isDir);
        EXPECT_EQ(got.size, static_cast<std::int64_t>(want.data.size()));
        EXPECT_EQ(got.perm, want.perm);
        EXPECT_EQ(got.mtime, want.mtime);
        EXPECT_TRUE(got.data == want.data) << "data differs: " << got.data.size() << " bytes read";
    }
}

// Fixed seeds: a failure names the seed that reproduces it.
INSTANTIATE_TEST_SUITE_P(Seeds, ZipProperty, ::testing::Values(1u, 2u, 3u, 20240611u, 0xC0FFEEu, 987654321u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return "seed_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace mappack
