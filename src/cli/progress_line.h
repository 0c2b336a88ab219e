// One line of progress on a terminal, for runs long enough to leave the user
// wondering. Scripts never see it: nothing is drawn unless standard error is
// a terminal, and the line is erased before anything else is printed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/failure.h"
#include "core/progress.h"
#include "core/worker.h"

namespace mappack {

// "1.5 GiB, 20285 entries, 412.3 MiB/s"
std::string progressText(std::uint64_t bytes, std::uint64_t entries, double seconds);

// A run that reads a file of size bytes once per phase, read bytes so far in
// all: "writing 1.2 GiB of 2.6 GiB, 73%, 412.3 MiB/s, 0:04 left". The
// phase and its bytes are the pass's; the percent, rate and time left the
// whole run's.
std::string readingText(std::uint64_t read, std::uint64_t size, std::span<const char* const> phases, double seconds);

class ProgressLine {
public:
    static constexpr std::chrono::milliseconds ShowAfter{1000};
    static constexpr std::chrono::milliseconds RedrawEvery{250};

    // The line's text, from the counters and the seconds since the start.
    using Describe = std::function<std::string(const ArchiveProgress&, double)>;

    // nullptr when standard error is not a terminal. The default line is the packager's.
    static Result<std::unique_ptr<ProgressLine>> startIfTerminal(Describe describe = {});
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    ArchiveProgress& counters() { return counters_; }
    // Ends the redraws and erases the line; the screen is as it was before.
    void stop();

private:
    explicit ProgressLine(Describe describe);
    Result<> run(StopToken stop);
    void draw(std::chrono::steady_clock::time_point now);

    ArchiveProgress counters_;
    const Describe describe_;
    const std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;  // the owner's: the line is erased once
    Worker thread_;
};

}  // namespace mappack
