// How far a run has come, counted where the work is done and read by whoever
// shows it.
#pragma once

#include <atomic>
#include <cstdint>

namespace mappack {

// Written by one worker only, read by the line's thread.
struct ArchiveProgress {
    std::atomic<std::uint64_t> entries{0};
    std::atomic<std::uint64_t> bytes{0};
};

}  // namespace mappack
