/*
 * Holds SIGINT, SIGTERM and SIGHUP back from the calling thread for an object's lifetime, and
 * counts the CPUs the calling thread may run on.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <initializer_list>
#include <new>

namespace mappack::platform {

static_assert(sizeof(sigset_t) <= 128 && alignof(sigset_t) <= 8);

TerminatingSignalsBlocked::TerminatingSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    // Keeps the whole previous mask, so a signal the caller had already blocked stays blocked
    // after the destructor.
    auto* saved = new (saved_) sigset_t;
    ::pthread_sigmask(SIG_BLOCK, &block, saved);
}

TerminatingSignalsBlocked::~TerminatingSignalsBlocked() {
    ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<const sigset_t*>(saved_)), nullptr);
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace mappack::platform
