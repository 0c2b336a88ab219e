// POSIX file-system backend.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_shared.h"

namespace mappack {

// Implements files, directories and temporaries on Linux system calls. Failures become messages of
// the form "op path: reason", and stat results pass through one helper into FileInfo. Children of
// a Directory are reached by name relative to its open descriptor, so a rename of the path above
// does not lead them elsewhere. A Temporary starts unnamed where the system allows it, is written
// through its file, and takes the target's place in renameOver. Until then discard removes it, or,
// on a terminating signal, removeTemporaryOnSignal does so through a single process-wide name
// slot.
const PathStyle& hostPaths() { return posixPaths; }

namespace fs {

// The system's description, with the first letter lowered so that it reads as
// the tail of "op path: reason".
std::string reason(int err) {
    std::string s = std::strerror(err);
    // A second capital marks an acronym, which stays as it is: "No such file" becomes "no such
    // file", but a text starting with "RPC" is left alone.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

std::unexpected<Failure> sysFail(const char* op, const std::string& path, int err, const std::source_location& where) {
    return fail(std::string(op) + " " + path + ": " + reason(err), where);
}

namespace {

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
    // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits;
    // keepOwnership relies on them.
    fi.perm = st.st_mode & 07777;
    fi.size = static_cast<std::uint64_t>(st.st_size);
    fi.mtime = st.st_mtim.tv_sec;
    // An inode number is unique only within its device, so identity needs the pair; the number
    // alone is just the hint.
    fi.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    fi.idHint = static_cast<std::uint64_t>(st.st_ino);
    fi.owner = static_cast<std::uint32_t>(st.st_uid);
    fi.group = static_cast<std::uint32_t>(st.st_gid);
    return fi;
}

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

Result<FileInfo> statNoFollow(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat", path, errno);
    return toInfo(st);
}

Result<FileInfo> stat(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
    return toInfo(st);
}

// The open itself cuts an existing file to nothing, and a new one gets 0666 less the process's
// mask. The descriptor stays non-blocking until setBlocking is called.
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

namespace {

// A named pipe's open waits for its other end, which a signal may interrupt.
int openWaiting(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// Unlike openRead, this leaves O_NONBLOCK out, so a named pipe without a writer holds the caller
// here until one appears.
Result<File> File::openReadWaiting(const std::string& path) {
    const int fd = openWaiting(path, O_RDONLY);
    if (fd < 0) return sysFail("open", path, errno);
    return File(fd, path);
}
// Same as openRead on this backend: no lock is taken, and other processes can still write to the
// file while it is read.
Result<File> File::openReadKeepingWritersOut(const std::string& path) { return openRead(path); }

// A missing file is an ordinary answer here, an empty optional; other errors are failures. The
// content of a file that is there is left untouched.
Result<std::optional<File>> File::openExisting(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<File>();
        return sysFail("open", path, errno);
    }
    return std::optional<File>(File(fd, path));
}

// There is no O_CREAT and no O_TRUNC: the path must exist already, and old content beyond what
// gets written remains. A named pipe waits for its reader.
Result<File> File::openWrite(const std::string& path) {
    const int fd = openWaiting(path, O_WRONLY);
    if (fd < 0) return sysFail("open", path, errno);
    return File(fd, path);
}

Result<File> File::standardOutput() {
    // A duplicate, so that closing the File leaves the process's own standard output open. Both
    // share one set of status flags, so setBlocking and setDirect act on the original as well.
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return sysFail("open", "standard output", errno);
    return File(fd, "standard output");
}

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far would leak if it were overwritten without this.
        if (handle_ >= 0) ::close(fdOf(handle_));
        handle_ = o.handle_;
        path_ = std::move(o.path_);
        o.handle_ = -1;
    }
    return *this;
}

// An error from this close is lost; a caller that needs to know of it must call close() first.
File::~File() {
    if (handle_ >= 0) ::close(fdOf(handle_));
}

// May return fewer bytes than asked for, and 0 at the end. Only an interrupted call is repeated;
// on a non-blocking descriptor with no data ready the EAGAIN comes back as a failure.
Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(fdOf(handle_), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return sysFail("read", path_, errno);
    }
}

// Returns success only once all the data is taken; after a failure, part of it may already be in
// the file.
Result<> File::write(ByteView data) {
    while (!data.empty()) {
        ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysFail("write", path_, errno);
        }
        // No progress on non-empty data would make this loop spin for good, so it is reported as
        // an I/O error.
        if (n == 0) return sysFail("write", path_, EIO);
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Takes its own offset and leaves the descriptor's position alone, so it can be mixed with read
// without disturbing it.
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
        // A short write goes on behind what was taken: of 10 bytes at offset 100 with 4 written,
        // the next turn writes 6 at 104.
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Works in both directions: a larger size extends the file with zeros.
Result<> File::truncate(std::uint64_t size) {
    if (::ftruncate(fdOf(handle_), static_cast<off_t>(size)) != 0) return sysFail("truncate", path_, errno);
    return {};
}

// Undoes the O_NONBLOCK given at open, once the caller knows that waiting on this file is
// acceptable. The other flags are read first and kept.
Result<> File::setBlocking() {
    const int fd = fdOf(handle_);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return sysFail("fcntl", path_, errno);
    return {};
}

// Returns whether direct I/O is in effect afterwards, not whether the call succeeded. Turning it
// on and failing gives false; turning it off and failing gives true if it was on before.
bool File::setDirect(bool on) {
    const int fd = fdOf(handle_);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if (::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) != 0) return !on && (flags & O_DIRECT);
    return on;
}

// Leaves out metadata that is not needed to read the data back, such as the times; sync() writes
// that too.
Result<> File::syncData() const {
    if (::fdatasync(fdOf(handle_)) != 0) return sysFail("sync", path_, errno);
    return {};
}

Result<> File::sync() const {
    if (::fsync(fdOf(handle_)) != 0) return sysFail("sync", path_, errno);
    return {};
}

// One fstat yields the full identity, so a HintOnly request costs the same and gets the same
// answer.
Result<FileInfo> File::info(Id /*wanted*/) const {
    struct stat st;
    if (::fstat(fdOf(handle_), &st) != 0) return sysFail("stat", path_, errno);
    return toInfo(st);
}

Result<> File::close() {
    if (handle_ < 0) return {};
    int fd = fdOf(handle_);
    // Cleared before the call, because Linux releases the descriptor even when close reports an
    // error; a second close could hit an unrelated file that got the same number. EINTR therefore
    // counts as closed.
    handle_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return sysFail("close", path_, errno);
    return {};
}

namespace {

constexpr int DirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

// Large enough that most folders are read in one call and the end in a second.
constexpr std::size_t ListBufferSize = 64 << 10;

// Opening a directory that was looked up a moment ago failed in a way that
// means it is something else now.
bool changedKind(int err) { return err == ELOOP || err == ENOTDIR; }

std::unexpected<Failure> changedFail(const std::string& path,
                                     const std::source_location& where = std::source_location::current()) {
    return fail("open " + path + ": changed during the walk; it is not the directory that was looked up", where);
}

// Some file systems report no type in their listing (DT_UNKNOWN); the empty result means that the
// entry has to be looked up.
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

// Nothing here is reached only by name: the descriptor is all there is.
struct Directory::HostState {};
void Directory::DropHostState::operator()(HostState* state) const { delete state; }

Directory::Directory(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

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

namespace {

// A descriptor just opened (or its open's error), as the directory looked up.
Result<int> openedAsLooked(int fd, int openError, const std::string& path, const FileInfo& looked) {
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
    return fd;
}

}  // namespace

Result<Directory> Directory::open(const std::string& path, const FileInfo& looked, bool throughLink) {
    const int opened = ::open(path.c_str(), DirFlags | (throughLink ? 0 : O_NOFOLLOW));
    auto fd = openedAsLooked(opened, errno, path, looked);
    if (!fd) return passUp(fd);
    return Directory(*fd, path);
}

Result<Directory> Directory::openDir(std::string_view name, const std::string& childPath, const FileInfo& looked) const {
    const std::string n(name);
    const int opened = ::openat(fdOf(handle_), n.c_str(), DirFlags | O_NOFOLLOW);
    auto fd = openedAsLooked(opened, errno, childPath, looked);
    if (!fd) return passUp(fd);
    return Directory(*fd, childPath);
}

// For a directory known only from a listing: nothing is compared, and info is filled from the
// opened descriptor itself, so it cannot describe a different object than the handle. On failure
// info is left as it was.
Result<Directory> Directory::openListedDir(std::string_view name, const std::string& childPath, FileInfo& info) const {
    const std::string n(name);
    const int fd = ::openat(fdOf(handle_), n.c_str(), DirFlags | O_NOFOLLOW);
    if (fd < 0) return sysFail("open", childPath, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return sysFail("stat", childPath, err);
    }
    info = toInfo(st);
    return Directory(fd, childPath);
}

std::uint64_t Directory::fileSystemType() const {
    struct statfs sf;
    if (::fstatfs(fdOf(handle_), &sf) != 0) return 0;
    return static_cast<std::uint32_t>(sf.f_type);
}

// Swapping with a fresh string gives the memory back, where clear() may keep it. Until
// restorePaths is called, this object's own failure messages have no path.
void Directory::dropPaths() { std::string().swap(path_); }

// Children are reached by descriptor here: only the path for messages.
void Directory::restorePaths(const Directory& /*ancestor*/, std::string path, std::string_view /*below*/) {
    path_ = std::move(path);
}

Result<std::vector<DirEntry>> Directory::list() const {
    // Read on the directory's own descriptor, from the start: a stream of its
    // own would cost an open, a stat and two fcntl calls per directory, which
    // is most of the system calls a deep tree makes.
    const int fd = fdOf(handle_);
    // The read position belongs to the open directory, so without the rewind a second list() would
    // start at the end and find nothing. For the same reason two listings on one handle must not
    // overlap.
    if (::lseek(fd, 0, SEEK_SET) < 0) return sysFail("readdirent", path_, errno);
    std::vector<DirEntry> entries;
    auto buf = std::make_unique_for_overwrite<char[]>(ListBufferSize);
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf.get(), ListBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysFail("readdirent", path_, errno);
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            struct dirent64 ent;
            // Records have varying lengths, and the last may be shorter than the whole struct;
            // copying just the fixed part avoids reading past the data and also settles alignment.
            // The name follows it, ended by a NUL.
            std::memcpy(&ent, buf.get() + at, offsetof(struct dirent64, d_name));
            const std::string_view name(buf.get() + at + offsetof(struct dirent64, d_name));
            at += ent.d_reclen;
            if (name == "." || name == "..") continue;
            // Entries keep the order the file system returns, which is not sorted.
            entries.push_back({std::string(name), kindOf(ent.d_type)});
        }
    }
    return entries;
}

// followLink chooses between the link itself and what it points to, and the failure text says
// "lstat" or "stat" to match.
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
    int fd = ::openat(fdOf(handle_), n.c_str(), ChildReadFlags | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return sysFail("open", childPath, errno);
    return File(fd, childPath);
}

// Children are opened relative to the descriptor: the same as openDir.
Result<Directory> Directory::openDirForExtraction(std::string_view name, const std::string& childPath,
                                                  const FileInfo& looked) const {
    return openDir(name, childPath, looked);
}

Result<bool> Directory::createDir(std::string_view name, const std::string& childPath) const {
    return createDir(name, childPath, 0700);
}

// False means that the name is taken, by an object of whatever kind, not that a directory is
// there. The process's mask can still take bits away from perm.
Result<bool> Directory::createDir(std::string_view name, const std::string& childPath, std::uint32_t perm) const {
    const std::string n(name);
    if (::mkdirat(fdOf(handle_), n.c_str(), static_cast<mode_t>(perm & 0777)) == 0) return true;
    if (errno == EEXIST) return false;
    return sysFail("mkdir", childPath, errno);
}

Result<std::optional<FileInfo>> Directory::statChildNoFollowIfAny(std::string_view name, const std::string& childPath) const {
    const std::string n(name);
    struct stat st;
    if (::fstatat(fdOf(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<FileInfo>();
        return sysFail("lstat", childPath, errno);
    }
    return std::optional<FileInfo>(toInfo(st));
}

Result<File> Directory::createFile(std::string_view name, const std::string& childPath) const {
    const std::string n(name);
    // O_EXCL makes an existing name an error, a symbolic link included, so this never writes into
    // an older file. Mode 0600 lets only the owner in until setPermissions widens it.
    int fd = ::openat(fdOf(handle_), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return sysFail("open", childPath, errno);
    return File(fd, childPath);
}

namespace {

// The process's file mode mask, read where that leaves it as it is (Linux
// 4.7 and later), else set and set back: the first call comes before any
// thread that makes files starts. The programs never change it.
mode_t processMask() {
    static const mode_t mask = [] {
        if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
            std::optional<mode_t> found;
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                unsigned bits = 0;
                if (std::sscanf(line, "Umask: %o", &bits) == 1) {
                    found = static_cast<mode_t>(bits & 0777);
                    break;
                }
            }
            std::fclose(f);
            if (found) return *found;
        }
        const mode_t was = ::umask(077);
        ::umask(was);
        return static_cast<mode_t>(was & 0777);
    }();
    return mask;
}

}  // namespace

Result<File> Directory::createFile(std::string_view name, const std::string& childPath, std::uint32_t perm,
                                   bool& exact) const {
    const std::string n(name);
    const auto mode = static_cast<mode_t>(perm & 0777);
    int fd = ::openat(fdOf(handle_), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return sysFail("open", childPath, errno);
    exact = (mode & processMask()) == 0;
    return File(fd, childPath);
}

// dir must match the object: AT_REMOVEDIR takes only an empty directory, and without it a
// directory is refused.
Result<> Directory::removeChild(std::string_view name, const std::string& childPath, bool dir) const {
    const std::string n(name);
    if (::unlinkat(fdOf(handle_), n.c_str(), dir ? AT_REMOVEDIR : 0) != 0) return sysFail("remove", childPath, errno);
    return {};
}

// Both names lie in this directory, and an existing file under the new name is replaced.
Result<> Directory::renameChild(std::string_view from, std::string_view to, const std::string& toPath) const {
    const std::string f(from), t(to);
    if (::renameat(fdOf(handle_), f.c_str(), fdOf(handle_), t.c_str()) != 0) return sysFail("rename", toPath, errno);
    return {};
}

// False means only that this kind of move is not supported here and nothing was moved, so the
// caller may choose another way. A name already taken under NoReplace is a failure instead.
Result<bool> Directory::moveChild(std::string_view from, const Directory& to, std::string_view toName,
                                  const std::string& toPath, Move how) const {
    const std::string f(from), t(toName);
    // The remaining case passes no flags and behaves like plain rename, replacing what is there.
    const unsigned flags = how == Move::NoReplace ? RENAME_NOREPLACE : how == Move::Exchange ? RENAME_EXCHANGE : 0;
    if (::renameat2(fdOf(handle_), f.c_str(), fdOf(to.handle_), t.c_str(), flags) == 0) return true;
    // EINVAL for a flag this file system does not take, ENOSYS on kernels without renameat2.
    if (flags != 0 && (errno == EINVAL || errno == ENOSYS)) return false;
    return sysFail("rename", toPath, errno);
}

Result<bool> Directory::linkChild(std::string_view from, const Directory& to, std::string_view toName,
                                  const std::string& toPath) const {
    const std::string f(from), t(toName);
    if (::linkat(fdOf(handle_), f.c_str(), fdOf(to.handle_), t.c_str(), 0) == 0) return true;
    // EPERM: a file system without links, or one the kernel keeps others'
    // files from being linked on (protected_hardlinks).
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP || errno == EOPNOTSUPP) return false;
    return sysFail("link", toPath, errno);
}

Result<File> Directory::openFileForAttributes(std::string_view name, const std::string& childPath) const {
    // Read only: the owner changes mode and times through any descriptor,
    // and a file without write permission opens this way too.
    return openFile(name, childPath, false);
}

Result<bool> Directory::tryLock(std::string_view /*name*/) {
    for (;;) {
        if (::flock(fdOf(handle_), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return sysFail("lock", path_, errno);
    }
}

Result<std::uint64_t> Directory::mountId() const {
    struct statx stx {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself.
    if (::statx(fdOf(handle_), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) {
        return sysFail("stat", path_, errno);
    }
    // Without mount ids (kernels before 5.8), the device tells file systems apart.
    if (stx.stx_mask & STATX_MNT_ID) return stx.stx_mnt_id;
    // Packs both halves into one number without overlap: major 8 and minor 1 give 8 * 2^32 + 1 =
    // 34359738369.
    return std::uint64_t{stx.stx_dev_major} << 32 | stx.stx_dev_minor;
}

namespace {

// A mount table field with its octal escapes (space, tab, newline, backslash) undone.
std::string unescapeMountField(std::string_view field) {
    const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    std::string s;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            s += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        s += field[i];
    }
    return s;
}

}  // namespace

Result<std::vector<std::string>> Directory::mountsInside() const {
    std::vector<std::string> found;
    // The directory's path as the mount table spells paths: from this process's root.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fdOf(handle_));
    std::string at(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, at.data(), at.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= at.size() || at[0] != '/') return found;
    at.resize(static_cast<std::size_t>(n));
    if (at != "/") at += '/';
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table) return found;
    char* line = nullptr;
    std::size_t room = 0;
    while (::getline(&line, &room, table) > 0) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...": the fifth field.
        std::string_view rest(line);
        for (int skip = 0; skip < 4 && !rest.empty(); ++skip) {
            const std::size_t space = rest.find(' ');
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        const std::string point = unescapeMountField(rest.substr(0, rest.find_first_of(" \n")));
        if (point.size() > at.size() && point.starts_with(at)) found.push_back(point.substr(at.size()));
    }
    std::free(line);
    std::fclose(table);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

Result<bool> Directory::createMark(std::string_view name, const std::string& childPath) const {
    const std::string n(name);
    // The sticky bit is given at creation, so no kill leaves a mark without it.
    const int fd = ::openat(fdOf(handle_), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                            S_ISVTX | 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return sysFail("open", childPath, errno);
    }
    ::close(fd);
    return true;
}

Result<bool> Directory::isMark(std::string_view name, const std::string& childPath) const {
    auto info = statChildNoFollowIfAny(name, childPath);
    if (!info) return passUp(info);
    return *info && (*info)->kind == Kind::Regular && ((*info)->perm & S_ISVTX);
}

Result<File> Directory::openMarkForWriting(std::string_view name, const std::string& childPath) const {
    const std::string n(name);
    const int fd = ::openat(fdOf(handle_), n.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return sysFail("open", childPath, errno);
    File file(fd, childPath);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sysFail("stat", childPath, errno);
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_ISVTX)) return fail("open " + childPath + ": it is no run's mark");
    return file;
}

// Flushes everything on the file system that holds this directory, not just its own entries, so
// one call can stand for many single syncs.
Result<> Directory::syncFileSystem() const {
    if (::syncfs(fdOf(handle_)) != 0) return sysFail("sync", path_, errno);
    return {};
}

namespace {

// The mask means that setuid, setgid and sticky bits are cleared, not kept. Unlike a mode given at
// creation, this one is not reduced by the process's mask.
Result<> setPermissionsOf(int fd, const std::string& path, std::uint32_t perm) {
    if (::fchmod(fd, static_cast<mode_t>(perm & 0777)) != 0) return sysFail("chmod", path, errno);
    return {};
}

Result<> setWriteTimeOf(int fd, const std::string& path, std::int64_t unixSeconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the modification time is set, to a whole second.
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

// The existing object behind a false result may be something other than a directory.
Result<bool> createDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return false;
    return sysFail("mkdir", path, errno);
}

Result<> removeDirectory(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) return sysFail("remove", path, errno);
    return {};
}

Result<std::optional<FileInfo>> statNoFollowIfAny(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileInfo>();
        return sysFail("lstat", path, errno);
    }
    return std::optional<FileInfo>(toInfo(st));
}

// The soft limit on descriptors. No limit and a failed query both give the largest value, so a
// caller can take a minimum without a special case.
std::size_t openLimit() {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(files.rlim_cur);
}

bool syncsWholeFileSystem() { return true; }

std::uint32_t creationMask() { return processMask(); }

namespace {

std::string directoryOf(const std::string& path) { return splitPath(posixPaths, path).first; }

constexpr int MaxNameAttempts = 16;

// The named temporary of this run, if any, for a terminating signal to remove.
// Plain memory written before the name exists on disk: the handler may only
// read it and call unlink. Named temporaries are made on the main thread,
// where the handler runs too (every other thread blocks the signals), so a
// handler interrupts a change of the name rather than meeting one midway:
// the flag, cleared before the name changes and set after, says whether it is
// whole. An atomic, lock-free flag orders the name's bytes before it.
char pendingTemp[4096];
std::atomic<bool> pendingTempSet{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void rememberTemp(const std::string& path) {
    pendingTempSet.store(false);
    // Nor may the compiler move the copy above the clearing, for a handler on this thread.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (path.size() >= sizeof pendingTemp) return;
    std::memcpy(pendingTemp, path.c_str(), path.size() + 1);
    pendingTempSet.store(true, std::memory_order_release);
}

void forgetTemp() { pendingTempSet.store(false); }

// Errors of an O_TMPFILE open that say only that this file system or kernel
// has no unnamed files, so that a named one may still be made.
bool noUnnamedFiles(int err) {
    // Other errors, such as EACCES or ENOSPC, would most likely stop a named file too, so createIn
    // returns them at once.
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == EEXIST || err == ENOENT;
}

// A negative fd means that the open failed, with err saying why.
struct Made {
    int fd = -1;
    int err = 0;
    std::string name;  // empty for an unnamed file
};

// A new file in dir, unnamed where the system allows, else named beside `beside`.
// remember: a terminating signal removes the name (one name at a time).
Result<Made> createIn(const std::string& dir, const std::string& beside, mode_t mode, Temporary::Namer names,
                      bool remember = true) {
    Made m;
    // Naming an unnamed file later goes through /proc: use one only where /proc is there.
    if (::access("/proc/self/fd", X_OK) == 0) {
        m.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        m.err = errno;
        if (m.fd >= 0 || !noUnnamedFiles(m.err)) return m;
    }
    for (int attempt = 0;; ++attempt) {
        auto name = names(beside);
        if (!name) return passUp(name);
        if (remember) rememberTemp(*name);
        m.fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        m.err = errno;
        if (m.fd >= 0) {
            m.name = *name;
            return m;
        }
        if (remember) forgetTemp();
        if (m.err != EEXIST || attempt >= MaxNameAttempts) return m;
    }
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string temporaryDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp.
    return tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

}  // namespace

void removeTemporaryOnSignal() {
    if (pendingTempSet.load(std::memory_order_acquire)) ::unlink(pendingTemp);
}

std::uint32_t currentUser() { return static_cast<std::uint32_t>(::geteuid()); }

// Each component must exist. The buffer that realpath allocates is copied and then released with
// free.
Result<std::string> resolveLinks(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return sysFail("stat", path, errno);
    std::string resolved = real;
    std::free(real);
    return resolved;
}

// The path stays as given, so if it is a symbolic link, the rename replaces the link and not the
// file behind it.
std::string replacementTarget(const std::string& path) { return path; }

// Open files never keep a rename from replacing them here.
Replaceable renameCanReplace(const std::string& path) {
    struct statx target {};
    // Where the system cannot tell, the rename itself will.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &target) != 0) return Replaceable::Yes;
    // A file mounted over the name, as a container's volume is.
    if (target.stx_attributes_mask & target.stx_attributes & STATX_ATTR_MOUNT_ROOT) return Replaceable::No;
    struct stat dir;
    if (::stat(directoryOf(path).c_str(), &dir) != 0) return Replaceable::Yes;
    if (makedev(target.stx_dev_major, target.stx_dev_minor) != dir.st_dev) return Replaceable::No;
    // In a sticky directory only the file's owner, the directory's or root may replace the file.
    const uid_t me = ::geteuid();
    const bool others = (dir.st_mode & S_ISVTX) && me != 0 && target.stx_uid != me && dir.st_uid != me;
    return others ? Replaceable::No : Replaceable::Yes;
}

bool canReopenParentByDotDot() { return true; }

// A rename is sure to survive a crash only once the directory that holds the name is synced, so
// this belongs after renameOver.
Result<> syncDirectoryOf(const std::string& path) {
    const std::string dir = directoryOf(path);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return {};  // a directory that cannot be read cannot be synced by this process
    const int synced = ::fsync(dirFd);
    // Kept across the close, which may change errno; a sync error takes precedence over a close
    // error.
    const int err = errno;
    if (::close(dirFd) != 0 && synced == 0 && errno != EINTR) return sysFail("close", dir, errno);
    if (synced != 0) return sysFail("sync", dir, err);
    return {};
}

// Waits for as long as another holder keeps the lock, unlike Directory::tryLock.
Result<> File::lock() {
    while (::flock(fdOf(handle_), LOCK_EX) != 0) {
        if (errno != EINTR) return sysFail("lock", path_, errno);
    }
    return {};
}

Result<bool> File::reserve(std::uint64_t length) {
    // fallocate rejects a length of zero with EINVAL, though there is nothing to do.
    if (length == 0) return true;
    // Blocks for the whole range, holes in the old content included; the size stays.
    while (::fallocate(fdOf(handle_), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
        if (errno == EINTR) continue;
        // False says that space cannot be reserved here, and the caller may go on without; a full
        // disk is a failure instead.
        if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
        return sysFail("reserve", path_, errno);
    }
    return true;
}

Result<Temporary> Temporary::beside(const std::string& target, bool ownerOnly, Namer names) {
    auto made = createIn(directoryOf(target), target, ownerOnly ? 0600 : 0666, names);
    if (!made) return passUp(made);
    // Named after the file it stands for, as creating that file would fail.
    if (made->fd < 0) return sysFail("open", target, made->err);
    // The claim removeAbandonedTemporary() respects, for as long as the file
    // is open: a kill between naming and renaming it leaves a name a later
    // run can tell from a live run's. Where the file system has no locks, a
    // name left that way stays.
    while (::flock(made->fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    Temporary t;
    t.file_ = File(made->fd, made->name.empty() ? "temporary file beside " + target : made->name);
    t.name_ = made->name;
    t.names_ = names;
    return t;
}

Result<bool> removeAbandonedTemporary(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return false;
        return sysFail("open", path, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat held, named;
    if (::fstat(fd, &held) != 0) return sysFail("stat", path, errno);
    if (!S_ISREG(held.st_mode)) return false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return sysFail("lock", path, errno);
    }
    // Only the file that was judged goes, never what took its name since.
    if (::lstat(path.c_str(), &named) != 0 || !sameObject(held, named)) return false;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return sysFail("remove", path, errno);
    }
    return true;
}

Result<Temporary> Temporary::elsewhere(Namer names) {
    const std::string dir = temporaryDirectory();
    auto made = createIn(dir, dir + "/", 0600, names);
    if (!made) return passUp(made);
    const std::string shown = "temporary file in " + dir;
    if (made->fd < 0) return sysFail("open", shown, made->err);
    Temporary t;
    t.file_ = File(made->fd, made->name.empty() ? shown : made->name);
    t.name_ = made->name;
    t.names_ = names;
    return t;
}

Result<Temporary> Temporary::scratch(const std::string& dir, Namer names) {
    const std::string where = dir.empty() ? temporaryDirectory() : dir;
    auto made = createIn(where, where + "/", 0600, names, false);
    if (!made) return passUp(made);
    const std::string shown = "temporary file in " + where;
    if (made->fd < 0) return sysFail("open", shown, made->err);
    Temporary t;
    t.file_ = File(made->fd, shown);
    t.names_ = names;
    if (!made->name.empty() && ::unlink(made->name.c_str()) != 0) {
        const int err = errno;
        t.file_ = File();
        return sysFail("remove", made->name, err);
    }
    return t;
}

// False means that the owner or group could not be set; the permissions are then left alone, and
// the caller decides whether to go on.
Result<bool> Temporary::keepOwnership(const FileInfo& existing) {
    const int fd = fdOf(file_.handle_);
    struct stat st;
    if (::fstat(fd, &st) != 0) return sysFail("stat", file_.path(), errno);
    // Skipped when both already match, which spares the common case a call that may be refused.
    if ((st.st_uid != existing.owner || st.st_gid != existing.group) &&
        ::fchown(fd, existing.owner, existing.group) != 0) {
        return false;
    }
    // After fchown, which drops setuid and setgid bits.
    if (::fchmod(fd, existing.perm & 07777) != 0) return sysFail("chmod", file_.path(), errno);
    return true;
}

// Nothing needs preparing on this backend before the rename.
Result<> Temporary::readyToName(const std::string& /*target*/) { return {}; }

Result<> Temporary::renameOver(const std::string& target, bool& inUse) {
    inUse = false;
    const int fd = fdOf(file_.handle_);
    if (name_.empty()) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        for (int attempt = 0; name_.empty(); ++attempt) {
            auto name = names_(target);
            if (!name) return passUp(name);
            rememberTemp(*name);
            if (::linkat(AT_FDCWD, proc, AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name_ = *name;
            } else {
                const int err = errno;
                forgetTemp();
                if (err != EEXIST || attempt >= MaxNameAttempts) return sysFail("link", *name, err);
            }
        }
    } else {
        // Only this file may be moved over the target, never what took its name.
        struct stat mine, named;
        if (::fstat(fd, &mine) != 0) return sysFail("stat", file_.path(), errno);
        if (::lstat(name_.c_str(), &named) != 0 || !sameObject(mine, named)) {
            return fail("rename " + name_ + " " + target + ": the temporary file was removed or replaced during the run");
        }
    }
    if (::rename(name_.c_str(), target.c_str()) != 0) {
        return fail("rename " + name_ + " " + target + ": " + reason(errno));
    }
    name_.clear();
    forgetTemp();
    return {};
}

// Can be called repeatedly, also on an empty or moved-from object.
void Temporary::discard() {
    if (!name_.empty()) {
        struct stat mine, named;
        // With the file open, the name is removed only if it still leads to that same file; with
        // no descriptor there is nothing to compare, and the name alone decides.
        if (file_.handle_ < 0 || (::fstat(fdOf(file_.handle_), &mine) == 0 && ::lstat(name_.c_str(), &named) == 0 &&
                                  sameObject(mine, named))) {
            ::unlink(name_.c_str());
        }
        name_.clear();
        // Done only when this object had a name, so that discarding an unnamed one does not clear
        // the slot of another.
        forgetTemp();
    }
    // Closing comes last, since the comparison above needs the descriptor; for an unnamed file
    // this is what frees it.
    file_ = File();
}

}  // namespace fs
}  // namespace mappack
