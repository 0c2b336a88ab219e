#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <new>

namespace mappack::platform {

static_assert(sizeof(sigset_t) <= 128 && alignof(sigset_t) <= 8);

TerminatingSignalsBlocked::TerminatingSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    auto* saved = new (saved_) sigset_t;
    ::pthread_sigmask(SIG_BLOCK, &block, saved);
}

TerminatingSignalsBlocked::~TerminatingSignalsBlocked() {
    ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<const sigset_t*>(saved_)), nullptr);
}

}  // namespace mappack::platform
