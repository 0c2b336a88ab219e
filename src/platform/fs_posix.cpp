// POSIX file-system backend.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../paths.h"
#include "fs.h"
#include "fs_shared.h"

namespace mappack {

const PathStyle& hostPaths() { return posixPaths; }

namespace fs {
namespace {

// The system's description, with the first letter lowered so that it reads as
// the tail of "op path: reason".
std::string reason(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

std::unexpected<Failure> sysFail(const char* op, const std::string& path, int err, const char* frame) {
    return fail(std::string(op) + " " + path + ": " + reason(err), frame);
}

FileInfo toInfo(const struct stat& st) {
    FileInfo fi;
    switch (st.st_mode & S_IFMT) {
        case S_IFREG: fi.kind = Kind::Regular; break;
        case S_IFDIR: fi.kind = Kind::Directory; break;
        case S_IFLNK: fi.kind = Kind::Symlink; break;
        case S_IFIFO: fi.kind = Kind::NamedPipe; break;
        case S_IFSOCK: fi.kind = Kind::Socket; break;
        case S_IFBLK: fi.kind = Kind::BlockDevice; break;
        case S_IFCHR: fi.kind = Kind::CharDevice; break;
        default: fi.kind = Kind::Irregular; break;
    }
    fi.perm = st.st_mode & 07777;
    fi.size = static_cast<std::uint64_t>(st.st_size);
    fi.mtime = st.st_mtim.tv_sec;
    fi.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return fi;
}

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

Result<FileInfo> lstat(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat", path, errno, "lstat");
    return toInfo(st);
}

Result<FileInfo> stat(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno, "stat");
    return toInfo(st);
}

Result<std::vector<std::string>> listDir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return sysFail("open", path, errno, "listDir");
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return sysFail("open", path, err, "listDir");
    }
    struct DirCloser {
        DIR* d;
        ~DirCloser() { ::closedir(d); }
    } closer{dir};
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (!ent) {
            if (errno != 0) return sysFail("readdirent", path, errno, "listDir");
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

Result<File> File::create(const std::string& path) {
    // O_NONBLOCK: a named pipe in the way must not stall the open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return sysFail("open", path, errno, "createFile");
    return File(fd, path);
}

Result<File> File::openRead(const std::string& path) {
    // O_NONBLOCK: a named pipe without a writer must not stall the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return sysFail("open", path, errno, "openFile");
    return File(fd, path);
}

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        if (handle_ >= 0) ::close(fdOf(handle_));
        handle_ = o.handle_;
        path_ = std::move(o.path_);
        o.handle_ = -1;
    }
    return *this;
}

File::~File() {
    if (handle_ >= 0) ::close(fdOf(handle_));
}

Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(fdOf(handle_), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return sysFail("read", path_, errno, "read");
    }
}

Result<> File::write(ByteView data) {
    while (!data.empty()) {
        ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysFail("write", path_, errno, "write");
        }
        if (n == 0) return sysFail("write", path_, EIO, "write");
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<FileInfo> File::info() const {
    struct stat st;
    if (::fstat(fdOf(handle_), &st) != 0) return sysFail("stat", path_, errno, "fileInfo");
    return toInfo(st);
}

Result<> File::close() {
    if (handle_ < 0) return {};
    int fd = fdOf(handle_);
    handle_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return sysFail("close", path_, errno, "close");
    return {};
}

namespace {

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Links are replaced where they point, as writing through them would.
std::string resolveTarget(const std::string& target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return target;
    std::string resolved = real;
    std::free(real);
    return resolved;
}

constexpr int MaxNameAttempts = 16;

}  // namespace

Result<Replacement> Replacement::begin(const std::string& target, std::uint32_t perm) {
    Replacement r;
    r.target_ = resolveTarget(target);
    int fd = -1;
    // An unnamed temporary vanishes by itself if the process dies before commit;
    // naming it later goes through /proc, so use it only where /proc is there.
    if (::access("/proc/self/fd", X_OK) == 0) {
        fd = ::open(directoryOf(r.target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        for (int attempt = 0; fd < 0; ++attempt) {
            auto name = temporaryNameBeside(r.target_);
            if (!name) return passUp(name, "beginReplacement");
            fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                r.tempPath_ = *name;
            } else if (errno != EEXIST || attempt >= MaxNameAttempts) {
                return fail("create temporary file beside " + r.target_ + ": " + reason(errno), "beginReplacement");
            }
        }
    }
    r.file_ = File(fd, r.tempPath_.empty() ? r.target_ : r.tempPath_);
    if (::fchmod(fd, perm & 07777) != 0) return sysFail("chmod", r.file_.path(), errno, "beginReplacement");
    return r;
}

void Replacement::discard() {
    file_ = File();
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
}

Result<> Replacement::overwriteInPlace() {
    // Other names share the target's content: renaming would leave them with
    // the old content, so the new content goes into the same file.
    int in = fdOf(file_.handle_);
    int out = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return sysFail("open", target_, errno, "commitReplacement");
    File target(out, target_);
    Bytes buf(1 << 20);
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(in, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysFail("read", file_.path(), errno, "commitReplacement");
        if (n == 0) break;
        if (auto r = target.write(ByteView(buf).first(static_cast<std::size_t>(n))); !r) return r;
        at += n;
    }
    if (::ftruncate(out, at) != 0) return sysFail("truncate", target_, errno, "commitReplacement");
    if (::fsync(out) != 0) return sysFail("sync", target_, errno, "commitReplacement");
    if (auto r = target.close(); !r) return r;
    discard();
    committed_ = true;
    return {};
}

Result<> Replacement::commit() {
    int fd = fdOf(file_.handle_);
    // The content must be on disk before a name points at it.
    if (::fsync(fd) != 0) return sysFail("sync", file_.path(), errno, "commitReplacement");
    struct stat st;
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return overwriteInPlace();
    if (tempPath_.empty()) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        for (int attempt = 0; tempPath_.empty(); ++attempt) {
            auto name = temporaryNameBeside(target_);
            if (!name) return passUp(name, "commitReplacement");
            if (::linkat(AT_FDCWD, proc, AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) {
                tempPath_ = *name;
            } else if (errno != EEXIST || attempt >= MaxNameAttempts) {
                return sysFail("link", *name, errno, "commitReplacement");
            }
        }
    }
    if (auto r = file_.close(); !r) return traced(std::move(r), "commitReplacement");
    if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        return fail("rename " + tempPath_ + " " + target_ + ": " + reason(errno), "commitReplacement");
    }
    tempPath_.clear();
    committed_ = true;
    // Make the new name durable too; a failure here changes nothing already done.
    int dirFd = ::open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

}  // namespace fs
}  // namespace mappack
