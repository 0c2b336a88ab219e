#include <gtest/gtest.h>

#include <algorithm>

#include "base/paths.h"
#include "core/block_pipeline.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

using test::randomBytes;

crypto::Md5Digest md5Of(ByteView b) {
    auto md5 = crypto::Md5::create();
    EXPECT_TRUE(md5);
    EXPECT_TRUE(md5->update(b));
    auto d = md5->finish();
    EXPECT_TRUE(d);
    return *d;
}

// Ships data in blocks of uneven fill, as the producers do.
Result<crypto::Md5Digest> pump(BlockPipeline& p, ByteView data, std::size_t fill) {
    while (!data.empty()) {
        auto b = p.take();
        // The smallest of the three limits wins. 20603 bytes with a fill of 5000 and blocks of
        // 8192 go out as four ships of 5000 and a last one of 603.
        const std::size_t n = std::min({fill, data.size(), b.bytes.size()});
        std::copy_n(data.begin(), n, b.bytes.begin());
        if (auto r = p.ship(b, n); !r) return passUp(r);
        data = data.subspan(n);
    }
    return p.finish();
}

TEST(BlockPipeline, HashesAndWritesEveryBlockInOrder) {
    test::TempTree tree;
    const Bytes data = randomBytes(5 * 4096 + 123, 7);
    struct Case {
        std::size_t blockSize, blockCount, fill;
        std::uint64_t syncEvery;
        bool write;
    };
    const Case cases[] = {
        {4096, 2, 4096, 0, true},
        {8192, 3, 5000, 4096, true},  // unaligned blocks leave direct writes
        {4096, 1, 4096, 8192, true},  // one block: every ship waits for both threads
        {4096, 4, 100, 0, false},     // hashing only, as the opener reads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize * 100 + c.fill);
        // Two writing cases share a fill of 4096 and so this path; the later one creates over the
        // file the earlier one closed.
        const std::string path = tree.str("out" + std::to_string(c.fill));
        std::optional<fs::File> out;
        if (c.write) {
            auto f = fs::File::create(path);
            ASSERT_TRUE(f) << f.error().text;
            out = std::move(*f);
        }
        auto p = BlockPipeline::start({c.blockSize, c.blockCount, out ? &*out : nullptr, c.syncEvery});
        ASSERT_TRUE(p) << p.error().text;
        auto digest = pump(**p, data, c.fill);
        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_EQ(*digest, md5Of(data));
        if (c.write) {
            ASSERT_TRUE(out->close());
            EXPECT_EQ(test::readAll(path), data);
        }
    }
}

// Without a digest the blocks are still written, and shipped blocks come back
// even where nothing else takes them.
TEST(BlockPipeline, WithoutADigestWritesEveryBlockAndGivesNoDigest) {
    test::TempTree tree;
    const Bytes data = randomBytes(7 * 4096 + 5, 8);
    for (const bool write : {true, false}) {
        SCOPED_TRACE(write);
        const std::string path = tree.str(write ? "written" : "unused");
        std::optional<fs::File> out;
        if (write) {
            auto f = fs::File::create(path);
            ASSERT_TRUE(f) << f.error().text;
            out = std::move(*f);
        }
        BlockPipeline::Settings settings{4096, 2, out ? &*out : nullptr, 8192};
        settings.digest = false;
        auto p = BlockPipeline::start(settings);
        ASSERT_TRUE(p) << p.error().text;
        for (ByteView rest = data; !rest.empty();) {
            auto b = (*p)->take();
            const std::size_t n = std::min(rest.size(), b.bytes.size());
            std::copy_n(rest.begin(), n, b.bytes.begin());
            ASSERT_TRUE((*p)->ship(b, n));
            rest = rest.subspan(n);
        }
        ASSERT_TRUE((*p)->stop());
        EXPECT_FALSE((*p)->finish());
        if (write) {
            ASSERT_TRUE(out->close());
            EXPECT_EQ(test::readAll(path), data);
        }
    }
}

// A write that fails stops the producer at its next block, and the failure
// is what finish returns.
TEST(BlockPipeline, AFailedWriteStopsTheProducer) {
    test::TempTree tree;
    tree.file("ro", "x");
    auto in = fs::File::openRead(tree.str("ro"));
    ASSERT_TRUE(in);
    auto p = BlockPipeline::start({4096, 2, &*in, 0});
    ASSERT_TRUE(p);
    Result<> shipped;
    for (int i = 0; i < 100 && shipped; ++i) {
        auto b = (*p)->take();
        shipped = (*p)->ship(b, 4096);
    }
    ASSERT_FALSE(shipped) << "every block was taken";
    auto done = (*p)->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, shipped.error().text);
    EXPECT_EQ(done.error().text.rfind("write ", 0), 0u) << done.error().text;
    EXPECT_EQ(shipped.error().thread, "writer");
    EXPECT_EQ(done.error().thread, "writer");
}

// A device takes every write and refuses every sync: the run's failure is
// the syncer's, named so, while the writer that fed it succeeded.
TEST(BlockPipeline, ASyncThatFailsEndsTheRunNamedTheSyncers) {
    if (hostPaths().windows) GTEST_SKIP() << "no device that refuses a sync";
    auto device = fs::File::openWrite("/dev/null");
    ASSERT_TRUE(device) << device.error().text;
    auto p = BlockPipeline::start({4096, 2, &*device, 4096});
    ASSERT_TRUE(p) << p.error().text;
    auto digest = pump(**p, randomBytes(8 * 4096, 3), 4096);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text.rfind("sync /dev/null: ", 0), 0u) << digest.error().text;
    EXPECT_EQ(digest.error().thread, "syncer");
}

// The second hasher sees every shipped byte once, in order, whether or not
// there is a file, on its own thread or the producer's; its failure ends the
// run named after where it ran, while the MD5 and the file are whole.
TEST(BlockPipeline, TheSecondHasherGetsEveryBlockInOrderAndItsFailureIsTheRuns) {
    test::TempTree tree;
    const Bytes data = randomBytes(7 * 4096 + 55, 11);
    for (const bool byProducer : {false, true}) {
        for (const bool write : {true, false}) {
            for (const bool failing : {false, true}) {
                SCOPED_TRACE(std::to_string(byProducer) + std::to_string(write) + std::to_string(failing));
                const std::string path = tree.str(std::string("also") + (byProducer ? "p" : "") + (write ? "w" : "") +
                                                  (failing ? "f" : ""));
                std::optional<fs::File> out;
                if (write) {
                    auto f = fs::File::create(path);
                    ASSERT_TRUE(f) << f.error().text;
                    out = std::move(*f);
                }
                Bytes seen;
                auto alsoHash = [&](ByteView b) -> Result<> {
                    seen.insert(seen.end(), b.begin(), b.end());
                    if (failing && seen.size() > 3 * 4096) return fail("the second hash gave up");
                    return {};
                };
                auto p = BlockPipeline::start({4096, 2, out ? &*out : nullptr, 0, alsoHash, byProducer});
                ASSERT_TRUE(p) << p.error().text;
                auto digest = pump(**p, data, 3000);
                if (failing) {
                    ASSERT_FALSE(digest);
                    EXPECT_EQ(digest.error().text, "the second hash gave up");
                    EXPECT_EQ(digest.error().thread, byProducer ? "" : "signature hasher");
                    // Told again to whoever asks the pipeline after the producer.
                    auto again = (*p)->finish();
                    ASSERT_FALSE(again);
                    EXPECT_EQ(again.error().text, "the second hash gave up");
                    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(seen.size())), seen);
                    continue;
                }
                ASSERT_TRUE(digest) << digest.error().text;
                EXPECT_EQ(*digest, md5Of(data));
                EXPECT_EQ(seen, data);
                if (write) {
                    ASSERT_TRUE(out->close());
                    EXPECT_EQ(test::readAll(path), data);
                }
            }
        }
    }
}

}  // namespace
}  // namespace mappack
