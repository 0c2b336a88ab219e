// mappack-open's entry on POSIX hosts: arguments are already UTF-8 bytes.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "open_run.h"
#include "platform/fs.h"

namespace {

// A standard stream closed at start would hand its number to the next file
// opened, and a listing meant for it would land in that file.
void fillClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

extern "C" void endOnSignal(int sig) {
    mappack::fs::removeTemporaryOnSignal();
    ::raise(sig);
}

void handleSignals() {
    struct sigaction end {};
    end.sa_handler = endOnSignal;
    end.sa_flags = SA_RESETHAND;
    sigemptyset(&end.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &end, nullptr);
    // A listing piped into a reader that went away fails with a message instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// The key and the plain archive are in this process's memory: no core file may carry them.
void forbidCoreDumps() {
    const struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    fillClosedStandardStreams();
    forbidCoreDumps();
    handleSignals();
    std::vector<std::string> args(argv, argv + argc);
    return mappack::runOpen(args);
}
