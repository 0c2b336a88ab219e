// The data path from the tree to the package file, in one pass, and what is on
// disk after each way a run can end:
//   - success: the whole package replaces the output;
//   - the walk fails: the finished archive of the entries written so far
//     replaces the output;
//   - anything else fails (writing, sealing, syncing): the output keeps what it held.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "failure.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "progress.h"
#include "seal.h"

namespace mappack {

// Sealed output of an archive stream: archive bytes go in, the package goes to
// a file. The bytes are sealed in blocks on the caller's thread; a writer
// thread writes them, MD5, the one step that cannot be split, runs on a thread
// of its own, and another one makes the file durable as it grows so that the
// final sync has little left to do.
class PackageStream final : public ByteSink {
public:
    static constexpr std::size_t BlockSize = 1 << 20;
    static constexpr std::size_t BlockCount = 8;
    static constexpr std::uint64_t SyncEvery = 32 << 20;

    static Result<std::unique_ptr<PackageStream>> start(PackageSealer sealer, fs::File& out);
    ~PackageStream() override;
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
    struct Block {
        AlignedBuffer bytes{BlockSize + crypto::GcmTagSize};
        std::size_t len = 0;
        int users = 0;  // the writer and the hasher, until each is done with it
    };
    PackageStream(PackageSealer sealer, fs::File& out, crypto::Md5 md5);
    void takeFreeBlock();
    Result<> ship(bool last);
    void release(Block* b);
    Block* next(std::unique_lock<std::mutex>& lock, std::deque<Block*>& queue);
    void writeLoop();
    void joinThreads();
    Result<> stop();
    Result<> remember(Result<> r);
    void hashLoop();
    void syncLoop();

    PackageSealer sealer_;
    fs::File& out_;
    crypto::Md5 md5_;
    std::vector<Block> blocks_;
    Block* current_ = nullptr;
    std::size_t sealedFrom_ = 0;  // the first block starts with the plain header
    std::uint64_t archiveLength_ = 0;
    // The writer's own.
    std::uint64_t writeOffset_ = 0;
    bool direct_ = false;
    std::optional<Failure> failure_;
    bool stopped_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block*> free_;
    std::deque<Block*> toHash_;
    std::deque<Block*> toWrite_;
    std::uint64_t syncRequested_ = 0;
    bool noMoreBlocks_ = false;
    bool syncWanted_ = false;
    bool stopSync_ = false;
    std::optional<Failure> hashFailure_;
    std::optional<Failure> writeFailure_;
    std::optional<Failure> syncFailure_;
    std::thread hasher_;
    std::thread writer_;
    std::thread syncer_;
};

// Called with the digest once the package is complete and durable, before it
// replaces the output.
using DigestReport = std::function<void(const crypto::Md5Digest&)>;

struct PackageLimits {
    std::uint64_t gcmMessage = MaxGcmMessage;  // smaller only in tests
};

// Archives mapDir and leaves the package at outName (see the top of this file
// for what a failure leaves).
Result<> writePackage(const std::string& mapDir, const std::string& outName, const SealingKey& key,
                      const DigestReport& report, const PackageLimits& limits = {},
                      ArchiveProgress* progress = nullptr);

}  // namespace mappack
