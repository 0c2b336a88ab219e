// POSIX: a terminating signal's handler never runs on a worker.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include "core/worker.h"

namespace mappack {
namespace {

// The lambda reports on whichever thread calls it, so the same check serves the starter before and
// after, and the worker in between.
TEST(WorkerSignals, TheTerminatingSignalsAreBlockedOnAWorkerOnly) {
    auto blockedHere = [] {
        sigset_t now;
        // With a null new set the call changes nothing and only reads the mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGHUP) == 1;
    };
    ASSERT_FALSE(blockedHere()) << "the test starts with the signals open";
    bool onWorker = false;
    auto w = Worker::start("masked", Worker::Need::Required, [&](StopToken) -> Result<> {
        onWorker = blockedHere();
        return {};
    });
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->join());
    // A plain bool is enough, since join has already ended the thread that wrote it.
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(blockedHere()) << "the starter's mask is as it was";
}

}  // namespace
}  // namespace mappack
