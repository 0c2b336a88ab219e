// Opens and reads the files of a directory ahead of the walk, on a thread of
// its own. On trees of many small files the system calls per file are most of
// the work, and the core that hashes the package has little to do there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/worker.h"
#include "platform/fs.h"

namespace mappack {

class ReadAhead {
public:
    // Files up to this size are read whole; larger ones are only opened.
    static constexpr std::size_t SmallFile = 64 << 10;
    // Items held ahead of the walk in one directory; each has a slot of its own
    // for its bytes, reused round the batch's arena.
    static constexpr std::size_t MaxFilesAhead = 64;
    static constexpr std::size_t SlotSize = SmallFile + AlignedBuffer::Alignment;
    // Files the reader takes in one group where the host makes a group's
    // calls in one step: opens, then reads, then closes (statuses one by one).
    static constexpr std::size_t GroupFiles = 16;
    // A run sets up the ring only for a folder with this many files ahead.
    static constexpr std::size_t FirstGroupFiles = 8;
    static_assert(GroupFiles <= fs::CallBatch::MaxCalls && GroupFiles <= MaxFilesAhead);

    struct Item {
        std::string_view name;
        // The directory's path, for messages: the item's own is made only
        // when it is opened, so the walk holds no path per entry.
        const std::string* dir = nullptr;
        bool cleanJoin = false;  // dir is the walk's root, joined as a user's path
        // Results, valid once the walk has taken the item.
        bool opened = false;     // false: the walk opens the object itself, as it is now
        fs::File file;           // open unless the whole content was read
        fs::FileInfo info;
        std::span<const std::uint8_t> data;  // content read so far, in the item's slot
        bool wholeFile = false;  // data is all of it: a short read reached the size
        // A read that failed: the walk's failure too, not a file for it to read again.
        std::optional<Failure> failure;
    };

    // The regular files of one directory, in the order the walk takes them.
    // Destroying a batch withdraws it, waiting for the reader to leave it.
    class Batch {
    public:
        // dirPath and names must outlive the batch; cleanJoin as in Item.
        // sizesOnDevice: the device of dir, if its file system keeps sizes as
        // content; an empty file there is taken from a lookup, unopened.
        // exclude: objects whose files must carry their exact id, to be told apart.
        Batch(ReadAhead& owner, const fs::Directory& dir, const std::string& dirPath, bool cleanJoin,
              std::vector<std::string_view> names, std::optional<std::uint64_t> sizesOnDevice,
              std::span<const fs::FileInfo> exclude);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // The k-th item: read ahead, or (opened false) left to the walk. Items
        // are taken in order; an item's data stays valid until the next take.
        Item& take(std::size_t k);

    private:
        friend class ReadAhead;
        // Each item is claimed once, by the reader or by the walk, without a lock.
        enum State : std::uint8_t { Free, Reading, Ready, Walk };
        // Claims item j for reading and reads it, if it is free and in the window.
        bool readAhead(std::size_t j);
        std::span<std::uint8_t> slot(std::size_t j) const;

        Item& item(std::size_t j) { return ring_[j % MaxFilesAhead]; }
        // Claims for reading those of items [k, end) still free; how many.
        std::size_t claim(std::size_t k, std::size_t end, std::span<std::size_t> claimed);
        // Item j is read: the walk may take it.
        void publish(std::size_t j);
        // Item j as the walk or the reader starts on it.
        Item& fresh(std::size_t j);

        ReadAhead& owner_;
        const fs::Directory& dir_;
        const std::string& dirPath_;
        bool cleanJoin_;
        std::optional<std::uint64_t> sizesOnDevice_;
        std::span<const fs::FileInfo> exclude_;
        // Whether the last file read was empty: then the next is looked up
        // before it is opened, which for an empty one is all it takes.
        std::atomic<bool> lastEmpty_{false};
        std::vector<std::string_view> names_;
        // Only the window's items exist, each in the slot its bytes use: a
        // folder of many files costs a name each, and holds at most the
        // window's files open.
        std::unique_ptr<Item[]> ring_;
        std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
        std::unique_ptr<AlignedBuffer> arena_;
        std::atomic<std::size_t> next_{0};      // where the reader goes on
        std::atomic<std::size_t> released_{0};  // items before this one are done with
        std::atomic<bool> withdrawn_{false};
    };

    static Result<std::unique_ptr<ReadAhead>> start();
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

private:
    ReadAhead() = default;
    Result<> run(StopToken stop);
    void work(Batch& b, std::uint64_t pushes);
    bool hasWork(std::size_t filesAhead) const;
    // Wakes whichever side sleeps on the condition.
    void wake();
    void waitForReader(const std::atomic<std::uint8_t>& state);
    static void fill(Batch& b, Item& item, std::span<std::uint8_t> slot);
    static void readItem(Batch& b, Item& item, std::span<std::uint8_t> slot);
    // What one item's open file makes of it, whichever way its calls go:
    // its status (opened where it is a regular file), and how many bytes to
    // read into its slot (0: none, the walk reads it);
    static std::size_t takeStatus(Batch& b, Item& item, const fs::File& in);
    // what that read gave;
    static void takeRead(Item& item, std::span<const std::uint8_t> asked, Result<std::size_t> got);
    // whether the walk goes on reading the file, which the item then keeps.
    static bool keepsFile(const Item& item) { return item.opened && !item.wholeFile && !item.failure; }
    // A thread's way of making its calls: each of the reader and the walk has one.
    struct Caller {
        fs::CallBatch calls;
        bool grouping = false;  // whether its calls go in groups
    };
    // Reads ahead from item k, before end: a group of items where c groups its
    // calls, else item k alone. Returns the item after those it went over.
    static std::size_t readFrom(Batch& b, Caller& c, std::size_t k, std::size_t end);
    // Reads the claimed items as readItem does each, a step per kind of call.
    static void readGroup(Batch& b, fs::CallBatch& calls, std::span<const std::size_t> claimed);
    static void fillGroup(Batch& b, fs::CallBatch& calls, std::span<const std::size_t> claimed);

    std::mutex mutex_;
    std::condition_variable changed_;
    // The walk consumes the innermost directory first, so the reader works on
    // the newest batch.
    std::vector<Batch*> batches_;
    // Arenas of batches that ended, for the next ones: fresh memory costs a
    // page fault per page.
    std::vector<std::unique_ptr<AlignedBuffer>> spareArenas_;
    Batch* working_ = nullptr;
    // Locks and wake-ups cost more than the work per small file: the reader is
    // woken only when it sleeps, and the walk waits for an item only when it
    // has nothing to read ahead itself.
    std::atomic<bool> readerWaits_{false};
    std::atomic<bool> walkWaits_{false};
    std::atomic<std::uint64_t> pushes_{0};
    Caller reader_;
    Caller walk_;
    Worker thread_;
};

}  // namespace mappack
