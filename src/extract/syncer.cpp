#include "extract/syncer.h"

#include <utility>

namespace mappack::extract {

SyncBehind::SyncBehind(Sync sync) : sync_(std::move(sync)) {
    auto w = Worker::start("syncer", Worker::Need::Optional, [this](StopToken stop) { return loop(stop); });
    if (w) worker_ = std::move(*w);
}

SyncBehind::~SyncBehind() { (void)stop(); }

void SyncBehind::wrote(std::uint64_t bytes) {
    pending_ += bytes;
    if (pending_ < Every || !worker_.running()) return;
    pending_ = 0;
    {
        std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    changed_.notify_one();
}

Result<> SyncBehind::stop() {
    // Woken here rather than by a std::stop_callback: see FileMaker::stopWorkers.
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    worker_.requestStop();
    return worker_.join();
}

Result<> SyncBehind::loop(StopToken) {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return wanted_ || stopping_; });
        // A sync asked for is made even as the writing ends: where it meets
        // a failure does not hang on how the threads ran.
        if (!wanted_) return {};
        wanted_ = false;
        lock.unlock();
        if (auto r = sync_(); !r) return r;
        lock.lock();
    }
}

}  // namespace mappack::extract
