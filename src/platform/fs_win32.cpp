// Windows file-system backend: the wide Win32 API, UTF-8 everywhere above it.
// Status, files, the free functions and temporaries here; paths, the native
// opens relative to a directory, and directories in fs_win32_*.cpp.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_win32.h"

namespace mappack::fs {

std::unexpected<Failure> sysFail(const char* op, const std::string& path, DWORD err, const std::source_location& where) {
    return fail(std::string(op) + " " + path + ": " + systemMessage(err), where);
}

namespace {

std::int64_t unixSeconds(const FILETIME& ft) {
    // 100-ns ticks since 1601; rounded down so that times before 1970 stay in their second.
    constexpr std::int64_t TicksPerSecond = 10'000'000;
    constexpr std::int64_t EpochOffset = 11'644'473'600LL * TicksPerSecond;
    const auto ticks = static_cast<std::int64_t>(static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    std::int64_t t = ticks - EpochOffset;
    return t >= 0 ? t / TicksPerSecond : -((-t + TicksPerSecond - 1) / TicksPerSecond);
}

// Reparse points that stand for another name are links of some kind; others
// (cloud placeholders, deduplicated files) are ordinary files and directories.
Kind reparseKind(DWORD tag, DWORD attrs) {
    if (tag == IO_REPARSE_TAG_SYMLINK) return Kind::Symlink;
    if (IsReparseTagNameSurrogate(tag)) return Kind::Irregular;
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::Regular;
}

constexpr auto FileInternalIndex = static_cast<FILE_INFORMATION_CLASS>(6);  // FileInternalInformation

}  // namespace

Result<FileInfo> infoOf(HANDLE h, const char* op, const std::string& path, const std::function<DWORD()>& byName,
                        File::Id wanted, const std::source_location& where) {
    FileInfo fi;
    fi.perm = 0666;
    ::SetLastError(ERROR_SUCCESS);
    const DWORD type = ::GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) {
        return sysFail(op, path, ::GetLastError(), where);
    }
    if (type == FILE_TYPE_PIPE) {
        fi.kind = Kind::NamedPipe;
        return fi;
    }
    if (type == FILE_TYPE_CHAR) {
        fi.kind = Kind::CharDevice;
        return fi;
    }
    // Asked by the kind of information, not all at once: the whole set takes
    // the volume's serial number too, which some hosts fetch from a service
    // for every file, and the id below carries it already.
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
        return sysFail(op, path, ::GetLastError(), where);
    }
    const DWORD attrs = basic.FileAttributes;
    fi.kind = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::Regular;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
            return sysFail(op, path, ::GetLastError(), where);
        }
        fi.kind = reparseKind(tag.ReparseTag, attrs);
    } else if (byName && fi.kind == Kind::Directory) {
        const DWORD nameAttrs = byName();
        if (nameAttrs != INVALID_FILE_ATTRIBUTES && (nameAttrs & FILE_ATTRIBUTE_REPARSE_POINT)) fi.kind = Kind::Symlink;
    }
    fi.perm = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (fi.kind == Kind::Directory) fi.perm |= 0111;
    fi.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    FILETIME written;
    written.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart);
    written.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart) >> 32);
    fi.mtime = unixSeconds(written);
    // The file system's own 64-bit number: unique on some volumes only, but
    // learnt without the volume's serial, which Wine asks its mount manager
    // for on every call that carries it.
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER internal{};
    if (::NtQueryInformationFile(h, &io, &internal, sizeof internal, FileInternalIndex) >= 0) {
        fi.idHint = static_cast<std::uint64_t>(internal.QuadPart);
    }
    if (wanted == File::Id::HintOnly) return fi;
    // 128-bit file ids where the volume has them (ReFS ids do not fit in 64 bits).
    FILE_ID_INFO idInfo{};
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &idInfo, sizeof idInfo)) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, idInfo.FileId.Identifier, 8);
        std::memcpy(&high, idInfo.FileId.Identifier + 8, 8);
        fi.id = {idInfo.VolumeSerialNumber, low, high};
    } else {
        BY_HANDLE_FILE_INFORMATION bi;
        if (!::GetFileInformationByHandle(h, &bi)) return sysFail(op, path, ::GetLastError(), where);
        fi.id = {bi.dwVolumeSerialNumber, static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32 | bi.nFileIndexLow, 0};
    }
    return fi;
}

namespace {

Result<FileInfo> statWide(const std::wstring& w, const std::string& path, bool followLinks, const char* op) {
    // No access rights asked for: status needs none, and none can be refused.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle h(::CreateFileW(w.c_str(), 0, ShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) return sysFail(op, path, ::GetLastError());
    return infoOf(h.get(), op, path, followLinks ? std::function<DWORD()>() : [&w] { return ::GetFileAttributesW(w.c_str()); });
}

// ReadFile and WriteFile count in DWORDs.
constexpr std::size_t MaxIo = 1u << 30;

}  // namespace

Result<FileInfo> statNoFollow(const std::string& path) { return statWide(typedPath(path), path, false, "lstat"); }

Result<FileInfo> stat(const std::string& path) { return statWide(typedPath(path), path, true, "stat"); }

Result<File> File::create(const std::string& path) {
    const std::wstring w = typedPath(path);
    // OPEN_ALWAYS and truncating, not CREATE_ALWAYS: that refuses existing hidden files.
    Handle h(::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, ShareReadWrite, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        const DWORD err = ::GetLastError();
        const DWORD attrs = ::GetFileAttributesW(w.c_str());
        if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            return fail("open " + path + ": is a directory");
        }
        return sysFail("open", path, err);
    }
    // Pipes and devices have no length; the caller judges what it got.
    if (::GetFileType(h.get()) == FILE_TYPE_DISK && !::SetEndOfFile(h.get())) {
        return sysFail("truncate", path, ::GetLastError());
    }
    return File(fromHandle(h.release()), path);
}

Result<File> File::openRead(const std::string& path) {
    // Backup semantics let a link to a directory open, so that its first read
    // fails as it does elsewhere. A named pipe connects at once or fails, and
    // the server on its other end may not act in this program's name.
    Handle h(::CreateFileW(typedPath(path).c_str(), GENERIC_READ, ShareReadWrite, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT |
                               SECURITY_IDENTIFICATION,
                           nullptr));
    if (!h.valid()) return sysFail("open", path, ::GetLastError());
    return File(fromHandle(h.release()), path);
}

Result<File> File::openReadWaiting(const std::string& path) { return openRead(path); }
Result<File> File::openReadKeepingWritersOut(const std::string& path) {
    // Read at random for as long as the caller keeps it; no sequential-scan hint.
    Handle h(::CreateFileW(typedPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    if (!h.valid()) return sysFail("open", path, ::GetLastError());
    return File(fromHandle(h.release()), path);
}

Result<std::optional<File>> File::openExisting(const std::string& path) {
    const std::wstring w = typedPath(path);
    Handle h(::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, ShareReadWrite, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return std::optional<File>();
        const DWORD attrs = ::GetFileAttributesW(w.c_str());
        if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            return fail("open " + path + ": is a directory");
        }
        return sysFail("open", path, err);
    }
    return std::optional<File>(File(fromHandle(h.release()), path));
}

Result<File> File::openWrite(const std::string& path) {
    Handle h(::CreateFileW(typedPath(path).c_str(), GENERIC_WRITE, ShareReadWrite, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!h.valid()) return sysFail("open", path, ::GetLastError());
    return File(fromHandle(h.release()), path);
}

Result<File> File::standardOutput() {
    HANDLE own = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, ::GetStdHandle(STD_OUTPUT_HANDLE), self, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return sysFail("open", "standard output", ::GetLastError());
    }
    return File(fromHandle(own), "standard output");
}

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = NoHandle; }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        if (handle_ != NoHandle) ::CloseHandle(toHandle(handle_));
        handle_ = o.handle_;
        path_ = std::move(o.path_);
        o.handle_ = NoHandle;
    }
    return *this;
}

File::~File() {
    if (handle_ != NoHandle) ::CloseHandle(toHandle(handle_));
}

Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
    DWORD got = 0;
    if (!::ReadFile(toHandle(handle_), buf.data(), static_cast<DWORD>(std::min(buf.size(), MaxIo)), &got, nullptr)) {
        const DWORD err = ::GetLastError();
        // A pipe whose writer has gone is at its end.
        if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
        return sysFail("read", path_, err);
    }
    return std::size_t{got};
}

Result<> File::write(ByteView data) {
    while (!data.empty()) {
        DWORD put = 0;
        if (!::WriteFile(toHandle(handle_), data.data(), static_cast<DWORD>(std::min(data.size(), MaxIo)), &put,
                         nullptr)) {
            return sysFail("write", path_, ::GetLastError());
        }
        if (put == 0) return sysFail("write", path_, ERROR_WRITE_FAULT);
        data = data.subspan(put);
    }
    return {};
}

namespace {

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

Result<std::size_t> File::readAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
    DWORD got = 0;
    OVERLAPPED o = at(offset);
    if (!::ReadFile(toHandle(handle_), buf.data(), static_cast<DWORD>(std::min(buf.size(), MaxIo)), &got, &o)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) return std::size_t{0};
        return sysFail("read", path_, err);
    }
    return std::size_t{got};
}

Result<> File::writeAt(ByteView data, std::uint64_t offset) {
    while (!data.empty()) {
        DWORD put = 0;
        OVERLAPPED o = at(offset);
        if (!::WriteFile(toHandle(handle_), data.data(), static_cast<DWORD>(std::min(data.size(), MaxIo)), &put, &o)) {
            return sysFail("write", path_, ::GetLastError());
        }
        if (put == 0) return sysFail("write", path_, ERROR_WRITE_FAULT);
        data = data.subspan(put);
        offset += put;
    }
    return {};
}

Result<> File::truncate(std::uint64_t size) {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(toHandle(handle_), FileEndOfFileInfo, &eof, sizeof eof)) {
        return sysFail("truncate", path_, ::GetLastError());
    }
    return {};
}

bool File::setDirect(bool /*on*/) { return false; }  // unbuffered handles are opened as such, not switched

Result<> File::setBlocking() { return {}; }  // handles here read synchronously already

Result<> File::syncData() const { return sync(); }

Result<> File::sync() const {
    if (!::FlushFileBuffers(toHandle(handle_))) return sysFail("sync", path_, ::GetLastError());
    return {};
}

Result<> setBasicInfo(HANDLE h, const std::string& path, const char* op, std::optional<std::uint32_t> perm,
                      std::optional<std::int64_t> unixSeconds) {
    FILE_BASIC_INFO basic{};
    if (perm) {
        FILE_BASIC_INFO now{};
        if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &now, sizeof now)) {
            return sysFail(op, path, ::GetLastError());
        }
        DWORD attrs = now.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (!(*perm & 0200)) attrs |= FILE_ATTRIBUTE_READONLY;
        basic.FileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
    }
    if (unixSeconds) {
        constexpr std::int64_t TicksPerSecond = 10'000'000;
        // Windows has no time before 1601, and zero there would keep the old
        // one: such a time becomes the first the file system holds.
        const std::int64_t since1601 = *unixSeconds + 11'644'473'600LL;
        basic.LastWriteTime.QuadPart = since1601 > 0 ? since1601 * TicksPerSecond : 1;
    }
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
        return sysFail(op, path, ::GetLastError());
    }
    return {};
}


Result<> File::setPermissions(std::uint32_t perm) {
    return setBasicInfo(toHandle(handle_), path_, "chmod", perm, std::nullopt);
}

Result<> File::setWriteTime(std::int64_t unixSeconds) {
    return setBasicInfo(toHandle(handle_), path_, "chtimes", std::nullopt, unixSeconds);
}

Result<bool> createDirectory(const std::string& path) {
    if (::CreateDirectoryW(typedPath(path).c_str(), nullptr)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return sysFail("mkdir", path, err);
}

Result<> removeDirectory(const std::string& path) {
    if (!::RemoveDirectoryW(typedPath(path).c_str())) return sysFail("remove", path, ::GetLastError());
    return {};
}

Result<std::optional<FileInfo>> statNoFollowIfAny(const std::string& path) {
    const std::wstring w = typedPath(path);
    Handle h(::CreateFileW(w.c_str(), 0, ShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<FileInfo>();
        return sysFail("lstat", path, err);
    }
    auto info = infoOf(h.get(), "lstat", path, [&w] { return ::GetFileAttributesW(w.c_str()); });
    if (!info) return passUp(info);
    return std::optional<FileInfo>(*info);
}

std::size_t openLimit() { return std::numeric_limits<std::size_t>::max(); }

bool syncsWholeFileSystem() { return false; }

std::uint32_t creationMask() { return 0; }

Result<FileInfo> File::info(Id wanted) const { return infoOf(toHandle(handle_), "stat", path_, {}, wanted); }

Result<> File::close() {
    if (handle_ == NoHandle) return {};
    HANDLE h = toHandle(std::exchange(handle_, NoHandle));
    if (!::CloseHandle(h)) return sysFail("close", path_, ::GetLastError());
    return {};
}

namespace {

bool setDeleteOnClose(HANDLE h, bool on) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = on ? TRUE : FALSE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Another program holding the target open (a scanner, an indexer, a viewer)
// makes the move fail, perhaps only for a moment.
bool heldOpen(DWORD err, const std::wstring& target) {
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) return false;
    const DWORD attrs = ::GetFileAttributesW(target.c_str());
    return attrs == INVALID_FILE_ATTRIBUTES || !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

}  // namespace

void removeTemporaryOnSignal() {}  // the temporary is deleted when its handle closes, however the process ends

std::uint32_t currentUser() { return 0; }

Replaceable renameCanReplace(const std::string& path) {
    // The move needs the target to itself: it can work once nothing else holds it open.
    const std::wstring w = systemPath(path);
    Handle h(::CreateFileW(w.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) return Replaceable::Yes;
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Replaceable::Yes;
    return heldOpen(err, w) ? Replaceable::InUse : Replaceable::No;
}

bool canReopenParentByDotDot() { return false; }

Result<> syncDirectoryOf(const std::string& /*path*/) { return {}; }  // the move was written through

// A byte no program reads or writes: runs take turns on it, readers are not kept out.
constexpr std::uint64_t LockOffset = 0x7FFFFFFFFFFFFFF0;

Result<> File::lock() {
    OVERLAPPED o = at(LockOffset);
    if (!::LockFileEx(toHandle(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o)) {
        return sysFail("lock", path_, ::GetLastError());
    }
    return {};
}

Result<bool> File::reserve(std::uint64_t length) {
    FILE_STANDARD_INFO now{};
    if (!::GetFileInformationByHandleEx(toHandle(handle_), FileStandardInfo, &now, sizeof now)) {
        return sysFail("reserve", path_, ::GetLastError());
    }
    // An allocation below the end would cut the file short.
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = std::max(static_cast<LONGLONG>(length), now.EndOfFile.QuadPart);
    if (!::SetFileInformationByHandle(toHandle(handle_), FileAllocationInfo, &room, sizeof room)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
            err == ERROR_CALL_NOT_IMPLEMENTED) {
            return false;
        }
        return sysFail("reserve", path_, err);
    }
    return true;
}

namespace {

// A hidden file beside `beside`, deleted when its last handle closes, even if
// the process is killed.
Result<std::pair<HANDLE, std::string>> createHidden(const std::string& beside, const std::string& shown,
                                                   Temporary::Namer names) {
    for (unsigned attempt = 0;; ++attempt) {
        auto next = names(beside);
        if (!next) return passUp(next);
        // Shared for deletion so that the name can move while the file is still open elsewhere.
        HANDLE h = ::CreateFileW(systemPath(*next).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, ShareAll, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            setDeleteOnClose(h, true);
            return std::pair(h, *next);
        }
        const DWORD err = ::GetLastError();
        if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt >= 100) {
            return sysFail("open", shown, err);
        }
    }
}

}  // namespace

// The target's attributes are not copied here: the one permission Windows has,
// read-only, would keep the move from replacing it.
// A run's temporary is open in that run for as long as it lives: a file
// nobody else has open is one whose run has ended.
Result<bool> removeAbandonedTemporary(const std::string& path) {
    const std::wstring wide = systemPath(path);
    HANDLE h = ::CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_SHARING_VIOLATION ||
            err == ERROR_ACCESS_DENIED) {
            return false;
        }
        return sysFail("open", path, err);
    }
    FILE_BASIC_INFO basic{};
    bool removed = false;
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        !(basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        removed = setDeleteOnClose(h, true);
    }
    const DWORD err = removed ? 0 : ::GetLastError();
    ::CloseHandle(h);
    if (!removed && err != 0 && err != ERROR_ACCESS_DENIED) return sysFail("remove", path, err);
    return removed;
}

Result<Temporary> Temporary::beside(const std::string& target, bool /*ownerOnly*/, Namer names) {
    auto made = createHidden(target, target, names);
    if (!made) return passUp(made);
    Temporary t;
    t.file_ = File(fromHandle(made->first), made->second);
    t.name_ = made->second;
    t.names_ = names;
    t.pendingDeletion_ = true;
    return t;
}

namespace {

// With its final separator.
Result<std::string> temporaryDirectory() {
    DWORD need = ::GetTempPathW(0, nullptr);
    std::wstring dir(need, L'\0');
    DWORD n = need ? ::GetTempPathW(need, dir.data()) : 0;
    if (n == 0 || n >= need) return sysFail("open", "the temporary directory", ::GetLastError());
    dir.resize(n);
    return narrow(dir);
}

}  // namespace

Result<Temporary> Temporary::elsewhere(Namer names) { return scratch("", names); }

Result<Temporary> Temporary::scratch(const std::string& dir, Namer names) {
    std::string where = dir;
    if (where.empty()) {
        auto tmp = temporaryDirectory();
        if (!tmp) return passUp(tmp);
        where = std::move(*tmp);
    }
    const std::string beside = where.ends_with('\\') || where.ends_with('/') ? where : where + "\\";
    auto made = createHidden(beside, "temporary file in " + where, names);
    if (!made) return passUp(made);
    Temporary t;
    t.file_ = File(fromHandle(made->first), made->second);
    t.name_ = made->second;
    t.names_ = names;
    t.pendingDeletion_ = true;
    return t;
}

Result<bool> Temporary::keepOwnership(const FileInfo& /*existing*/) { return true; }

Result<> Temporary::readyToName(const std::string& target) {
    HANDLE h = toHandle(file_.handle_);
    // The package takes the target's attributes (hidden, system, ...) rather
    // than the temporary's; read-only would keep the move from replacing it.
    constexpr DWORD Kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD targetAttrs = ::GetFileAttributesW(systemPath(target).c_str());
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = targetAttrs != INVALID_FILE_ATTRIBUTES && (targetAttrs & Kept) ? (targetAttrs & Kept)
                                                                                          : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
        return sysFail("chmod", file_.path(), ::GetLastError());
    }
    if (!setDeleteOnClose(h, false)) return sysFail("open", file_.path(), ::GetLastError());
    pendingDeletion_ = false;
    return file_.close();
}

Result<> Temporary::renameOver(const std::string& target, bool& inUse) {
    const std::wstring to = systemPath(target);
    inUse = false;
    if (::MoveFileExW(systemPath(name_).c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        name_.clear();
        return {};
    }
    const DWORD err = ::GetLastError();
    inUse = heldOpen(err, to);
    return fail("rename " + name_ + " " + target + ": " + systemMessage(err));
}

void Temporary::discard() {
    file_ = File();
    // One still marked for deletion went with its handle.
    if (!name_.empty() && !pendingDeletion_) ::DeleteFileW(systemPath(name_).c_str());
    name_.clear();
}
}  // namespace mappack::fs
