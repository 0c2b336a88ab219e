// Preloaded into mappack-open by the update tests: the first syncfs in the
// process fails with EIO, as a disk's write error is told once to each open
// file. When MAPPACK_SYNC_FAILED names a file, it receives "main" or "other":
// the thread that met the failure.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<bool> failed{false};
}  // namespace

extern "C" int syncfs(int fd) {
    if (!failed.exchange(true)) {
        if (const char* note = std::getenv("MAPPACK_SYNC_FAILED"); note && *note) {
            if (std::FILE* f = std::fopen(note, "w")) {
                std::fputs(::syscall(SYS_gettid) == ::getpid() ? "main" : "other", f);
                std::fclose(f);
            }
        }
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_syncfs, fd));
}
