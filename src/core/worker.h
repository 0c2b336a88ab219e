// The one kind of thread the programs and the library start. A worker runs
// its body with the terminating signals blocked (their handlers run on the
// main thread only), keeps the failure its body returned, marked with the
// worker's name, and is stopped and joined by its owner or, at the latest,
// when it is destroyed.
//
// A thread that cannot start: a Required worker's start fails with "start the
// <name> thread: <reason>" and the run ends with it; an Optional worker's
// start succeeds without a thread, and its owner does the work itself
// (running() says which).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <atomic>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace mappack {

// Whether a worker's owner has asked it to stop. The project's own: the
// C++ library of the fuzzing build has no std::stop_token.
class StopToken {
public:
    StopToken() = default;
    bool stop_requested() const noexcept { return asked_ && asked_->load(std::memory_order_acquire); }

private:
    friend class Worker;
    explicit StopToken(const std::atomic<bool>* asked) : asked_(asked) {}
    const std::atomic<bool>* asked_ = nullptr;
};

class Worker {
public:
    enum class Need { Required, Optional };
    // The body watches stop wherever it waits.
    using Body = std::function<Result<>(StopToken stop)>;
    // Wakes a body that waits for its owner (takes the body's lock and
    // notifies), run on the owner's thread just after the stop is asked for.
    // (A std::stop_callback in the body would do the same, but with libstdc++
    // 12 on mingw-w64 its removal can wait forever while the owner runs it.)
    using Wake = std::function<void()>;

    static Result<Worker> start(std::string_view name, Need need, Body body, Wake wake = {},
                                const std::source_location& where = std::source_location::current());

    Worker();
    Worker(Worker&&) noexcept;
    Worker& operator=(Worker&&) noexcept;
    // Asks the body to stop, wakes it and joins it; its failure, if any, is dropped.
    ~Worker();

    bool running() const;
    // Asks the body to stop and wakes it.
    void requestStop();
    // Waits for the body to end: its failure, or success (also when never started).
    Result<> join();

private:
    void end();

    struct State;
    std::unique_ptr<State> state_;
};

// The first of the failures several threads may meet; the later ones add
// nothing, as they are usually its consequences.
class FirstFailure {
public:
    // Keeps f unless a failure is kept already; true if f was the first.
    bool note(Failure f);
    bool failed() const;
    // The kept failure, as a result: success if none.
    Result<> result() const;

private:
    mutable std::mutex mutex_;
    std::optional<Failure> first_;
};

}  // namespace mappack
