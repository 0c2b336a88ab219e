// POSIX file-system backend.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_shared.h"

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

std::unexpected<Failure> sysFail(const char* op, const std::string& path, int err, const std::source_location& where = std::source_location::current()) {
    return fail(std::string(op) + " " + path + ": " + reason(err), where);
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
    fi.owner = static_cast<std::uint32_t>(st.st_uid);
    fi.group = static_cast<std::uint32_t>(st.st_gid);
    return fi;
}

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

Result<FileInfo> lstat(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat", path, errno);
    return toInfo(st);
}

Result<FileInfo> stat(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
    return toInfo(st);
}

Result<File> File::create(const std::string& path) {
    // O_NONBLOCK: a named pipe in the way must not stall the open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return sysFail("open", path, errno);
    return File(fd, path);
}

Result<File> File::openRead(const std::string& path) {
    // O_NONBLOCK: a named pipe without a writer must not stall the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return sysFail("open", path, errno);
    return File(fd, path);
}

Result<File> File::openReadKeepingWritersOut(const std::string& path) { return openRead(path); }

Result<std::optional<File>> File::openExisting(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<File>();
        return sysFail("open", path, errno);
    }
    return std::optional<File>(File(fd, path));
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
        if (errno != EINTR) return sysFail("read", path_, errno);
    }
}

Result<> File::write(ByteView data) {
    while (!data.empty()) {
        ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysFail("write", path_, errno);
        }
        if (n == 0) return sysFail("write", path_, EIO);
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> File::readAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fdOf(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return sysFail("read", path_, errno);
    }
}

Result<> File::writeAt(ByteView data, std::uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fdOf(handle_), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysFail("write", path_, errno);
        }
        if (n == 0) return sysFail("write", path_, EIO);
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<> File::truncate(std::uint64_t size) {
    if (::ftruncate(fdOf(handle_), static_cast<off_t>(size)) != 0) return sysFail("truncate", path_, errno);
    return {};
}

bool File::setDirect(bool on) {
    const int fd = fdOf(handle_);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if (::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) != 0) return !on && (flags & O_DIRECT);
    return on;
}

Result<> File::syncData() const {
    if (::fdatasync(fdOf(handle_)) != 0) return sysFail("sync", path_, errno);
    return {};
}

Result<> File::sync() const {
    if (::fsync(fdOf(handle_)) != 0) return sysFail("sync", path_, errno);
    return {};
}

Result<FileInfo> File::info() const {
    struct stat st;
    if (::fstat(fdOf(handle_), &st) != 0) return sysFail("stat", path_, errno);
    return toInfo(st);
}

Result<> File::close() {
    if (handle_ < 0) return {};
    int fd = fdOf(handle_);
    handle_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return sysFail("close", path_, errno);
    return {};
}

namespace {

constexpr int DirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

// Opening a directory that was looked up a moment ago failed in a way that
// means it is something else now.
bool changedKind(int err) { return err == ELOOP || err == ENOTDIR; }

std::unexpected<Failure> changedFail(const std::string& path) {
    return fail("open " + path + ": changed during the walk; it is not the directory that was looked up");
}

std::optional<Kind> kindOf(unsigned char type) {
    switch (type) {
        case DT_REG: return Kind::Regular;
        case DT_DIR: return Kind::Directory;
        case DT_LNK: return Kind::Symlink;
        case DT_FIFO: return Kind::NamedPipe;
        case DT_SOCK: return Kind::Socket;
        case DT_BLK: return Kind::BlockDevice;
        case DT_CHR: return Kind::CharDevice;
        default: return std::nullopt;
    }
}

}  // namespace

Directory::Directory(Directory&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

Directory& Directory::operator=(Directory&& o) noexcept {
    if (this != &o) {
        if (handle_ >= 0) ::close(fdOf(handle_));
        handle_ = std::exchange(o.handle_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

Directory::~Directory() {
    if (handle_ >= 0) ::close(fdOf(handle_));
}

Result<Directory> Directory::adopt(int fd, int openError, const std::string& path, const FileInfo& looked) {
    if (fd < 0) {
        if (changedKind(openError)) return changedFail(path);
        return sysFail("open", path, openError);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return sysFail("stat", path, err);
    }
    if (!S_ISDIR(st.st_mode) || toInfo(st).id != looked.id) {
        ::close(fd);
        return changedFail(path);
    }
    return Directory(fd, path);
}

Result<Directory> Directory::open(const std::string& path, const FileInfo& looked, bool throughLink) {
    const int fd = ::open(path.c_str(), DirFlags | (throughLink ? 0 : O_NOFOLLOW));
    return adopt(fd, errno, path, looked);
}

Result<Directory> Directory::openDir(std::string_view name, const std::string& childPath, const FileInfo& looked) const {
    const std::string n(name);
    const int fd = ::openat(fdOf(handle_), n.c_str(), DirFlags | O_NOFOLLOW);
    return adopt(fd, errno, childPath, looked);
}

Result<std::vector<DirEntry>> Directory::list() const {
    // The stream takes its own descriptor and reads from the start.
    int fd = ::openat(fdOf(handle_), ".", DirFlags);
    if (fd < 0) return sysFail("open", path_, errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return sysFail("open", path_, err);
    }
    struct DirCloser {
        DIR* d;
        ~DirCloser() { ::closedir(d); }
    } closer{dir};
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (!ent) {
            if (errno != 0) return sysFail("readdirent", path_, errno);
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), kindOf(ent->d_type)});
    }
    return entries;
}

Result<FileInfo> Directory::statChild(std::string_view name, const std::string& childPath, bool followLink) const {
    const std::string n(name);
    struct stat st;
    if (::fstatat(fdOf(handle_), n.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return sysFail(followLink ? "stat" : "lstat", childPath, errno);
    }
    return toInfo(st);
}

Result<File> Directory::openFile(std::string_view name, const std::string& childPath, bool followLink) const {
    const std::string n(name);
    int fd = ::openat(fdOf(handle_), n.c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return sysFail("open", childPath, errno);
    return File(fd, childPath);
}

// Children are opened relative to the descriptor: nothing more to hold.
Result<Directory> Directory::holdDir(std::string_view name, const std::string& childPath, const FileInfo& looked) const {
    return openDir(name, childPath, looked);
}

Result<bool> Directory::createDir(std::string_view name, const std::string& childPath) const {
    const std::string n(name);
    if (::mkdirat(fdOf(handle_), n.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return sysFail("mkdir", childPath, errno);
}

Result<File> Directory::createFile(std::string_view name, const std::string& childPath) const {
    const std::string n(name);
    int fd = ::openat(fdOf(handle_), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return sysFail("open", childPath, errno);
    return File(fd, childPath);
}

Result<> Directory::removeChild(std::string_view name, const std::string& childPath, bool dir) const {
    const std::string n(name);
    if (::unlinkat(fdOf(handle_), n.c_str(), dir ? AT_REMOVEDIR : 0) != 0) return sysFail("remove", childPath, errno);
    return {};
}

Result<> Directory::renameChild(std::string_view from, std::string_view to, const std::string& toPath) const {
    const std::string f(from), t(to);
    if (::renameat(fdOf(handle_), f.c_str(), fdOf(handle_), t.c_str()) != 0) return sysFail("rename", toPath, errno);
    return {};
}

namespace {

Result<> setPermissionsOf(int fd, const std::string& path, std::uint32_t perm) {
    if (::fchmod(fd, static_cast<mode_t>(perm & 0777)) != 0) return sysFail("chmod", path, errno);
    return {};
}

Result<> setWriteTimeOf(int fd, const std::string& path, std::int64_t unixSeconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unixSeconds);
    times[1].tv_nsec = 0;
    if (::futimens(fd, times) != 0) return sysFail("chtimes", path, errno);
    return {};
}

}  // namespace

Result<> Directory::setPermissions(std::uint32_t perm) const { return setPermissionsOf(fdOf(handle_), path_, perm); }
Result<> Directory::setWriteTime(std::int64_t unixSeconds) const {
    return setWriteTimeOf(fdOf(handle_), path_, unixSeconds);
}
Result<> File::setPermissions(std::uint32_t perm) { return setPermissionsOf(fdOf(handle_), path_, perm); }
Result<> File::setWriteTime(std::int64_t unixSeconds) { return setWriteTimeOf(fdOf(handle_), path_, unixSeconds); }

Result<bool> createDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return false;
    return sysFail("mkdir", path, errno);
}

Result<> removeDirectory(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) return sysFail("remove", path, errno);
    return {};
}

namespace {

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr int MaxNameAttempts = 16;

// The named temporary of this run, if any, for a terminating signal to remove.
// Plain memory written before the name exists on disk: the handler may only
// read it and call unlink.
char pendingTemp[4096];
volatile std::sig_atomic_t pendingTempSet = 0;

void rememberTemp(const std::string& path) {
    if (path.size() >= sizeof pendingTemp) return;
    std::memcpy(pendingTemp, path.c_str(), path.size() + 1);
    pendingTempSet = 1;
}

void forgetTemp() { pendingTempSet = 0; }

// Errors that say this name cannot be replaced by a rename, while the file
// itself may still be written.
bool renameRefused(int err) { return err == EPERM || err == EACCES || err == EBUSY || err == EXDEV || err == EROFS; }

}  // namespace

void removeTemporaryOnSignal() {
    if (pendingTempSet) ::unlink(pendingTemp);
}

std::uint32_t currentUser() { return static_cast<std::uint32_t>(::geteuid()); }

Result<std::string> resolveLinks(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return sysFail("stat", path, errno);
    std::string resolved = real;
    std::free(real);
    return resolved;
}

Result<Replacement> Replacement::begin(const std::string& target, const std::optional<FileInfo>& existing) {
    Replacement r;
    r.target_ = target;
    int fd = -1;
    int err = 0;
    // Without bits to keep, the new file gets what creating it would give.
    const mode_t createMode = existing ? 0600 : 0666;
    // An unnamed temporary vanishes by itself if the process dies before commit;
    // naming it later goes through /proc, so use it only where /proc is there.
    if (::access("/proc/self/fd", X_OK) == 0) {
        fd = ::open(directoryOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, createMode);
        err = errno;
    }
    for (int attempt = 0; fd < 0 && (err == 0 || err == EOPNOTSUPP || err == EISDIR || err == EINVAL ||
                                      err == EEXIST || err == ENOENT);
         ++attempt) {
        auto name = temporaryNameBeside(target);
        if (!name) return passUp(name);
        rememberTemp(*name);
        fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        err = errno;
        if (fd >= 0) {
            r.tempPath_ = *name;
        } else {
            forgetTemp();
            if (err != EEXIST || attempt >= MaxNameAttempts) break;
        }
    }
    if (fd < 0) {
        // No temporary can be made beside the target: write the target itself,
        // as a plain overwrite would.
        fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) return sysFail("open", target, errno);
        r.file_ = File(fd, target);
        r.inPlace_ = true;
        return r;
    }
    r.file_ = File(fd, r.tempPath_.empty() ? "temporary file beside " + target : r.tempPath_);
    if (existing) {
        // The owner and group stay the target's; where they cannot, the
        // content goes into the target itself at commit.
        struct stat st;
        if (::fstat(fd, &st) != 0) return sysFail("stat", r.file_.path(), errno);
        if ((st.st_uid != existing->owner || st.st_gid != existing->group) &&
            ::fchown(fd, existing->owner, existing->group) != 0) {
            r.overwrite_ = true;
        }
        // After fchown, which drops setuid and setgid bits.
        if (::fchmod(fd, existing->perm & 07777) != 0) return sysFail("chmod", r.file_.path(), errno);
    }
    return r;
}

void Replacement::discard() {
    file_ = File();
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
    forgetTemp();
}

Result<> Replacement::overwriteInPlace() {
    int in = fdOf(file_.handle_);
    int out = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out < 0) return sysFail("open", target_, errno);
    File target(out, target_);
    Bytes buf(1 << 20);
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(in, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysFail("read", file_.path(), errno);
        if (n == 0) break;
        if (auto r = target.write(ByteView(buf).first(static_cast<std::size_t>(n))); !r) return r;
        at += n;
    }
    if (::ftruncate(out, at) != 0) return sysFail("truncate", target_, errno);
    if (::fsync(out) != 0) return sysFail("sync", target_, errno);
    if (auto r = target.close(); !r) return r;
    discard();
    committed_ = true;
    return {};
}

Result<> Replacement::commit(const std::function<void()>& beforeSwap) {
    const auto announce = [&] {
        if (beforeSwap) beforeSwap();
    };
    int fd = fdOf(file_.handle_);
    // The content must be on disk before a name points at it.
    if (::fsync(fd) != 0) return sysFail("sync", file_.path(), errno);
    if (inPlace_) {
        committed_ = true;
        if (auto r = file_.close(); !r) return r;
        announce();
        return {};
    }
    // Announced before the temporary gets a name: a kill while the digest
    // line is written leaves nothing beside the target.
    announce();
    if (overwrite_) return overwriteInPlace();
    if (tempPath_.empty()) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        for (int attempt = 0; tempPath_.empty(); ++attempt) {
            auto name = temporaryNameBeside(target_);
            if (!name) return passUp(name);
            rememberTemp(*name);
            if (::linkat(AT_FDCWD, proc, AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) {
                tempPath_ = *name;
            } else {
                const int err = errno;
                forgetTemp();
                if (renameRefused(err)) return overwriteInPlace();
                if (err != EEXIST || attempt >= MaxNameAttempts) return sysFail("link", *name, err);
            }
        }
    }
    if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        // Refused where writing the target itself may still work, as a plain
        // overwrite would.
        if (renameRefused(err)) return overwriteInPlace();
        return fail("rename " + tempPath_ + " " + target_ + ": " + reason(err));
    }
    tempPath_.clear();
    forgetTemp();
    committed_ = true;
    if (auto r = file_.close(); !r) return r;
    // The new name must be durable too.
    const std::string dir = directoryOf(target_);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return {};  // a directory that cannot be read cannot be synced by this process
    File dirFile(dirFd, dir);
    if (auto r = dirFile.sync(); !r) return r;
    return dirFile.close();
}

}  // namespace fs
}  // namespace mappack
