/*
 * Runs a body on a named thread and hands its failure back to the owner through join(). What the
 * two threads share lives in a heap-allocated State, so the thread's pointer to it survives moves
 * of the Worker. The failure needs no lock, since the thread writes it before ending and the owner
 * reads it after joining. FirstFailure does lock, because several threads may report to it.
 */
#include "core/worker.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/threads.h"
#include "platform/thread.h"

namespace mappack {

struct Worker::State {
    std::string name;
    Wake wake;
    std::atomic<bool> stopAsked{false};
    std::optional<Failure> failure;
    std::thread thread;
};

Result<Worker> Worker::start(std::string_view name, Need need, Body body, Wake wake, const std::source_location& where) {
    // An Optional worker that cannot start is an empty Worker and a success, so the owner has to
    // ask running().
    auto failed = [&](Failure f) -> Result<Worker> {
        if (need == Need::Optional) return Worker();
        return std::unexpected(std::move(f));
    };
    Worker w;
    try {
        w.state_ = std::make_unique<State>();
        State* s = w.state_.get();
        s->name = name;
        s->wake = std::move(wake);
        // The thread inherits the mask it is started under.
        const platform::TerminatingSignalsBlocked blocked;
        s->thread = std::thread([s, body = std::move(body)] {
            Result<> r = orOutOfMemory([&] { return body(StopToken(&s->stopAsked)); });
            if (!r) {
                // A failure handed on from another worker keeps where it happened.
                if (r.error().thread.empty()) r.error().thread = s->name;
                s->failure = std::move(r.error());
            }
        });
    } catch (const std::system_error& e) {
        return failed(threadStartFailure(name, e, where));
    } catch (const std::bad_alloc&) {
        return failed(outOfMemory(where));
    }
    return w;
}

Worker::Worker() = default;
Worker::Worker(Worker&&) noexcept = default;
// A worker given a new one first ends its own, as its destructor would:
// asked to stop, woken and joined.
Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        // The old thread must be joined before its State goes: destroying a joinable std::thread
        // terminates the process.
        end();
        state_ = std::move(other.state_);
    }
    return *this;
}

Worker::~Worker() { end(); }

void Worker::end() {
    if (!running()) return;
    requestStop();
    state_->thread.join();
}

bool Worker::running() const { return state_ && state_->thread.joinable(); }

void Worker::requestStop() {
    if (!running()) return;
    // Set before the wake, so that a body woken by it finds the stop already asked for.
    state_->stopAsked.store(true, std::memory_order_release);
    // Runs again if the destructor follows an explicit requestStop() without a join between, so a
    // wake must bear being repeated.
    if (state_->wake) state_->wake();
}

Result<> Worker::join() {
    if (!state_) return {};
    if (state_->thread.joinable()) state_->thread.join();
    if (state_->failure) {
        // Moved out and cleared: a second join() reports success.
        Failure f = std::move(*state_->failure);
        state_->failure.reset();
        return std::unexpected(std::move(f));
    }
    return {};
}

bool FirstFailure::note(Failure f) {
    std::lock_guard lock(mutex_);
    if (first_) return false;
    first_ = std::move(f);
    return true;
}

bool FirstFailure::failed() const {
    std::lock_guard lock(mutex_);
    return first_.has_value();
}

Result<> FirstFailure::result() const {
    std::lock_guard lock(mutex_);
    // Copied, not moved, so the result can be asked for repeatedly.
    if (first_) return std::unexpected(*first_);
    return {};
}

}  // namespace mappack
