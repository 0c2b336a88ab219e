// Process set-up shared by the programs' POSIX entries.
#include "platform/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>

#include "platform/console.h"
#include "platform/fs.h"

namespace mappack {

namespace {

// A standard stream closed at start would hand its number to the next file
// opened, and messages meant for it would land in that file.
void fillClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

// The terminating signals' handler runs on the main thread, the one thread
// that does not block them, and so does deferTermination(); atomics all the
// same, so that a thread started some other way, which may take a signal,
// still sees both whole. Lock-free, as a handler may only touch such.
std::atomic<bool> deferring{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The first signal, while deferring; worker threads read it to stop.
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free);

const int Terminating[] = {SIGINT, SIGTERM, SIGHUP};

// Internal: a program linking this library keeps its own names free.
extern "C" {
static void endOnSignal(int sig);
}

void handle(int sig) {
    struct sigaction end {};
    end.sa_handler = endOnSignal;
    // sa_flags is an int that holds flag bits; SA_RESETHAND is the top one.
    end.sa_flags = std::bit_cast<int>(static_cast<unsigned>(SA_RESETHAND));
    // One at a time: signals that come together, as while the main thread
    // waits in a long call, are handled in turn, the first noted and the
    // next ending the run, instead of nested the other way round.
    sigemptyset(&end.sa_mask);
    for (int other : Terminating) sigaddset(&end.sa_mask, other);
    ::sigaction(sig, &end, nullptr);
}

extern "C" {
static void endOnSignal(int sig) {
    int none = 0;
    if (deferring.load() && noted.compare_exchange_strong(none, sig)) {
        // Handled again, so that a second signal, which ends the process at
        // once, still erases the progress line.
        handle(sig);
        return;
    }
    mappack::console::eraseLineOnSignal();
    mappack::fs::removeTemporaryOnSignal();
    // The handler was reset on entry: the signal ends the process as it would have.
    ::raise(sig);
}
}

void handleSignals() {
    for (int sig : Terminating) handle(sig);
    // A reader that went away must not kill a run between the digest line
    // and the replacement, nor in a listing; writes to it just fail.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes the write fail with a message instead.
    std::signal(SIGXFSZ, SIG_IGN);
}

// The key, and the plain archive in mappack-open, are in this process's
// memory: no core file may carry them.
void forbidCoreDumps() {
    const struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The walk and the extraction hold one open directory per level of the
// tree: a deep tree must not fail for want of descriptors the system grants.
void raiseDescriptorLimit() {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

void deferTermination(bool on) { deferring.store(on); }

void watchTermination() {}  // prepareProcess() has

int terminationRequested() { return noted; }

void endIfTerminationRequested() {
    if (noted == 0) return;
    const int sig = noted;
    console::eraseLineOnSignal();
    std::signal(sig, SIG_DFL);
    ::raise(sig);
}

void prepareProcess() {
    fillClosedStandardStreams();
    forbidCoreDumps();
    raiseDescriptorLimit();
    handleSignals();
}

}  // namespace mappack
