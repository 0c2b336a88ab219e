#include "core/block_pipeline.h"

#include <new>
#include <string>

#include "base/threads.h"

namespace mappack {

Result<std::unique_ptr<BlockPipeline>> BlockPipeline::start(const Settings& settings) {
    auto md5 = crypto::Md5::create();
    if (!md5) return passUp(md5);
    std::unique_ptr<BlockPipeline> p;
    try {
        p.reset(new BlockPipeline(settings, std::move(*md5)));
    } catch (const std::bad_alloc&) {
        return std::unexpected(outOfMemory());
    }
    if (auto r = p->launch(); !r) return passUp(r);
    return p;
}

BlockPipeline::BlockPipeline(const Settings& settings, crypto::Md5 md5) : settings_(settings), md5_(std::move(md5)) {
    for (std::size_t i = 0; i < settings_.blockCount; ++i) {
        slots_.push_back(std::make_unique<Slot>(settings_.blockSize, i));
        free_.push_back(i);
    }
}

// Should one thread not start, stopping joins the ones that did.
Result<> BlockPipeline::launch() {
    if (settings_.out) direct_ = settings_.out->setDirect(true);
    auto hasher = startThread("hasher", [this] { hashLoop(); });
    if (!hasher) return passUp(hasher);
    hasher_ = std::move(*hasher);
    if (!settings_.out) return {};
    auto writer = startThread("writer", [this] { writeLoop(); });
    if (!writer) return passUp(writer);
    writer_ = std::move(*writer);
    if (!settings_.syncEvery) return {};
    auto syncer = startThread("syncer", [this] { syncLoop(); });
    if (!syncer) return passUp(syncer);
    syncer_ = std::move(*syncer);
    return {};
}

BlockPipeline::~BlockPipeline() { (void)stop(); }

BlockPipeline::Block BlockPipeline::take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    const std::size_t i = free_.back();
    free_.pop_back();
    return {slots_[i]->bytes.span(), i};
}

void BlockPipeline::giveBack(const Block& b) {
    std::lock_guard lock(mutex_);
    free_.push_back(b.index);
    changed_.notify_all();
}

Result<> BlockPipeline::ship(const Block& b, std::size_t len) {
    std::lock_guard lock(mutex_);
    if (writeFailure_) {
        free_.push_back(b.index);
        changed_.notify_all();
        return std::unexpected(*writeFailure_);
    }
    Slot& s = *slots_[b.index];
    s.len = len;
    s.users = settings_.out ? 2 : 1;
    toHash_.push_back(&s);
    if (settings_.out) toWrite_.push_back(&s);
    changed_.notify_all();
    return {};
}

// Under the lock: one of the block's users is done with it.
void BlockPipeline::release(Slot& s) {
    if (--s.users == 0) {
        free_.push_back(s.index);
        changed_.notify_all();
    }
}

// Under the lock: the next block of a queue, or null once the producer has
// stopped and the queue is empty.
BlockPipeline::Slot* BlockPipeline::next(std::unique_lock<std::mutex>& lock, std::deque<Slot*>& queue) {
    changed_.wait(lock, [&] { return !queue.empty() || noMoreBlocks_; });
    if (queue.empty()) return nullptr;
    Slot* s = queue.front();
    queue.pop_front();
    return s;
}

void BlockPipeline::hashLoop() {
    std::unique_lock lock(mutex_);
    while (Slot* s = next(lock, toHash_)) {
        const bool skip = hashFailure_.has_value();
        lock.unlock();
        const ByteView bytes(s->bytes.data(), s->len);
        auto r = skip ? Result<>() : orOutOfMemory([&] { return md5_.update(bytes); });
        lock.lock();
        if (!r && !hashFailure_) {
            hashFailure_ = std::move(r.error());
            hashFailure_->thread = "hasher";
        }
        release(*s);
    }
}

// Writes the blocks in order. Where the file system allows, whole blocks go
// straight from memory to the device: no copy into the page cache, whose fresh
// pages can cost more than the rest of the run together.
void BlockPipeline::writeLoop() {
    fs::File& out = *settings_.out;
    std::unique_lock lock(mutex_);
    while (Slot* s = next(lock, toWrite_)) {
        const bool skip = writeFailure_.has_value();
        lock.unlock();
        Result<> r;
        if (!skip) {
            const ByteView bytes(s->bytes.data(), s->len);
            if (direct_ && s->len % AlignedBuffer::Alignment != 0) direct_ = out.setDirect(false);
            r = orOutOfMemory([&] { return out.writeAt(bytes, writeOffset_); });
            if (!r && direct_) {
                // Direct writes refused here after all: the ordinary way.
                direct_ = out.setDirect(false);
                r = orOutOfMemory([&] { return out.writeAt(bytes, writeOffset_); });
            }
            if (r) writeOffset_ += s->len;
        }
        lock.lock();
        if (!r && !writeFailure_) {
            writeFailure_ = std::move(r.error());
            writeFailure_->thread = "writer";
        }
        if (r && !skip && settings_.syncEvery && writeOffset_ - syncRequested_ >= settings_.syncEvery) {
            syncRequested_ = writeOffset_;
            syncWanted_ = true;
        }
        release(*s);
    }
}

void BlockPipeline::syncLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return syncWanted_ || stopSync_; });
        if (stopSync_) return;
        syncWanted_ = false;
        lock.unlock();
        auto r = orOutOfMemory([&] { return settings_.out->syncData(); });
        lock.lock();
        if (!r && !syncFailure_) {
            syncFailure_ = std::move(r.error());
            syncFailure_->thread = "syncer";
        }
    }
}

// Lets the threads finish what they were given and joins them.
Result<> BlockPipeline::stop() {
    if (!stopped_) {
        stopped_ = true;
        {
            std::lock_guard lock(mutex_);
            noMoreBlocks_ = true;
            stopSync_ = true;
            changed_.notify_all();
        }
        for (std::thread* t : {&hasher_, &writer_, &syncer_}) {
            if (t->joinable()) t->join();
        }
        // Whoever reads or rewrites the file next does so the ordinary way.
        if (direct_) direct_ = settings_.out->setDirect(false);
        if (writeFailure_) {
            stopFailure_ = writeFailure_;
        } else if (hashFailure_) {
            stopFailure_ = hashFailure_;
        } else if (syncFailure_) {
            stopFailure_ = syncFailure_;
        }
    }
    if (stopFailure_) return std::unexpected(*stopFailure_);
    return {};
}

Result<crypto::Md5Digest> BlockPipeline::finish() {
    if (auto r = stop(); !r) return passUp(r);
    return md5_.finish();
}

}  // namespace mappack
