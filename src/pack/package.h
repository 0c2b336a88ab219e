// The data path from the tree to the package file, in one pass, and what is on
// disk after each way a run can end:
//   - success: the whole package replaces the output;
//   - the walk fails before any entry (a root that is missing or cannot be
//     listed): the empty archive replaces the output;
//   - the walk fails after one: the output keeps what it held, and nothing
//     of the tree is left anywhere;
//   - anything else fails (writing, sealing, syncing): the output keeps what it held.
// A signed package's signature, <output>.minisig, is made as the package is
// written and follows it: both complete and synced, then the package in
// place, then the signature. Until the package is in place both keep what
// they held; after, a signature beside it that is not its own is refused by
// any verifier, as it covers the bytes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/block_pipeline.h"
#include "core/progress.h"
#include "pack/signing.h"
#include "seal/seal.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace mappack {

// Sealed output of an archive stream: archive bytes go in, the package goes to
// a file. The bytes are sealed in blocks on the caller's thread; the block
// pipeline writes, hashes and syncs them on threads of their own.
class PackageStream final : public ByteSink {
public:
    static constexpr std::size_t BlockSize = 1 << 20;
    // Enough slack that a pause of the device does not stall the hashing at
    // once: measured faster than 8 on big trees, at 8 MiB more memory.
    static constexpr std::size_t BlockCount = 16;
    static constexpr std::uint64_t SyncEvery = 32 << 20;

    // alsoHash, if given, is fed the package's bytes too, on a thread of its own.
    static Result<std::unique_ptr<PackageStream>> start(PackageSealer sealer, fs::File& out,
                                                        std::function<Result<>(ByteView)> alsoHash = {});
    PackageStream(const PackageStream&) = delete;
    PackageStream& operator=(const PackageStream&) = delete;

    Result<> write(ByteView data) override;
    // Seals the rest, appends the tag and returns the package's digest.
    Result<crypto::Md5Digest> finish();
    // Writes out what is buffered, without a tag: the file then holds the
    // signature, the nonce and the ciphertext of every archive byte written.
    Result<> finishUntagged();
    std::uint64_t archiveLength() const { return archiveLength_; }

private:
    PackageStream(PackageSealer sealer, std::unique_ptr<BlockPipeline> pipeline);
    void takeBlock();
    Result<> ship(bool last);
    Result<> remember(Result<> r);

    PackageSealer sealer_;
    std::unique_ptr<BlockPipeline> pipeline_;
    std::optional<BlockPipeline::Block> current_;
    std::size_t len_ = 0;         // bytes in the current block
    std::size_t sealedFrom_ = 0;  // the first block starts with the plain header
    std::uint64_t archiveLength_ = 0;
    std::optional<Failure> failure_;
};

// Called with the digest once the package is complete and durable, before it
// replaces the output.
using DigestReport = std::function<void(const crypto::Md5Digest&)>;

// Archives mapDir and leaves the package at outName (see the top of this file
// for what a failure leaves); with signing, its signature beside it.
Result<> writePackage(const std::string& mapDir, const std::string& outName, const SealingKey& key,
                      const DigestReport& report, ArchiveProgress* progress = nullptr,
                      const PackageSigning* signing = nullptr);

// Where a package's signature goes: beside it, its name and ".minisig".
std::string signatureNameFor(const std::string& packageName);

}  // namespace mappack
