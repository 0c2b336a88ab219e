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
#include <stop_token>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace mappack {

class Worker {
public:
    enum class Need { Required, Optional };
    // The body watches stop (a std::stop_callback wakes what it waits on).
    using Body = std::function<Result<>(std::stop_token stop)>;

    static Result<Worker> start(std::string_view name, Need need, Body body,
                                const std::source_location& where = std::source_location::current());

    Worker();
    Worker(Worker&&) noexcept;
    Worker& operator=(Worker&&) noexcept;
    // Asks the body to stop and joins it; its failure, if any, is dropped.
    ~Worker();

    bool running() const;
    void requestStop();
    // Waits for the body to end: its failure, or success (also when never started).
    Result<> join();

private:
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
