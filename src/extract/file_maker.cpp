/*
 * Creates, fills and finishes staged files, on the calling thread or on a few workers. Offered
 * files wait in one bounded queue; a worker takes one and makes it with the mutex released. The
 * first failure leaves that worker's index, empties the queue and wakes whoever drains; the owner
 * then stops and joins the workers to get the failure itself. Queue, busy count, stop flag and
 * index change only under the mutex.
 */
#include "extract/file_maker.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/threads.h"

namespace mappack::extract {

// The name is looked at only once creation has failed. If nothing is found there, or the look
// fails too, the caller gets the creation's own error. Only a regular file is removed to make
// room.
Result<fs::File> createStagedFile(const fs::Directory& dir, const std::string& name, const std::string& where,
                                  std::uint32_t perm, bool& exact) {
    auto file = dir.createFile(name, where, perm, exact);
    if (file) return file;
    auto info = dir.statChildNoFollowIfAny(name, where);
    if (!info || !*info) return passUp(file);
    if ((*info)->kind != fs::Kind::Regular) {
        return refuse("cannot extract " + where + ": " + fs::kindName((*info)->kind) + " is in the way");
    }
    if (auto r = dir.removeChild(name, where, false); !r) return passUp(r);
    return dir.createFile(name, where, perm, exact);
}

Result<> finishStagedFile(fs::File& file, std::uint32_t perm, bool exact, std::int64_t mtime) {
    if (!exact) {
        if (auto r = file.setPermissions(perm); !r) return r;
    }
    // Set after the last write, which would itself move the time.
    if (auto r = file.setWriteTime(mtime); !r) return r;
    // Where a whole file system can be synced, Extraction::commit() does that once for the staging
    // instead of file by file here.
    if (!fs::syncsWholeFileSystem()) {
        if (auto r = file.syncData(); !r) return r;
    }
    return file.close();
}

Result<> SmallFile::make() const {
    bool exact = false;
    auto file = createStagedFile(*dir, name, where, perm, exact);
    if (!file) return passUp(file);
    if (!bytes.empty()) {
        if (auto r = file->write(bytes); !r) return r;
    }
    return finishStagedFile(*file, perm, exact, mtime);
}

std::unique_ptr<FileMaker> FileMaker::start() {
    // One core is the reading thread's.
    const unsigned cores = std::thread::hardware_concurrency();
    // An unknown core count is 0 and gives one worker, as 2 cores do; 8 cores give 3.
    return start(std::min(cores > 1 ? cores - 1 : 1u, MostThreads));
}

std::unique_ptr<FileMaker> FileMaker::start(unsigned workers) {
    std::unique_ptr<FileMaker> maker(new FileMaker());
    for (unsigned i = 0; i < workers; ++i) {
        auto w = Worker::start("file maker", Worker::Need::Optional,
                               [m = maker.get(), i](StopToken stop) { return m->loop(i, stop); });
        if (!w || !w->running()) break;
        maker->workers_.push_back(std::move(*w));
    }
    if (maker->workers_.empty()) return nullptr;
    return maker;
}

FileMaker::~FileMaker() {
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    stopWorkers();
    for (Worker& w : workers_) (void)w.join();
}

void FileMaker::stopWorkers() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a worker between testing its condition and sleeping cannot
        // miss the wake-up.
        stopping_ = true;
    }
    changed_.notify_all();
    for (Worker& w : workers_) w.requestStop();
}

bool FileMaker::offer(SmallFile& f) {
    {
        std::lock_guard lock(mutex_);
        // With 3 workers, 24 files may wait. A refused file has not been moved from.
        if (queue_.size() >= QueuedPerThread * workers_.size()) return false;
        queue_.push_back(std::move(f));
    }
    changed_.notify_one();
    return true;
}

Result<> FileMaker::drain() {
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return settled(); });
        if (failedAt_ == NoWorker) return {};
    }
    return stopAfterFailure();
}

Result<> FileMaker::failed() {
    {
        std::lock_guard lock(mutex_);
        if (failedAt_ == NoWorker) return {};
    }
    return stopAfterFailure();
}

// Called with the mutex released, since workers need it to leave their loop and be joined. Later
// calls return the kept failure without joining again.
Result<> FileMaker::stopAfterFailure() {
    if (!first_.failed()) {
        stopWorkers();
        // The one that failed first is heard first; the others' failures,
        // if any, are its consequences.
        if (auto r = workers_[failedAt_].join(); !r) first_.note(std::move(r.error()));
        for (Worker& w : workers_) {
            if (auto r = w.join(); !r) first_.note(std::move(r.error()));
        }
    }
    return first_.result();
}

Result<> FileMaker::loop(std::size_t self, StopToken stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (stopping_ || stop.stop_requested()) return {};
        SmallFile f = std::move(queue_.front());
        queue_.pop_front();
        // Raised under the same lock as the pop, or drain() could find the queue empty and nobody
        // busy with this file unmade.
        ++busy_;
        lock.unlock();
        Result<> r = orOutOfMemory([&] { return f.make(); });
        f = SmallFile{};  // its directory is let go outside the lock
        lock.lock();
        --busy_;
        if (!r) {
            if (failedAt_ == NoWorker) failedAt_ = self;
            queue_.clear();
            done_.notify_all();
            return r;
        }
        if (settled()) done_.notify_all();
    }
}

}  // namespace mappack::extract
