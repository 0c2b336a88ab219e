// The one-pass data path: archive bytes in, sealed package and digest out, and
// what the output holds after each way a run ends.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include <filesystem>
#include <random>

#include "base/paths.h"
#include "pack/archive.h"
#include "pack/package.h"
#include "support/gcm_open.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

using test::randomBytes;
using test::TempTree;
namespace fsys = std::filesystem;

// 64 hex digits, which make a 32-byte key.
const std::string KeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

SealingKey testKey() {
    auto key = sealingKeyFrom(KeyHex, std::nullopt);
    EXPECT_TRUE(key);
    return std::move(*key);
}

// The inverse of sealing: 4 bytes of signature, then the GcmSize bytes handed to gcmOpen, the
// ciphertext from offset 16, and the tag in the last 16. The length check has to come first,
// because size() - 32 is unsigned and would wrap on a shorter input. A package of exactly 32 bytes
// holds an empty archive.
Result<Bytes> openPackage(const SealingKey& key, const Bytes& package) {
    if (package.size() < SealOverhead) return fail("short package");
    if (!std::equal(EncryptMagic.begin(), EncryptMagic.end(), package.begin())) return fail("no signature");
    crypto::GcmTag tag;
    std::copy(package.end() - 16, package.end(), tag.begin());
    return crypto::gcmOpen(key.bytes(), std::span<const std::uint8_t, GcmSize>(package.data() + 4, GcmSize),
                           ByteView(package).subspan(16, package.size() - 32), tag);
}

// Hashes the buffer in one update, as a reference for the digest the stream builds up piece by
// piece.
Result<crypto::Md5Digest> md5Of(const Bytes& b) {
    auto md5 = crypto::Md5::create();
    if (!md5) return std::unexpected(md5.error());
    if (auto r = md5->update(b); !r) return std::unexpected(r.error());
    return md5->finish();
}

// The result of the walk is dropped on purpose: for a missing root the caller wants whatever
// archive the sink received despite the failure.
Bytes archiveOf(const std::string& root) {
    VectorSink sink;
    (void)compressDir(root, sink, {});
    return sink.bytes;
}

// Sorted because directory_iterator gives no order. Entries of every kind are listed, hidden ones
// too, so a temporary left beside an output shows up as an extra name.
std::vector<std::string> namesIn(const fsys::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Pieces of every awkward size, across block boundaries, seal like one message
// and the digest is that of the bytes in the file.
TEST(SealedStream, PiecesOfAnySizeGiveOnePackageAndItsDigest) {
    TempTree tree;
    SealingKey key = testKey();
    // Nothing at all, a single byte, a length that comes to one block together with the 16 bytes
    // in front of the ciphertext, one full block, a partial last block, and more than twice what
    // BlockCount blocks hold together.
    for (std::size_t total : {std::size_t{0}, std::size_t{1}, SealedStream::BlockSize - 16,
                              SealedStream::BlockSize, 5 * SealedStream::BlockSize + 7,
                              SealedStream::BlockCount * SealedStream::BlockSize * 2 + 3}) {
        SCOPED_TRACE(total);
        const Bytes archive = randomBytes(total, static_cast<unsigned>(total));
        auto file = fs::File::create(tree.str("p"));
        ASSERT_TRUE(file);
        auto sealer = PackageSealer::begin(key);
        ASSERT_TRUE(sealer);
        auto stream = SealedStream::start(std::move(*sealer), *file, {});
        ASSERT_TRUE(stream);
        // Used in rotation. The first pieces end at offsets 1, 16, 33, 36 and 52, so writes both
        // meet and straddle the cipher's 16-byte blocks before the large ones arrive. With a total
        // of 0 the loop never runs and finish() follows start() directly.
        const std::size_t steps[] = {1, 15, 17, 3, 16, 1 << 20, 100'001, 7, 3 << 20};
        std::size_t at = 0;
        for (std::size_t i = 0; at < archive.size(); ++i) {
            std::size_t n = std::min(steps[i % std::size(steps)], archive.size() - at);
            ASSERT_TRUE((*stream)->write(ByteView(archive).subspan(at, n)));
            at += n;
        }
        auto sealed = (*stream)->finish();
        ASSERT_TRUE(sealed) << sealed.error().text;
        EXPECT_EQ((*stream)->archiveLength(), archive.size());
        // Closed only after finish(), which still has the tag to put out, and before the file is
        // read back.
        ASSERT_TRUE(file->close());
        const Bytes package = test::readAll(tree.root() / "p");
        ASSERT_EQ(package.size(), archive.size() + SealOverhead);
        // A Result that holds an error is unequal to any plain value, so a package that fails to
        // open fails here as well.
        EXPECT_EQ(openPackage(key, package), archive);
        ASSERT_TRUE(sealed->md5);
        EXPECT_EQ(md5Of(package), *sealed->md5);
        EXPECT_EQ(sealed->size, package.size());
        EXPECT_TRUE(std::equal(sealed->tag.begin(), sealed->tag.end(), package.end() - GcmTagSize));
    }
}

class WritePackage : public ::testing::Test {
protected:
    void SetUp() override {
        // Outputs are named as given, relative to nothing: work in the tree.
        previous_ = fsys::current_path();
        fsys::current_path(tree.root());
    }
    // Runs before the members are destroyed, so the process has already left the tree when the
    // tree goes away.
    void TearDown() override { fsys::current_path(previous_); }

    Result<> run(const std::string& mapDir, const std::string& out) {
        // Cleared so that a run that never reports is told apart from an earlier one that did.
        reported.reset();
        return writePackage(
            mapDir, out, key,
            [&](const crypto::Md5Digest& d) {
                reported = d;
                // Reported before the package replaces the output.
                outputWhenReported = fsys::exists(out) ? test::readAll(out) : Bytes{};
            });
    }

    TempTree tree;
    SealingKey key = testKey();
    std::optional<crypto::Md5Digest> reported;
    Bytes outputWhenReported;

private:
    fsys::path previous_;
};

TEST_F(WritePackage, LeavesThePackageOfTheArchiveAndReportsItsDigestFirst) {
    tree.file("m/a.txt", "abc");
    tree.file("m/sub/big", std::string(3 << 20, 'q'));
    tree.file("m.zip", "previous");
    auto r = run("m", "m.zip");
    ASSERT_TRUE(r) << r.error().text;
    const Bytes package = test::readAll("m.zip");
    // Needs two walks of an unchanged tree to give identical bytes. The output lies beside m, not
    // in it, so writing it does not alter what the second walk sees.
    EXPECT_EQ(openPackage(key, package), archiveOf("m"));
    ASSERT_TRUE(reported);
    EXPECT_EQ(md5Of(package), *reported);
    EXPECT_EQ(outputWhenReported, Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"m", "m.zip"}));
}

// A walk that fails before its first entry leaves the empty archive, which
// holds nothing of the tree. One that fails later, here past several blocks of
// the package, leaves the output as it was, or absent: the archive so far
// would be the tree in the clear. Nothing is left beside it either way.
TEST_F(WritePackage, AFailedWalkKeepsWhatTheOutputHeld) {
    tree.file("m/a", std::string((5 << 20) + 3, 'a'));
    tree.dir("m/d");
    std::error_code linkError;
    // The target is relative to the link, so m/e leads to the directory m/d, and the later cases
    // expect the walk to fail on reading it. The error_code form keeps a system without links from
    // throwing.
    fsys::create_directory_symlink("d", tree.root() / "m" / "e", linkError);
    const Bytes previous{'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};
    const Bytes emptyArchive = archiveOf("nosuch");
    ASSERT_EQ(emptyArchive.size(), 22u);
    const struct {
        const char* what;
        const char* root;
        bool outputExists;
        std::string failure;
        // Compared with the raw bytes of the file: after a missing root the output is the plain
        // empty archive, not a sealed package.
        std::optional<Bytes> holds;  // nullopt: no file
    } cases[] = {
        {"missing root, no output", "nosuch", false, "lstat nosuch: ", emptyArchive},
        {"missing root over an output", "nosuch", true, "lstat nosuch: ", emptyArchive},
        {"after entries, no output", "m", false, "read " + joinPath(hostPaths(), "m", "e") + ": ", std::nullopt},
        {"after entries over an output", "m", true, "read " + joinPath(hostPaths(), "m", "e") + ": ", previous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Skipping leaves the whole test, not just this case, so the missing-root cases come first
        // in the table and have run by then.
        if (std::string(c.root) == "m" && linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
        const std::string out = std::string(c.root) + ".zip";
        // The cases share one tree, and the first leaves nosuch.zip behind. Removing a file that
        // is not there is no error.
        fsys::remove("nosuch.zip");
        fsys::remove("m.zip");
        if (c.outputExists) tree.file(out, "previous");
        auto r = run(c.root, out);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with(c.failure)) << r.error().text;
        EXPECT_FALSE(reported);
        std::vector<std::string> names{"m"};
        if (c.holds) {
            EXPECT_EQ(test::readAll(out), *c.holds);
            names.push_back(out);
        } else {
            EXPECT_FALSE(fsys::exists(out));
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(namesIn(tree.root()), names);
    }
}

TEST_F(WritePackage, AnOutputThatIsADirectoryFailsBeforeAnythingIsWritten) {
    tree.file("m/a", "a");
    tree.dir("m.zip");
    auto r = run("m", "m.zip");
    ASSERT_FALSE(r);
    // The wording is checked only off Windows; there, any failure will do.
    if (!hostPaths().windows) {
        EXPECT_EQ(r.error().text, "open m.zip: is a directory");
    }
    EXPECT_TRUE(fsys::is_directory("m.zip"));
    EXPECT_TRUE(fsys::is_empty("m.zip"));
    EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"m", "m.zip"}));
}

// A failure of the stream itself leaves the output as it was, and nothing
// beside it: here a file-size limit that the package runs into.
#ifndef _WIN32
TEST_F(WritePackage, AStreamFailureKeepsWhatTheOutputHeld) {
    // The archive must not shrink this run of one letter below the 2 MiB limit, or the write would
    // succeed.
    tree.file("m/a", std::string(3 << 20, 'a'));
    tree.file("m.zip", "previous");
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with an error instead, so this has to precede the lower limit.
    auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    // Only the soft limit drops. The hard one stays, so the old value can be put back without
    // privileges.
    small.rlim_cur = 2 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Limit and handler are restored before any assertion, since a failed ASSERT returns at once
    // and would leave both in force for later tests in the process.
    auto r = run("m", "m.zip");
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("file too large"), std::string::npos) << r.error().text;
    EXPECT_FALSE(reported);
    EXPECT_EQ(test::readAll("m.zip"), Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"m", "m.zip"}));
}
#endif

}  // namespace
}  // namespace mappack
