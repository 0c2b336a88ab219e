// Opens and reads the files of a directory ahead of the walk, on a thread of
// its own. On trees of many small files the system calls per file are most of
// the work, and the core that hashes the package has little to do there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "platform/fs.h"

namespace mappack {

class ReadAhead {
public:
    // Files up to this size are read whole; larger ones are only opened.
    static constexpr std::size_t SmallFile = 64 << 10;
    // Bounds on what is held ahead of the walk.
    static constexpr std::size_t MaxBytesAhead = 8 << 20;
    static constexpr std::size_t MaxFilesAhead = 128;

    struct Item {
        std::string_view name;
        std::string path;
        // Results, valid once the walk has waited for the item.
        bool opened = false;    // false: the walk opens the object itself, as it is now
        fs::File file;          // open unless the whole content was read
        fs::FileInfo info;
        Bytes data;             // content read so far
        bool wholeFile = false;  // a short read ended data
    };

    // The regular files of one directory, in the order the walk takes them.
    // Destroying a batch withdraws it, waiting for the reader to leave it.
    class Batch {
    public:
        Batch(ReadAhead& owner, const fs::Directory& dir, std::vector<Item> items);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // The k-th item: read ahead, or (opened false) left to the walk. Items
        // are taken in order.
        Item& take(std::size_t k);

    private:
        friend class ReadAhead;
        // Each item is claimed once, by the reader or by the walk, without a lock.
        enum State : std::uint8_t { Free, Reading, Ready, Walk };
        ReadAhead& owner_;
        const fs::Directory& dir_;
        std::vector<Item> items_;
        std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
        std::atomic<std::size_t> next_{0};  // written by the reader only
        std::atomic<std::size_t> consumed_{0};
        std::atomic<std::size_t> bytesAhead_{0};
        std::atomic<bool> withdrawn_{false};
    };

    ReadAhead();
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

private:
    void run();
    void work(Batch& b, std::uint64_t pushes);
    bool hasWork(std::size_t filesAhead, std::size_t bytesAhead) const;
    void wakeReader();
    static void fill(const fs::Directory& dir, Item& item, std::size_t byteBudget);

    std::mutex mutex_;
    std::condition_variable changed_;
    // The walk consumes the innermost directory first, so the reader works on
    // the newest batch.
    std::vector<Batch*> batches_;
    Batch* working_ = nullptr;
    bool stop_ = false;
    // Locks and wake-ups cost more than the work per small file: the reader is
    // woken only when it sleeps, and the walk waits for an item by spinning.
    std::atomic<bool> readerWaits_{false};
    std::atomic<std::uint64_t> pushes_{0};
    std::thread thread_;
};

}  // namespace mappack
