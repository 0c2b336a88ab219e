#include "read_ahead.h"

#include <algorithm>
#include <chrono>

namespace mappack {

ReadAhead::ReadAhead() : thread_([this] { run(); }) {}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

ReadAhead::Batch::Batch(ReadAhead& owner, const fs::Directory& dir, std::vector<Item> items)
    : owner_(owner), dir_(dir), items_(std::move(items)),
      state_(std::make_unique<std::atomic<std::uint8_t>[]>(items_.size())) {
    for (std::size_t i = 0; i < items_.size(); ++i) state_[i].store(Free, std::memory_order_relaxed);
    std::lock_guard lock(owner_.mutex_);
    owner_.batches_.push_back(this);
    owner_.pushes_.fetch_add(1, std::memory_order_release);
    owner_.changed_.notify_all();
}

ReadAhead::Batch::~Batch() {
    withdrawn_.store(true, std::memory_order_release);
    std::unique_lock lock(owner_.mutex_);
    std::erase(owner_.batches_, this);
    owner_.changed_.wait(lock, [this] { return owner_.working_ != this; });
}

ReadAhead::Item& ReadAhead::Batch::take(std::size_t k) {
    Item& item = items_[k];
    std::uint8_t expected = Free;
    if (!state_[k].compare_exchange_strong(expected, Walk, std::memory_order_acq_rel)) {
        // The reader has it in hand. Rather than wait, read ahead the way it does.
        std::size_t j = k + 1;
        while (state_[k].load(std::memory_order_acquire) == Reading) {
            j = std::max(j, next_.load(std::memory_order_relaxed));
            std::uint8_t free = Free;
            const std::size_t ahead = bytesAhead_.load(std::memory_order_relaxed);
            if (j < items_.size() && j - k < MaxFilesAhead && ahead < MaxBytesAhead &&
                state_[j].compare_exchange_strong(free, Reading, std::memory_order_acq_rel)) {
                fill(dir_, items_[j], MaxBytesAhead - ahead);
                bytesAhead_.fetch_add(items_[j].data.size(), std::memory_order_relaxed);
                state_[j].store(Ready, std::memory_order_release);
            } else {
                std::this_thread::yield();
            }
            ++j;
        }
    }
    bytesAhead_.fetch_sub(item.data.size(), std::memory_order_relaxed);
    consumed_.store(k + 1, std::memory_order_release);
    // A sleeping reader waits for half the window to free up, not for every item.
    if (owner_.readerWaits_.load(std::memory_order_acquire) &&
        next_.load(std::memory_order_relaxed) <= k + 1 + MaxFilesAhead / 2) {
        owner_.wakeReader();
    }
    return item;
}

void ReadAhead::wakeReader() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

// Whether the newest batch has an item to read with the window filled no more
// than this. Under the lock.
bool ReadAhead::hasWork(std::size_t filesAhead, std::size_t bytesAhead) const {
    if (batches_.empty()) return false;
    const Batch& b = *batches_.back();
    const std::size_t consumed = b.consumed_.load(std::memory_order_acquire);
    const std::size_t next = std::max(b.next_.load(std::memory_order_relaxed), consumed);
    return next < b.items_.size() && next - consumed < filesAhead &&
           b.bytesAhead_.load(std::memory_order_relaxed) < bytesAhead;
}

void ReadAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!stop_ && !hasWork(MaxFilesAhead, MaxBytesAhead)) {
            readerWaits_.store(true, std::memory_order_seq_cst);
            // Timed: a wake-up can slip between the walk's check and this wait.
            changed_.wait_for(lock, std::chrono::milliseconds(2),
                              [this] { return stop_ || hasWork(MaxFilesAhead / 2, MaxBytesAhead / 2); });
            readerWaits_.store(false, std::memory_order_relaxed);
        }
        if (stop_) return;
        if (!hasWork(MaxFilesAhead, MaxBytesAhead)) continue;
        Batch* b = batches_.back();
        working_ = b;
        const std::uint64_t pushes = pushes_.load(std::memory_order_acquire);
        lock.unlock();
        work(*b, pushes);
        lock.lock();
        working_ = nullptr;
        changed_.notify_all();
    }
}

// Reads items of b until the window is full, the batch ends or a newer batch arrives.
void ReadAhead::work(Batch& b, std::uint64_t pushes) {
    while (b.next_.load(std::memory_order_relaxed) < b.items_.size() && !b.withdrawn_.load(std::memory_order_acquire) &&
           pushes_.load(std::memory_order_acquire) == pushes) {
        // Items the walk has passed are its own already.
        const std::size_t k = std::max(b.next_.load(std::memory_order_relaxed), b.consumed_.load(std::memory_order_acquire));
        const std::size_t ahead = b.bytesAhead_.load(std::memory_order_relaxed);
        if (k - b.consumed_.load(std::memory_order_acquire) >= MaxFilesAhead || ahead >= MaxBytesAhead) return;
        b.next_.store(k + 1, std::memory_order_relaxed);
        std::uint8_t expected = Batch::Free;
        if (!b.state_[k].compare_exchange_strong(expected, Batch::Reading, std::memory_order_acq_rel)) continue;
        Item& item = b.items_[k];
        fill(b.dir_, item, MaxBytesAhead - ahead);
        b.bytesAhead_.fetch_add(item.data.size(), std::memory_order_relaxed);
        b.state_[k].store(Batch::Ready, std::memory_order_release);
    }
}

void ReadAhead::fill(const fs::Directory& dir, Item& item, std::size_t byteBudget) {
    // Only what the walk's own way would do for a listed regular file: open it
    // refusing a link, and read it if it is still a regular file.
    auto in = dir.openFile(item.name, item.path, false);
    if (!in) return;
    auto info = in->info();
    if (!info || info->kind != fs::Kind::Regular) return;
    item.opened = true;
    item.info = *info;
    if (info->size <= SmallFile && info->size < byteBudget) {
        // One byte more than the size: a short read is the end.
        const std::size_t want = static_cast<std::size_t>(info->size) + 1;
        item.data.resize(want);
        auto n = in->read(item.data);
        if (!n) {
            // The walk repeats the read and reports it.
            item.data.clear();
        } else {
            item.data.resize(*n);
            item.wholeFile = *n < want;
        }
    }
    if (!item.wholeFile) item.file = std::move(*in);
}

}  // namespace mappack
