// Syncing a staging's file system behind the writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/failure.h"
#include "core/worker.h"

namespace mappack::extract {

// Syncs a staging's file system from a worker of its own while the tree is
// written there, so that the sync before the tree is moved in has little
// left. Only an early start: the owner's own sync still covers everything
// (and does it all where the worker cannot start), and a failure seen here
// ends the extraction like one seen there (the file system reports an error
// once per open directory).
class SyncBehind {
public:
    // Written bytes between syncs; a file or folder counts as a block of metadata.
    static constexpr std::uint64_t Every = 8u << 20;
    static constexpr std::uint64_t PerEntry = 4096;

    using Sync = std::function<Result<>()>;
    explicit SyncBehind(Sync sync);
    ~SyncBehind();
    SyncBehind(const SyncBehind&) = delete;
    SyncBehind& operator=(const SyncBehind&) = delete;

    void wrote(std::uint64_t bytes);
    // Waits for a sync asked for; the failure a sync met.
    Result<> stop();
    bool running() const { return worker_.running(); }

private:
    Result<> loop(StopToken stop);

    Sync sync_;
    std::uint64_t pending_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;
    bool stopping_ = false;
    // Declared last: stopped before what its body uses goes.
    Worker worker_;
};

}  // namespace mappack::extract
