// Preloaded into the program by the fault tests: the first read of the file
// named by MAPPACK_FAIL_READ (its last path element) fails with EIO, once in
// the process, on whichever thread reads it first. A disk that fails once is
// what a second read would hide; tracers count per thread and fail every one.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> failed{false};

bool named(int fd, const char* name) {
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const char* last = std::strrchr(path, '/');
    return std::strcmp(last ? last + 1 : path, name) == 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, std::size_t count) {
    const char* name = std::getenv("MAPPACK_FAIL_READ");
    if (name && *name && !failed.load() && named(fd, name) && !failed.exchange(true)) {
        errno = EIO;
        return -1;
    }
    return ::syscall(SYS_read, fd, buf, count);
}
