// Blocks that a producer fills in order and hands on: MD5, the one step that
// cannot be split, runs on a thread of its own, and so, where there is a file
// to write, does the writer, with a third thread making the file durable as
// it grows so that the final sync has little left to do. A second digest of
// the same bytes (a signature's) can run on a thread of its own beside MD5.
// Both programs read or write whole packages this way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/worker.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace mappack {

class BlockPipeline {
public:
    struct Settings {
        std::size_t blockSize = 1 << 20;  // what one block holds
        std::size_t blockCount = 8;
        // Where the blocks are written, one after another from offset 0; none: only hashed.
        fs::File* out = nullptr;
        // With out: data synced each time this much more has been written (0: only by the caller).
        std::uint64_t syncEvery = 0;
        // Also given every shipped block, in order, on a thread of its own; none: no such thread.
        std::function<Result<>(ByteView)> alsoHash = {};
        // alsoHash on the producer's thread, within ship(), instead: a fourth
        // busy thread on two cores takes its time from MD5, which bounds the
        // run. Unset: so where the process has two cores or fewer.
        std::optional<bool> alsoHashByProducer = {};
        // Whether the blocks are hashed by MD5 at all; without, only stop() ends the pipeline.
        bool digest = true;
    };

    // A block the producer holds between take() and ship() or giveBack().
    struct Block {
        std::span<std::uint8_t> bytes;
        std::size_t index = 0;
    };

    static Result<std::unique_ptr<BlockPipeline>> start(const Settings& settings);
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // A free block; waits for the hasher and the writer to give one back.
    Block take();
    // Hands the first len bytes of b on. Once writing has failed it takes
    // the block back and returns that failure, so the producer stops early.
    Result<> ship(const Block& b, std::size_t len);
    // Returns a taken block unused.
    void giveBack(const Block& b);
    // Waits for every shipped block, joins the threads and returns the MD5
    // of all shipped bytes, or a failure: the writer's before the hasher's
    // before the second hasher's before the syncer's.
    Result<crypto::Md5Digest> finish();
    // The same without the digest.
    Result<> stop();

private:
    struct Slot {
        Slot(std::size_t size, std::size_t i) : bytes(size), index(i) {}
        AlignedBuffer bytes;
        std::size_t index;
        std::size_t len = 0;
        int users = 0;  // the writer and the hashers, until each is done with it
    };
    BlockPipeline(const Settings& settings, crypto::Md5 md5);
    Result<> launch();
    void release(Slot& s);
    Slot* next(std::unique_lock<std::mutex>& lock, std::deque<Slot*>& queue, StopToken stop);
    // Wakes whoever waits on changed_, as after a stop is asked; not under the lock.
    void wake();
    Result<> hashLoop(StopToken stop);
    Result<> alsoHashLoop(StopToken stop);
    Result<> writeLoop(StopToken stop);
    Result<> syncLoop(StopToken stop);

    const Settings settings_;
    crypto::Md5 md5_;
    std::vector<std::unique_ptr<Slot>> slots_;
    bool stopped_ = false;
    std::optional<Failure> stopFailure_;
    // The writer's own.
    std::uint64_t writeOffset_ = 0;
    bool direct_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> free_;
    std::deque<Slot*> toHash_;
    std::deque<Slot*> toWrite_;
    std::deque<Slot*> toAlsoHash_;
    std::uint64_t syncRequested_ = 0;
    bool syncWanted_ = false;
    bool alsoHashByProducer_ = false;
    // The writer has failed and skips what is left: ship() ends the run early.
    bool writeFailed_ = false;
    // Stopping one of them means: no more blocks, finish those given.
    Worker hasher_;
    Worker alsoHasher_;
    Worker writer_;
    Worker syncer_;
};

}  // namespace mappack
