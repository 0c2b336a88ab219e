// Making the staged files: one as it is read, or small ones whole on
// workers of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/failure.h"
#include "core/worker.h"
#include "extract/descent.h"
#include "platform/fs.h"

namespace mappack::extract {

// A new file name in dir for writing. An earlier entry of the same name:
// the later one wins, as it would have over an existing file.
// exact: whether it already has perm's bits.
Result<fs::File> createStagedFile(const fs::Directory& dir, const std::string& name, const std::string& where,
                                  std::uint32_t perm, bool& exact);

// Gives a written file its mode and time and closes it.
Result<> finishStagedFile(fs::File& file, std::uint32_t perm, bool exact, std::int64_t mtime);

// A small file whose bytes are all here, to be made in one go.
struct SmallFile {
    DirRef dir;
    std::string name;
    std::string where;
    std::vector<std::uint8_t> bytes;
    std::uint32_t perm = 0;
    std::int64_t mtime = 0;

    Result<> make() const;
};

// Makes small files on workers of their own beside the one reading the
// package: on a tree of many small files the making (creating the name above
// all) is the work, and the workers share it. The reading thread makes one
// itself whenever enough wait here, so none idles.
class FileMaker {
public:
    static constexpr std::size_t Largest = 64u << 10;
    // Workers at most, and files waiting for each: beyond a few, the file
    // system's own locks on a folder leave more threads waiting.
    static constexpr unsigned MostThreads = 3;
    static constexpr std::size_t QueuedPerThread = 8;

    // As many workers as the cores allow; null where none could start: then
    // the reading thread makes every file itself.
    static std::unique_ptr<FileMaker> start();
    static std::unique_ptr<FileMaker> start(unsigned workers);
    ~FileMaker();
    FileMaker(const FileMaker&) = delete;
    FileMaker& operator=(const FileMaker&) = delete;

    // False when the queue is full: the caller makes this one itself.
    bool offer(SmallFile& f);
    // The first failure a worker met, once they have made everything given
    // to them or one has failed.
    Result<> drain();
    // The first failure so far, without waiting for the files under way
    // unless one has failed.
    Result<> failed();
    std::size_t workers() const { return workers_.size(); }

private:
    FileMaker() = default;
    // Under the lock: nothing is left to make, or nothing more will be.
    bool settled() const { return (queue_.empty() && busy_ == 0) || failedAt_ != NoWorker; }
    Result<> loop(std::size_t self, StopToken stop);
    // After a failure: every worker stopped, the first failure kept.
    Result<> stopAfterFailure();
    // Woken by the owner, not by a std::stop_callback: with libstdc++ 12's
    // atomic waits (mingw-w64), a callback's removal can miss the end of its
    // run on the stopping thread and wait for ever.
    void stopWorkers();

    static constexpr std::size_t NoWorker = ~std::size_t{0};

    std::mutex mutex_;
    std::condition_variable changed_;  // work for the workers, or the stop
    std::condition_variable done_;     // for drain
    std::deque<SmallFile> queue_;
    unsigned busy_ = 0;
    bool stopping_ = false;
    std::size_t failedAt_ = NoWorker;  // the worker that failed first
    FirstFailure first_;
    // Declared last: stopped before what their bodies use goes.
    std::vector<Worker> workers_;
};

}  // namespace mappack::extract
