// CallBatch through Linux's io_uring: a step's calls go to the kernel in one
// crossing, and those that need no waiting complete within it.
#include <liburing.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/fs_shared.h"

namespace mappack::fs {

namespace {

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

std::size_t pageSize() {
    static const std::size_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return size;
}

}  // namespace

struct CallBatch::Ring {
    io_uring ring{};
    bool ready = false;
    bool broken = false;  // a submission was refused: single calls from then on
    ~Ring() {
        if (ready) io_uring_queue_exit(&ring);
    }
    // Whether a step of n calls fits; when it does not, the ring is not used again.
    bool fits(std::size_t n) {
        if (io_uring_sq_space_left(&ring) < n) broken = true;
        return !broken;
    }
    // Sends the n calls prepared and collects each one's result by its index;
    // returns how many were sent. The kernel does at once what needs no waiting
    // (opens and reads of cached files), so most steps end in the one call.
    std::size_t run(std::size_t n, std::span<int> results);
};

namespace {

// A wait for completions that fails, or a completion for no call sent, leaves
// calls in flight that may still write into the caller's memory: nothing safe
// remains but to stop. Nothing here may allocate or throw, since unwinding
// would close descriptors the ring may already have closed or opened.
[[noreturn]] void ringLost(const char* what, int err) noexcept {
    const char* parts[] = {"mappack: io_uring: ", what, err ? ": " : "", err ? ::strerrordesc_np(err) : "", "\n"};
    for (const char* p : parts) {
        if (p) (void)!::write(STDERR_FILENO, p, std::strlen(p));
    }
    removeTemporaryOnSignal();
    std::abort();
}

}  // namespace

std::size_t CallBatch::Ring::run(std::size_t n, std::span<int> results) {
    std::size_t sent = 0;
    int refusals = 0;
    while (sent < n) {
        const int s = io_uring_submit(&ring);
        if (s > 0) {
            sent += static_cast<std::size_t>(s);
        } else if (s != -EINTR && ++refusals > 100) {
            // Those not sent stay in the ring, which is not entered again.
            broken = true;
            break;
        }
    }
    std::array<bool, MaxCalls> answered{};
    for (std::size_t got = 0; got < sent;) {
        io_uring_cqe* cqe = nullptr;
        const int w = io_uring_wait_cqe(&ring, &cqe);
        if (w == -EINTR || w == -EAGAIN) continue;
        if (w < 0) ringLost("wait", -w);
        const std::uint64_t i = cqe->user_data;
        if (i >= sent || answered[i]) ringLost("a completion for no call sent", 0);
        answered[i] = true;
        results[i] = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        ++got;
    }
    return sent;
}

CallBatch::CallBatch() = default;
CallBatch::~CallBatch() = default;

bool CallBatch::grouped() {
    if (!tried_) {
        tried_ = true;
        // Short of memory, calls are made one by one.
        std::unique_ptr<Ring> r(new (std::nothrow) Ring());
        if (r && io_uring_queue_init(MaxCalls, &r->ring, 0) == 0) {
            r->ready = true;
            io_uring_probe* probe = io_uring_get_probe_ring(&r->ring);
            const bool all = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                             io_uring_opcode_supported(probe, IORING_OP_READ) &&
                             io_uring_opcode_supported(probe, IORING_OP_CLOSE);
            if (probe) io_uring_free_probe(probe);
            if (all) ring_ = std::move(r);
        }
    }
    return ring_ && !ring_->broken;
}

// Each step goes in groups of MaxCalls; a call the ring could not send, or
// that it answered with EAGAIN where the single call would have waited, is
// made on its own.
void CallBatch::openFiles(const Directory& dir, std::span<const std::string_view> names, std::span<std::string> paths,
                          std::span<Result<File>> out) {
    for (std::size_t from = 0; from < names.size(); from += MaxCalls) {
        const std::size_t n = std::min(MaxCalls, names.size() - from);
        if (!grouped() || !ring_->fits(n)) {
            openEach(dir, names.subspan(from), paths.subspan(from), out.subspan(from));
            return;
        }
        // Whatever may throw comes before the first call is prepared, or
        // after every descriptor the ring opened has an owner.
        std::array<std::string, MaxCalls> cnames;
        for (std::size_t i = 0; i < n; ++i) cnames[i] = names[from + i];
        std::array<int, MaxCalls> res{};
        for (std::size_t i = 0; i < n; ++i) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
            io_uring_prep_openat(sqe, fdOf(dir.handle_), cnames[i].c_str(), ChildReadFlags | O_NOFOLLOW, 0);
            io_uring_sqe_set_data64(sqe, i);
        }
        const std::size_t sent = ring_->run(n, res);
        for (std::size_t i = 0; i < sent; ++i) {
            if (res[i] >= 0) out[from + i] = File(res[i], std::move(paths[from + i]));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = from + i;
            if (i >= sent || res[i] == -EAGAIN) {
                out[k] = dir.openFile(names[k], paths[k], false);
            } else if (res[i] < 0) {
                out[k] = sysFail("open", paths[k], -res[i]);
            }
        }
    }
}

void CallBatch::reads(std::span<File* const> files, std::span<const std::span<std::uint8_t>> buffers,
                      std::span<Result<std::size_t>> out) {
    for (std::size_t from = 0; from < files.size(); from += MaxCalls) {
        const std::size_t n = std::min(MaxCalls, files.size() - from);
        if (!grouped() || !ring_->fits(n)) {
            readEach(files.subspan(from), buffers.subspan(from), out.subspan(from));
            return;
        }
        std::array<int, MaxCalls> res{};
        for (std::size_t i = 0; i < n; ++i) {
            const auto& b = buffers[from + i];
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
            // At the file's position, as read() reads. Only what needs no
            // waiting: the ring would hand any other read to a worker thread
            // and wait for it, which costs more than reading here (on memory
            // file systems, every read). Those go to read() below.
            io_uring_prep_read(sqe, fdOf(files[from + i]->handle_), b.data(), static_cast<unsigned>(b.size()),
                               static_cast<std::uint64_t>(-1));
            sqe->rw_flags = RWF_NOWAIT;
            io_uring_sqe_set_data64(sqe, i);
        }
        const std::size_t sent = ring_->run(n, res);
        for (std::size_t i = 0; i < n; ++i) {
            File& f = *files[from + i];
            // EOPNOTSUPP: a file system that cannot tell whether a read would wait.
            if (i >= sent || res[i] == -EAGAIN || res[i] == -EOPNOTSUPP || res[i] == -EINTR) {
                out[from + i] = f.read(buffers[from + i]);
            } else if (res[i] < 0) {
                out[from + i] = sysFail("read", f.path_, -res[i]);
            } else {
                const auto got = static_cast<std::size_t>(res[i]);
                const auto& b = buffers[from + i];
                // A read that needs no waiting stops at the first page not in
                // memory, so a short one that ends on a page may not be the
                // file's end: the rest is read as read() reads it.
                if (got > 0 && got < b.size() && got % pageSize() == 0) {
                    auto more = f.read(b.subspan(got));
                    out[from + i] = more ? Result<std::size_t>(got + *more) : more;
                } else {
                    out[from + i] = got;
                }
            }
        }
    }
}

void CallBatch::closeAll(std::span<File> files) {
    for (std::size_t from = 0; from < files.size(); from += MaxCalls) {
        const std::size_t n = std::min(MaxCalls, files.size() - from);
        if (!grouped() || !ring_->fits(n)) break;
        std::array<int, MaxCalls> res{};
        std::size_t prepared = 0;
        for (std::size_t i = 0; i < n; ++i) {
            File& f = files[from + i];
            if (f.handle_ < 0) continue;
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
            io_uring_prep_close(sqe, fdOf(f.handle_));
            io_uring_sqe_set_data64(sqe, prepared++);
        }
        const std::size_t sent = ring_->run(prepared, res);
        // Those sent are closed whatever the ring reported, as close(2) closes.
        std::size_t k = 0;
        for (std::size_t i = 0; i < n && k < sent; ++i) {
            File& f = files[from + i];
            if (f.handle_ < 0) continue;
            f.handle_ = -1;
            ++k;
        }
    }
    for (File& f : files) f = File();
}

}  // namespace mappack::fs
