// A package written as its archive passes: sealed in blocks on the caller's
// thread, written, hashed and synced by the block pipeline on threads of
// their own. The packager writes every package this way, and applying a
// patch its target.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/block_pipeline.h"
#include "seal/seal.h"
#include "platform/fs.h"

namespace mappack {

class SealedStream final : public ByteSink {
public:
    static constexpr std::size_t BlockSize = 1 << 20;
    // Enough slack that a pause of the device does not stall the hashing at
    // once: measured faster than 8 on big trees, at 8 MiB more memory.
    static constexpr std::size_t BlockCount = 16;
    static constexpr std::uint64_t SyncEvery = 32 << 20;

    struct Settings {
        // The package's MD5, on a thread of its own.
        bool digest = true;
        // Blocks of BlockSize in flight: slack for a pause of the device.
        std::size_t blockCount = BlockCount;
        // Also fed the package's bytes, on a thread of its own.
        std::function<Result<>(ByteView)> alsoHash = {};
    };
    static Result<std::unique_ptr<SealedStream>> start(PackageSealer sealer, fs::File& out, Settings settings);
    SealedStream(const SealedStream&) = delete;
    SealedStream& operator=(const SealedStream&) = delete;

    Result<> write(ByteView data) override;
    struct Sealed {
        crypto::GcmTag tag{};
        std::optional<crypto::Md5Digest> md5;  // with digest
        std::uint64_t size = 0;  // of the package
    };
    // Seals the rest, appends the tag and waits for every block to be written.
    Result<Sealed> finish();
    // Writes out what is buffered, without a tag: the file then holds the
    // signature, the nonce and the ciphertext of every archive byte written.
    Result<> finishUntagged();
    std::uint64_t archiveLength() const { return archiveLength_; }

private:
    SealedStream(PackageSealer sealer, std::unique_ptr<BlockPipeline> pipeline, bool digest);
    void takeBlock();
    Result<> ship(bool last);
    Result<> remember(Result<> r);

    PackageSealer sealer_;
    std::unique_ptr<BlockPipeline> pipeline_;
    bool digest_;
    std::optional<BlockPipeline::Block> current_;
    std::size_t len_ = 0;
    std::size_t sealedFrom_ = 0;  // the first block starts with the plain header
    std::uint64_t written_ = 0;
    std::uint64_t archiveLength_ = 0;
    std::optional<crypto::GcmTag> tag_;
    std::optional<Failure> failure_;
};

}  // namespace mappack
