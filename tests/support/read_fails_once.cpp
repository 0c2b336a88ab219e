// Preloaded into the program by the fault tests: the first read of the file
// named by MAPPACK_FAIL_READ (its last path element) fails with EIO, once in
// the process, on whichever thread reads it first. A disk that fails once is
// what a second read would hide; tracers count per thread and fail every one.
// Reads sent in groups through io_uring fail the same way: the read's
// completion is made to say EIO.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if MAPPACK_IO_URING
#include <dlfcn.h>
#include <liburing.h>
#endif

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

#if MAPPACK_IO_URING
extern "C" int io_uring_submit(struct io_uring* ring) {
    using Submit = int (*)(struct io_uring*);
    static const Submit real = reinterpret_cast<Submit>(::dlsym(RTLD_NEXT, "io_uring_submit"));
    const char* name = std::getenv("MAPPACK_FAIL_READ");
    bool found = false;
    __u64 target = 0;
    if (name && *name && !failed.load()) {
        const io_uring_sq& sq = ring->sq;
        for (unsigned i = sq.sqe_head; i != sq.sqe_tail && !found; ++i) {
            const io_uring_sqe& sqe = sq.sqes[i & sq.ring_mask];
            if (sqe.opcode == IORING_OP_READ && named(sqe.fd, name)) {
                found = true;
                target = sqe.user_data;
            }
        }
    }
    const int sent = real(ring);
    if (!found || sent <= 0) return sent;
    // Every call sent has completed once as many completions wait.
    io_uring_cqe* first = nullptr;
    while (io_uring_wait_cqe_nr(ring, &first, static_cast<unsigned>(sent)) == -EINTR) {
    }
    unsigned head;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(ring, head, cqe) {
        if (cqe->user_data == target && !failed.exchange(true)) cqe->res = -EIO;
    }
    return sent;
}
#endif
