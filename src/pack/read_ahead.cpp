#include "pack/read_ahead.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/paths.h"

namespace mappack {

namespace {

std::string itemPath(const ReadAhead::Item& item) {
    const PathStyle& style = hostPaths();
    return item.cleanJoin ? joinPath(style, *item.dir, item.name)
                          : *item.dir + style.separator() + std::string(item.name);
}

}  // namespace

Result<std::unique_ptr<ReadAhead>> ReadAhead::start() {
    std::unique_ptr<ReadAhead> r(new ReadAhead());
    auto thread = Worker::start("read-ahead", Worker::Need::Required,
                                [p = r.get()](StopToken stop) { return p->run(stop); }, [p = r.get()] { p->wake(); });
    if (!thread) return passUp(thread);
    r->thread_ = std::move(*thread);
    return r;
}

// What a read ahead meets is the walk's to report, with the item: the reader
// itself never fails. The worker, declared last, is stopped, woken and joined
// first.
ReadAhead::~ReadAhead() = default;

ReadAhead::Batch::Batch(ReadAhead& owner, const fs::Directory& dir, const std::string& dirPath, bool cleanJoin,
                        std::vector<std::string_view> names, std::optional<std::uint64_t> sizesOnDevice,
                        std::span<const fs::FileInfo> exclude)
    : owner_(owner), dir_(dir), dirPath_(dirPath), cleanJoin_(cleanJoin), sizesOnDevice_(sizesOnDevice),
      exclude_(exclude), names_(std::move(names)),
      ring_(std::make_unique<Item[]>(MaxFilesAhead)),
      state_(std::make_unique<std::atomic<std::uint8_t>[]>(names_.size())) {
    for (std::size_t i = 0; i < names_.size(); ++i) state_[i].store(Free, std::memory_order_relaxed);
    std::lock_guard lock(owner_.mutex_);
    if (owner_.spareArenas_.empty()) {
        arena_ = std::make_unique<AlignedBuffer>(MaxFilesAhead * SlotSize);
    } else {
        arena_ = std::move(owner_.spareArenas_.back());
        owner_.spareArenas_.pop_back();
    }
    owner_.batches_.push_back(this);
    owner_.pushes_.fetch_add(1, std::memory_order_release);
    owner_.changed_.notify_all();
}

ReadAhead::Batch::~Batch() {
    withdrawn_.store(true, std::memory_order_release);
    std::unique_lock lock(owner_.mutex_);
    std::erase(owner_.batches_, this);
    owner_.changed_.wait(lock, [this] { return owner_.working_ != this; });
    try {
        owner_.spareArenas_.push_back(std::move(arena_));
    } catch (const std::bad_alloc&) {
        // Not kept for the next batch, only freed.
    }
}

ReadAhead::Item& ReadAhead::Batch::fresh(std::size_t j) {
    Item& it = item(j);
    it = Item();
    it.name = names_[j];
    it.dir = &dirPath_;
    it.cleanJoin = cleanJoin_;
    return it;
}

std::span<std::uint8_t> ReadAhead::Batch::slot(std::size_t j) const {
    return arena_->span().subspan((j % MaxFilesAhead) * SlotSize, SlotSize);
}

// The window: items from the first one not yet released, MaxFilesAhead of
// them, so that no two items in it share a slot.
bool ReadAhead::Batch::readAhead(std::size_t j) {
    if (j >= names_.size() || j - released_.load(std::memory_order_acquire) >= MaxFilesAhead) return false;
    std::uint8_t free = Free;
    if (!state_[j].compare_exchange_strong(free, Reading, std::memory_order_acq_rel)) return false;
    fill(*this, fresh(j), slot(j));
    publish(j);
    return true;
}

std::size_t ReadAhead::Batch::claim(std::size_t k, std::size_t end, std::span<std::size_t> claimed) {
    std::size_t n = 0;
    for (std::size_t j = k; j < end && n < claimed.size(); ++j) {
        std::uint8_t free = Free;
        if (state_[j].compare_exchange_strong(free, Reading, std::memory_order_acq_rel)) claimed[n++] = j;
    }
    return n;
}

void ReadAhead::Batch::publish(std::size_t j) {
    state_[j].store(Ready, std::memory_order_seq_cst);
    if (owner_.walkWaits_.load(std::memory_order_seq_cst)) owner_.wake();
}

ReadAhead::Item& ReadAhead::Batch::take(std::size_t k) {
    // The previous item's slot may be reused from now on.
    released_.store(k, std::memory_order_release);
    std::uint8_t expected = Free;
    if (state_[k].compare_exchange_strong(expected, Walk, std::memory_order_acq_rel)) {
        (void)fresh(k);
    } else {
        // The reader has it in hand. Rather than wait, read ahead the way it
        // does; with nothing left to read, sleep until the item is ready.
        std::size_t j = k + 1;
        while (state_[k].load(std::memory_order_acquire) == Reading) {
            j = std::max(j, next_.load(std::memory_order_relaxed));
            const std::size_t end = std::min(names_.size(), k + MaxFilesAhead);
            if (j < end) {
                j = readFrom(*this, owner_.walk_, j, end);
            } else {
                owner_.waitForReader(state_[k]);
            }
        }
    }
    // A sleeping reader waits for half the window to free up, not for every item.
    if (owner_.readerWaits_.load(std::memory_order_acquire) &&
        next_.load(std::memory_order_relaxed) <= k + MaxFilesAhead / 2) {
        owner_.wake();
    }
    return item(k);
}

// The walk sleeps on the lock's condition rather than on the state byte: the
// C++ library's atomic wait loses wake-ups on some hosts. A lost one would
// only cost the timeout.
void ReadAhead::waitForReader(const std::atomic<std::uint8_t>& state) {
    std::unique_lock lock(mutex_);
    walkWaits_.store(true, std::memory_order_seq_cst);
    changed_.wait_for(lock, std::chrono::milliseconds(1),
                      [&] { return state.load(std::memory_order_seq_cst) != Batch::Reading; });
    walkWaits_.store(false, std::memory_order_relaxed);
}

void ReadAhead::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

// Whether the newest batch has an item to read with the window filled less
// than this. Under the lock.
bool ReadAhead::hasWork(std::size_t filesAhead) const {
    if (batches_.empty()) return false;
    const Batch& b = *batches_.back();
    const std::size_t released = b.released_.load(std::memory_order_acquire);
    const std::size_t next = std::max(b.next_.load(std::memory_order_relaxed), released);
    return next < b.names_.size() && next - released < filesAhead;
}

Result<> ReadAhead::run(StopToken stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!stop.stop_requested() && !hasWork(MaxFilesAhead)) {
            readerWaits_.store(true, std::memory_order_seq_cst);
            if (batches_.empty()) {
                // Started with the run, it may have no directory to read ahead
                // in for long: it sleeps until a batch or the stop, both of
                // which come under the lock.
                changed_.wait(lock, [&] { return stop.stop_requested() || !batches_.empty(); });
            } else {
                // Timed: a wake-up can slip between the walk's check and this wait.
                changed_.wait_for(lock, std::chrono::milliseconds(2),
                                  [&] { return stop.stop_requested() || hasWork(MaxFilesAhead / 2); });
            }
            readerWaits_.store(false, std::memory_order_relaxed);
        }
        if (stop.stop_requested()) return {};
        if (!hasWork(MaxFilesAhead)) continue;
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
    while (!b.withdrawn_.load(std::memory_order_acquire) && pushes_.load(std::memory_order_acquire) == pushes) {
        // Items the walk has passed are its own already.
        const std::size_t released = b.released_.load(std::memory_order_acquire);
        const std::size_t k = std::max(b.next_.load(std::memory_order_relaxed), released);
        if (k >= b.names_.size() || k - released >= MaxFilesAhead) return;
        b.next_.store(readFrom(b, reader_, k, std::min(b.names_.size(), released + MaxFilesAhead)),
                      std::memory_order_relaxed);
    }
}

std::size_t ReadAhead::readFrom(Batch& b, Caller& c, std::size_t k, std::size_t end) {
    end = std::min(end, k + GroupFiles);
    // Files that may be empty are looked up one by one, which for an empty
    // one is the only call.
    const bool mayEmpty = b.sizesOnDevice_ && b.lastEmpty_.load(std::memory_order_relaxed);
    if (!mayEmpty && end - k >= (c.grouping ? 2 : FirstGroupFiles) && (c.grouping = c.calls.grouped())) {
        std::array<std::size_t, GroupFiles> claimed;
        readGroup(b, c.calls, std::span(claimed).first(b.claim(k, end, claimed)));
        return end;
    }
    (void)b.readAhead(k);
    return k + 1;
}

void ReadAhead::readGroup(Batch& b, fs::CallBatch& calls, std::span<const std::size_t> claimed) {
    try {
        fillGroup(b, calls, claimed);
    } catch (const std::bad_alloc&) {
        // As in fill: left to the walk, whatever part was read.
        for (std::size_t j : claimed) (void)b.fresh(j);
    }
    for (std::size_t j : claimed) b.publish(j);
}

void ReadAhead::fillGroup(Batch& b, fs::CallBatch& calls, std::span<const std::size_t> claimed) {
    constexpr std::size_t G = GroupFiles;
    const std::size_t n = claimed.size();
    std::array<std::string_view, G> names;
    std::array<std::string, G> paths;
    for (std::size_t i = 0; i < n; ++i) {
        Item& item = b.fresh(claimed[i]);
        names[i] = item.name;
        paths[i] = itemPath(item);
    }
    std::array<Result<fs::File>, G> files;
    calls.openFiles(b.dir_, std::span(names).first(n), std::span(paths).first(n), std::span(files).first(n));

    std::array<fs::File*, G> readers;
    std::array<std::span<std::uint8_t>, G> buffers;
    std::array<std::size_t, G> readAt;
    std::size_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!files[i]) continue;
        if (const std::size_t want = takeStatus(b, b.item(claimed[i]), *files[i])) {
            readers[r] = &*files[i];
            buffers[r] = b.slot(claimed[i]).first(want);
            readAt[r++] = i;
        }
    }
    std::array<Result<std::size_t>, G> got;
    calls.reads(std::span(readers).first(r), std::span(buffers).first(r), std::span(got).first(r));
    for (std::size_t t = 0; t < r; ++t) takeRead(b.item(claimed[readAt[t]]), buffers[t], std::move(got[t]));

    // Files the walk goes on reading are handed over; the rest close together.
    std::array<fs::File, G> done;
    std::size_t d = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!files[i]) continue;
        Item& item = b.item(claimed[i]);
        if (keepsFile(item)) {
            item.file = std::move(*files[i]);
        } else {
            done[d++] = std::move(*files[i]);
        }
    }
    calls.closeAll(std::span(done).first(d));
}

void ReadAhead::fill(Batch& b, Item& item, std::span<std::uint8_t> slot) {
    try {
        readItem(b, item, slot);
    } catch (const std::bad_alloc&) {
        // Left to the walk to open and read itself, on its own thread, where
        // a shortage ends the run.
        Item fresh;
        fresh.name = item.name;
        fresh.dir = item.dir;
        fresh.cleanJoin = item.cleanJoin;
        item = std::move(fresh);
    }
}

void ReadAhead::readItem(Batch& b, Item& item, std::span<std::uint8_t> slot) {
    // Only what the walk's own way would do for a listed regular file: open it
    // refusing a link, and read it if it is still a regular file.
    const fs::Directory& dir = b.dir_;
    const std::string path = itemPath(item);
    if (b.sizesOnDevice_ && b.lastEmpty_.load(std::memory_order_relaxed)) {
        // What an open and a read would find, in one call, where the size
        // is the content; any other answer takes the open below.
        auto looked = dir.statChild(item.name, path, false);
        if (looked && looked->kind == fs::Kind::Regular && looked->size == 0 &&
            looked->id.device == *b.sizesOnDevice_) {
            item.opened = true;
            item.info = *looked;
            item.wholeFile = true;
            return;
        }
    }
    auto in = dir.openFile(item.name, path, false);
    if (!in) return;
    if (const std::size_t want = takeStatus(b, item, *in)) {
        const auto asked = slot.first(want);
        takeRead(item, asked, in->read(asked));
    }
    if (keepsFile(item)) item.file = std::move(*in);
}

std::size_t ReadAhead::takeStatus(Batch& b, Item& item, const fs::File& in) {
    auto info = fs::infoAgainst(in, b.exclude_);
    if (!info || info->kind != fs::Kind::Regular) return 0;
    item.opened = true;
    item.info = *info;
    if (b.sizesOnDevice_) b.lastEmpty_.store(info->size == 0, std::memory_order_relaxed);
    // One byte more than the size: an unchanged file ends in this one read.
    return info->size <= SmallFile ? static_cast<std::size_t>(info->size) + 1 : 0;
}

void ReadAhead::takeRead(Item& item, std::span<const std::uint8_t> asked, Result<std::size_t> got) {
    if (!got) {
        // Reported, not read again: a disk that failed once may well answer
        // a second read, and its failure would go unseen.
        item.failure = std::move(got.error());
        return;
    }
    item.data = asked.first(*got);
    // On procfs, sysfs, FUSE and network file systems a read may stop short
    // of the end; only one that reaches the size is surely the end.
    item.wholeFile = *got < asked.size() && *got == item.info.size;
}

}  // namespace mappack
