// What a thread of the process's own starts with.
#pragma once

namespace mappack::platform {

// While one lives, the terminating signals (SIGINT, SIGTERM, SIGHUP) are
// blocked on the calling thread; a thread started meanwhile keeps them
// blocked for its whole life, so that their handlers run on the threads that
// were not started this way (the main thread) and nowhere else. Nothing on a
// host whose console events have a thread of their own.
class TerminatingSignalsBlocked {
public:
    TerminatingSignalsBlocked();
    ~TerminatingSignalsBlocked();
    TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
    TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

private:
    alignas(8) unsigned char saved_[128];
};

// The cores this process may run on (its affinity, not the machine's count);
// at least 1.
unsigned usableCores();

}  // namespace mappack::platform
