// Preloaded into the program by the fault tests: every write to a regular
// file stores only part of what was asked, as the kernel may, so a caller
// that takes a short write for a whole one leaves a hole in the package.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace {

std::size_t part(int fd, std::size_t count) {
    struct stat st;
    if (count < 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return count;
    const std::size_t half = count / 2;
    // Whole pages where the half holds one, so that direct writes stay valid.
    return half >= 4096 ? half & ~std::size_t{4095} : half;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, std::size_t count) {
    return ::syscall(SYS_write, fd, buf, part(fd, count));
}

ssize_t pwrite(int fd, const void* buf, std::size_t count, off_t offset) {
    return ::syscall(SYS_pwrite64, fd, buf, part(fd, count), offset);
}

ssize_t pwrite64(int fd, const void* buf, std::size_t count, off64_t offset) {
    return ::syscall(SYS_pwrite64, fd, buf, part(fd, count), offset);
}

}
