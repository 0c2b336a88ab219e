#include "core/block_pipeline.h"

#include <new>
#include <string>

#include "base/threads.h"
#include "platform/thread.h"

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
    if (settings_.alsoHash) alsoHashByProducer_ = settings_.alsoHashByProducer.value_or(platform::usableCores() <= 2);
    for (std::size_t i = 0; i < settings_.blockCount; ++i) {
        slots_.push_back(std::make_unique<Slot>(settings_.blockSize, i));
        free_.push_back(i);
    }
}

// Should one thread not start, stopping joins the ones that did.
Result<> BlockPipeline::launch() {
    if (settings_.out) direct_ = settings_.out->setDirect(true);
    constexpr auto required = Worker::Need::Required;
    auto wake = [this] { this->wake(); };
    if (settings_.digest) {
        auto hasher = Worker::start("hasher", required, [this](StopToken stop) { return hashLoop(stop); }, wake);
        if (!hasher) return passUp(hasher);
        hasher_ = std::move(*hasher);
    }
    if (settings_.alsoHash && !alsoHashByProducer_) {
        auto also = Worker::start("signature hasher", required,
                                  [this](StopToken stop) { return alsoHashLoop(stop); }, wake);
        if (!also) return passUp(also);
        alsoHasher_ = std::move(*also);
    }
    if (!settings_.out) return {};
    auto writer = Worker::start("writer", required, [this](StopToken stop) { return writeLoop(stop); }, wake);
    if (!writer) return passUp(writer);
    writer_ = std::move(*writer);
    if (!settings_.syncEvery) return {};
    auto syncer = Worker::start("syncer", required, [this](StopToken stop) { return syncLoop(stop); }, wake);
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
    Result<> alsoHashed;
    if (alsoHashByProducer_) {
        alsoHashed = orOutOfMemory([&] { return settings_.alsoHash(ByteView(b.bytes.data(), len)); });
        if (!alsoHashed) {
            giveBack(b);
            // A thread's failure came first; else this one is the run's.
            if (auto r = stop(); !r) return r;
            stopFailure_ = alsoHashed.error();
            return alsoHashed;
        }
    }
    const bool alsoQueued = settings_.alsoHash && !alsoHashByProducer_;
    {
        std::lock_guard lock(mutex_);
        if (!writeFailed_) {
            Slot& s = *slots_[b.index];
            s.len = len;
            s.users = (settings_.digest ? 1 : 0) + (settings_.out ? 1 : 0) + (alsoQueued ? 1 : 0);
            if (s.users == 0) {
                free_.push_back(b.index);
                changed_.notify_all();
                return {};
            }
            if (settings_.digest) toHash_.push_back(&s);
            if (settings_.out) toWrite_.push_back(&s);
            if (alsoQueued) toAlsoHash_.push_back(&s);
            changed_.notify_all();
            return {};
        }
        free_.push_back(b.index);
        changed_.notify_all();
    }
    // The writer's failure is the run's: the threads end with what they hold.
    return stop();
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
BlockPipeline::Slot* BlockPipeline::next(std::unique_lock<std::mutex>& lock, std::deque<Slot*>& queue,
                                         StopToken stop) {
    changed_.wait(lock, [&] { return !queue.empty() || stop.stop_requested(); });
    if (queue.empty()) return nullptr;
    Slot* s = queue.front();
    queue.pop_front();
    return s;
}

void BlockPipeline::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

// After a failure the blocks are only handed back, as the producer may wait
// for one; finish() gives the failure.
Result<> BlockPipeline::hashLoop(StopToken stop) {
    Result<> result;
    std::unique_lock lock(mutex_);
    while (Slot* s = next(lock, toHash_, stop)) {
        lock.unlock();
        if (result) {
            const ByteView bytes(s->bytes.data(), s->len);
            result = orOutOfMemory([&] { return md5_.update(bytes); });
        }
        lock.lock();
        release(*s);
    }
    return result;
}

Result<> BlockPipeline::alsoHashLoop(StopToken stop) {
    Result<> result;
    std::unique_lock lock(mutex_);
    while (Slot* s = next(lock, toAlsoHash_, stop)) {
        lock.unlock();
        if (result) {
            const ByteView bytes(s->bytes.data(), s->len);
            result = orOutOfMemory([&] { return settings_.alsoHash(bytes); });
        }
        lock.lock();
        release(*s);
    }
    return result;
}

// Writes the blocks in order. Where the file system allows, whole blocks go
// straight from memory to the device: no copy into the page cache, whose fresh
// pages can cost more than the rest of the run together.
Result<> BlockPipeline::writeLoop(StopToken stop) {
    fs::File& out = *settings_.out;
    Result<> result;
    std::unique_lock lock(mutex_);
    while (Slot* s = next(lock, toWrite_, stop)) {
        const bool skip = !result;
        lock.unlock();
        if (!skip) {
            const ByteView bytes(s->bytes.data(), s->len);
            if (direct_ && s->len % AlignedBuffer::Alignment != 0) direct_ = out.setDirect(false);
            result = orOutOfMemory([&] { return out.writeAt(bytes, writeOffset_); });
            if (!result && direct_) {
                // Direct writes refused here after all: the ordinary way.
                direct_ = out.setDirect(false);
                result = orOutOfMemory([&] { return out.writeAt(bytes, writeOffset_); });
            }
            if (result) writeOffset_ += s->len;
        }
        lock.lock();
        if (!result) writeFailed_ = true;
        if (!skip && result && settings_.syncEvery && writeOffset_ - syncRequested_ >= settings_.syncEvery) {
            syncRequested_ = writeOffset_;
            syncWanted_ = true;
        }
        release(*s);
    }
    return result;
}

Result<> BlockPipeline::syncLoop(StopToken stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return syncWanted_ || stop.stop_requested(); });
        // A sync asked for before the stop is made all the same, as the other
        // threads finish what they were given: its failure is not lost.
        if (!syncWanted_) return {};
        syncWanted_ = false;
        lock.unlock();
        // The first failure ends it: a later sync says nothing of the data before.
        if (auto r = orOutOfMemory([&] { return settings_.out->syncData(); }); !r) return r;
        lock.lock();
    }
}

// Lets the threads finish what they were given and joins them.
Result<> BlockPipeline::stop() {
    if (!stopped_) {
        stopped_ = true;
        for (Worker* w : {&hasher_, &alsoHasher_, &writer_, &syncer_}) w->requestStop();
        Result<> hashed = hasher_.join();
        Result<> alsoHashed = alsoHasher_.join();
        Result<> written = writer_.join();
        Result<> synced = syncer_.join();
        // Whoever reads or rewrites the file next does so the ordinary way.
        if (direct_) direct_ = settings_.out->setDirect(false);
        for (Result<>* r : {&written, &hashed, &alsoHashed, &synced}) {
            if (!*r) {
                stopFailure_ = std::move(r->error());
                break;
            }
        }
    }
    if (stopFailure_) return std::unexpected(*stopFailure_);
    return {};
}

Result<crypto::Md5Digest> BlockPipeline::finish() {
    if (auto r = stop(); !r) return passUp(r);
    if (!settings_.digest) return fail("no digest was asked of the block pipeline");
    return md5_.finish();
}

}  // namespace mappack
