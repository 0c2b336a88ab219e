/*
 * Checks how a Worker ends and what its join hands back: the body's own result, with a failure
 * carrying the name of the thread it arose on. The waiting tests pair a body asleep on a condition
 * variable with a wake function, since setting a stop flag alone would not rouse it. The last test
 * covers FirstFailure, which keeps one failure out of several.
 */
#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mappack {
namespace {

TEST(Worker, KeepsItsBodysFailureNamedAfterItself) {
    for (auto need : {Worker::Need::Required, Worker::Need::Optional}) {
        auto w = Worker::start("tester", need, [](StopToken) -> Result<> { return fail("read x: broken"); });
        ASSERT_TRUE(w.has_value());
        // The body may have returned already, so running() has to hold until the join, not just
        // while the body executes.
        ASSERT_TRUE(w->running());
        auto r = w->join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, "read x: broken");
        EXPECT_EQ(r.error().thread, "tester");
        EXPECT_EQ(r.error().kind, FailureKind::Trouble);
        // The first join took the failure away, so a second one reports success.
        EXPECT_TRUE(w->join().has_value()) << "the failure is handed over once";
    }
}

// The kind of a failure has to survive the passage from the body to join, so that a refusal is not
// turned into trouble.
TEST(Worker, ARefusalStaysARefusalAndSuccessIsSuccess) {
    auto refused = Worker::start("a", Worker::Need::Required, [](StopToken) -> Result<> { return refuse("no"); });
    auto fine = Worker::start("b", Worker::Need::Required, [](StopToken) -> Result<> { return {}; });
    ASSERT_TRUE(refused && fine);
    auto r = refused->join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(isRefusal(r.error()));
    EXPECT_TRUE(fine->join().has_value());
}

TEST(Worker, AnAllocationRefusedInTheBodyIsOutOfMemory) {
    // An exception that left a thread's function would terminate the process, so the worker has to
    // catch this one and turn it into a failure.
    auto w = Worker::start("eater", Worker::Need::Required, [](StopToken) -> Result<> { throw std::bad_alloc(); });
    ASSERT_TRUE(w);
    auto r = w->join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "out of memory");
    EXPECT_EQ(r.error().thread, "eater");
}

// A body that waits for its owner is woken by the stop, whether asked for or
// left to the destructor.
TEST(Worker, StoppingWakesABodyThatWaits) {
    // The first round stops and joins by hand; the second leaves both to the destructor at the end
    // of the inner scope.
    for (bool destroy : {false, true}) {
        // These are declared outside the inner scope because the body and the wake function still
        // use them while the worker is being destroyed.
        std::mutex m;
        std::condition_variable cv;
        std::atomic<bool> ended{false};
        {
            auto w = Worker::start(
                "waiter", Worker::Need::Required,
                [&](StopToken stop) -> Result<> {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return stop.stop_requested(); });
                    ended = true;
                    return {};
                },
                [&] {
                    // Holding the mutex keeps the notify from falling between the body's check of
                    // the stop and its sleep, where it would be lost.
                    std::lock_guard lock(m);
                    cv.notify_all();
                });
            ASSERT_TRUE(w);
            if (!destroy) {
                w->requestStop();
                EXPECT_TRUE(w->join().has_value());
                EXPECT_TRUE(ended);
            }
        }
        // In the destroy round this holds only if the destructor waited for the body to finish.
        EXPECT_TRUE(ended) << destroy;
    }
}

// Another worker put in a running one's place ends the running one as its
// destructor would: woken, not left waiting for a wake that never comes.
TEST(Worker, ReplacingARunningWorkerWakesAndJoinsIt) {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> ended{0};
    auto waiter = [&](StopToken stop) -> Result<> {
        std::unique_lock lock(m);
        // Both workers share the mutex and condition variable, but each tests its own stop token,
        // so a wake meant for one sends the other back to sleep.
        cv.wait(lock, [&] { return stop.stop_requested(); });
        ++ended;
        return {};
    };
    auto wake = [&] {
        std::lock_guard lock(m);
        cv.notify_all();
    };
    auto first = Worker::start("first", Worker::Need::Required, waiter, wake);
    auto second = Worker::start("second", Worker::Need::Required, waiter, wake);
    ASSERT_TRUE(first && second);
    *first = std::move(*second);
    // Exactly 1: the assignment must end the old body before it returns, and leave the one moved
    // in waiting.
    EXPECT_EQ(ended, 1) << "the replaced worker has ended";
    EXPECT_TRUE(first->running());
    first->requestStop();
    EXPECT_TRUE(first->join().has_value());
    // The second body, now owned by first, ends through the stop and wake functions that moved
    // with it.
    EXPECT_EQ(ended, 2);
}

// A failure one worker got from another keeps the thread it happened on.
TEST(Worker, AFailureHandedOnKeepsItsThread) {
    auto inner = Worker::start("inner", Worker::Need::Required, [](StopToken) -> Result<> { return fail("x"); });
    ASSERT_TRUE(inner);
    // The outer body returns the inner failure as its own result, so naming it after the outer
    // worker would hide where it arose.
    auto outer = Worker::start("outer", Worker::Need::Required, [&](StopToken) { return inner->join(); });
    ASSERT_TRUE(outer);
    auto r = outer->join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().thread, "inner");
}

TEST(Worker, ANeverStartedWorkerJoinsAsSuccess) {
    // With no thread behind it, both the stop and the join have to be harmless.
    Worker w;
    EXPECT_FALSE(w.running());
    w.requestStop();
    EXPECT_TRUE(w.join().has_value());
}

TEST(FirstFailure, KeepsTheFirstOnly) {
    FirstFailure first;
    EXPECT_FALSE(first.failed());
    EXPECT_TRUE(first.result().has_value());
    EXPECT_TRUE(first.note(fail("first").error()));
    // note returns true only for the failure it keeps. The second is a refusal, so the last check
    // would also notice a changed kind.
    EXPECT_FALSE(first.note(refuse("second").error()));
    ASSERT_TRUE(first.failed());
    EXPECT_EQ(first.result().error().text, "first");
    EXPECT_FALSE(isRefusal(first.result().error()));
}

}  // namespace
}  // namespace mappack
