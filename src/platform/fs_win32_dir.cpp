// Windows directories: children opened, made, moved and removed relative to
// the directory's handle.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_win32.h"

namespace mappack::fs {

namespace {

// What the listing says without another lookup. Reparse points (links,
// junctions, placeholders) are left for a lookup to judge.
std::optional<Kind> listedKind(DWORD attrs) {
    if (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return std::nullopt;
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::Regular;
}


// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION alike: a first field
// (flags, or whether to replace), the directory the name is relative to, the
// name's length in bytes and the name.
struct NameInformation {
    ULONG first;
    HANDLE root;
    ULONG length;
    WCHAR name[1];
};

// The information naming name in root, in storage of its own.
std::vector<std::uint64_t> nameInformation(HANDLE root, const std::wstring& name) {
    std::vector<std::uint64_t> buf((sizeof(NameInformation) + name.size() * sizeof(wchar_t) + 7) / 8 + 1);
    auto* info = reinterpret_cast<NameInformation*>(buf.data());
    info->root = root;
    info->length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(info->name, name.data(), info->length);
    return buf;
}

}  // namespace

Result<Directory> Directory::open(const std::string& path, const FileInfo& looked, bool throughLink) {
    const std::wstring w = typedPath(path);
    Handle h(::CreateFileW(w.c_str(), DirAccess, ShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (throughLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    if (!h.valid()) return sysFail("open", path, ::GetLastError());
    auto now = infoOf(h.get(), "open", path,
                      throughLink ? std::function<DWORD()>() : [&w] { return ::GetFileAttributesW(w.c_str()); });
    if (!now) return passUp(now);
    if (now->kind != Kind::Directory || now->id != looked.id) return changedFail(path, "walk");
    Directory d(fromHandle(h.release()), path);
    d.host_.reset(new HostState{w});
    return d;
}

Result<Directory> Directory::openDir(std::string_view name, const std::string& childPath,
                                     const FileInfo& looked) const {
    auto opened = openChildDir(toHandle(handle_), host_->sys, name, childPath, looked, "walk");
    if (!opened) return passUp(opened);
    Directory d(fromHandle(opened->first), childPath);
    d.host_.reset(new HostState{childOf(host_->sys, name)});
    return d;
}

// openDir, its failures naming extraction.
Result<Directory> Directory::openDirForExtraction(std::string_view name, const std::string& childPath,
                                                  const FileInfo& looked) const {
    auto opened = openChildDir(toHandle(handle_), host_->sys, name, childPath, looked, "extraction");
    if (!opened) return passUp(opened);
    Directory d(fromHandle(opened->first), childPath);
    d.host_.reset(new HostState{childOf(host_->sys, name)});
    return d;
}

// One open, judged by its handle. The listing showed no reparse point, and
// the handle shows one that came since; asking by the whole name as well
// would look up every folder above, once per level.
Result<Directory> Directory::openListedDir(std::string_view name, const std::string& childPath, FileInfo& info) const {
    auto opened = openChildFolder(toHandle(handle_), name, childPath, "walk", {});
    if (!opened) return passUp(opened);
    Directory d(fromHandle(opened->first), childPath);
    d.host_.reset(new HostState{childOf(host_->sys, name)});
    info = opened->second;
    return d;
}

// Not told: every file is opened and read to its end.
std::uint64_t Directory::fileSystemType() const { return 0; }

void Directory::dropPaths() {
    std::string().swap(path_);
    if (host_) std::wstring().swap(host_->sys);
}

void Directory::restorePaths(const Directory& ancestor, std::string path, std::string_view below) {
    path_ = std::move(path);
    host_->sys = childOf(ancestor.host_->sys, below);
}

Result<std::vector<DirEntry>> Directory::list() const {
    std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));  // the entries must be 8-byte aligned
    std::vector<DirEntry> entries;
    // From the start, whatever an earlier listing of this handle left.
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(toHandle(handle_), kind, buf.data(),
                                            static_cast<DWORD>(buf.size() * sizeof buf[0]))) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_NO_MORE_FILES) break;
            return sysFail("readdirent", path_, err);
        }
        const auto* base = reinterpret_cast<const unsigned char*>(buf.data());
        for (std::size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(base + at);
            std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") entries.push_back({narrow(name), listedKind(e->FileAttributes)});
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
    return entries;
}

Result<FileInfo> Directory::statChild(std::string_view name, const std::string& childPath, bool followLink) const {
    NTSTATUS status = 0;
    return statChildOf(toHandle(handle_), host_->sys, name, childPath, followLink, status);
}

Result<std::optional<FileInfo>> Directory::statChildNoFollowIfAny(std::string_view name, const std::string& childPath) const {
    NTSTATUS status = 0;
    auto info = statChildOf(toHandle(handle_), host_->sys, name, childPath, false, status);
    if (!info) {
        if (status == StatusObjectNameNotFound || status == StatusObjectPathNotFound) return std::optional<FileInfo>();
        return passUp(info);
    }
    return std::optional<FileInfo>(*info);
}

Result<File> Directory::openFile(std::string_view name, const std::string& childPath, bool followLink) const {
    // Without following, a link opens as itself and the caller sees its kind;
    // following, a link to a directory opens too, and its first read fails.
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        openChild(toHandle(handle_), name, FILE_GENERIC_READ, ShareReadWrite, FILE_OPEN,
                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY |
                      (followLink ? FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT),
                  h, followLink);
    if (status < 0) return sysFail("open", childPath, dosError(status));
    return File(fromHandle(h), childPath);
}

Directory::HostState::~HostState() {
    if (lock == NoHandle) return;
    ::ReleaseSemaphore(toHandle(lock), 1, nullptr);
    ::CloseHandle(toHandle(lock));
}

void Directory::DropHostState::operator()(HostState* state) const { delete state; }

Directory::Directory(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

Directory::Directory(Directory&& o) noexcept
    : handle_(std::exchange(o.handle_, NoHandle)), path_(std::move(o.path_)), host_(std::move(o.host_)) {}

// The handle is closed before the lock goes with the host's state.
Directory& Directory::operator=(Directory&& o) noexcept {
    if (this == &o) return *this;
    if (handle_ != NoHandle) ::CloseHandle(toHandle(handle_));
    handle_ = std::exchange(o.handle_, NoHandle);
    path_ = std::move(o.path_);
    host_ = std::move(o.host_);
    return *this;
}

Directory::~Directory() {
    if (handle_ != NoHandle) ::CloseHandle(toHandle(handle_));
}

Result<bool> Directory::createDir(std::string_view name, const std::string& childPath) const {
    return createDir(name, childPath, 0700);
}

// The permission bits have no counterpart here: a new directory takes its parent's rights.
Result<bool> Directory::createDir(std::string_view name, const std::string& childPath, std::uint32_t /*perm*/) const {
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status = openChild(toHandle(handle_), name, FILE_LIST_DIRECTORY | SYNCHRONIZE, ShareAll,
                                      FILE_CREATE, OpenOptions | FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h);
    if (status == StatusObjectNameCollision) return false;
    if (status < 0) return sysFail("mkdir", childPath, dosError(status));
    ::CloseHandle(h);
    return true;
}

Result<File> Directory::createFile(std::string_view name, const std::string& childPath) const {
    // FILE_CREATE takes nothing that exists, a link included.
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        openChild(toHandle(handle_), name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, ShareReadWrite, FILE_CREATE,
                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h);
    if (status < 0) return sysFail("open", childPath, dosError(status));
    return File(fromHandle(h), childPath);
}

Result<File> Directory::createFile(std::string_view name, const std::string& childPath, std::uint32_t /*perm*/,
                                   bool& exact) const {
    // Only the read-only attribute stands for permissions here, set afterwards.
    exact = false;
    return createFile(name, childPath);
}

Result<> Directory::removeChild(std::string_view name, const std::string& childPath, bool /*dir*/) const {
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        openChild(toHandle(handle_), name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                  ShareAll, FILE_OPEN, OpenOptions | FILE_OPEN_REPARSE_POINT, h);
    if (status < 0) return sysFail("remove", childPath, dosError(status));
    Handle held(h);
    // Read-only keeps a file from going; POSIX asks only the directory.
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO writable{};
        writable.FileAttributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!::SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable)) {
            return sysFail("remove", childPath, ::GetLastError());
        }
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
        return sysFail("remove", childPath, ::GetLastError());
    }
    return {};
}

Result<> Directory::renameChild(std::string_view from, std::string_view to, const std::string& toPath) const {
    auto moved = moveChild(from, *this, to, toPath, Move::Replace);
    if (!moved) return passUp(moved);
    return {};
}

Result<bool> Directory::moveChild(std::string_view from, const Directory& to, std::string_view toName,
                                  const std::string& toPath, Move how) const {
    // No call exchanges two names here.
    if (how == Move::Exchange) return false;
    HANDLE h = INVALID_HANDLE_VALUE;
    NTSTATUS status = openChild(toHandle(handle_), from, DELETE | SYNCHRONIZE, ShareAll, FILE_OPEN,
                                OpenOptions | FILE_OPEN_REPARSE_POINT, h);
    if (status < 0) return sysFail("rename", toPath, dosError(status));
    Handle held(h);
    // FILE_RENAME_INFORMATION, and its newer form with flags in the first field.
    std::vector<std::uint64_t> buf = nameInformation(toHandle(to.handle_), widen(toName));
    auto* info = reinterpret_cast<NameInformation*>(buf.data());
    const auto size = static_cast<ULONG>(buf.size() * sizeof buf[0]);
    IO_STATUS_BLOCK io{};
    status = StatusInvalidInfoClass;
    if (how == Move::Replace) {
        // A read-only file in the way is replaced as POSIX replaces it.
        info->first = RenameReplaceIfExists | RenameIgnoreReadOnly;
        status = ::NtSetInformationFile(h, &io, info, size, renameInformationEx());
    }
    if (status == StatusInvalidInfoClass || status == StatusInvalidParameter || status == StatusNotSupported ||
        status == StatusNotImplemented) {
        info->first = how == Move::Replace ? 1 : 0;
        status = ::NtSetInformationFile(h, &io, info, size, FileRenameInformation);
    }
    if (status < 0) return sysFail("rename", toPath, dosError(status));
    return true;
}

Result<bool> Directory::linkChild(std::string_view from, const Directory& to, std::string_view toName,
                                  const std::string& toPath) const {
    HANDLE h = INVALID_HANDLE_VALUE;
    NTSTATUS status = openChild(toHandle(handle_), from, FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, FILE_OPEN,
                                OpenOptions | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h);
    if (status < 0) return sysFail("link", toPath, dosError(status));
    Handle held(h);
    // FILE_LINK_INFORMATION, replacing nothing.
    std::vector<std::uint64_t> buf = nameInformation(toHandle(to.handle_), widen(toName));
    auto* info = reinterpret_cast<NameInformation*>(buf.data());
    info->first = 0;
    FILE_INFORMATION_CLASS linkClass{};
    const int value = 11;  // FileLinkInformation, which this SDK's enumeration stops short of
    static_assert(sizeof linkClass == sizeof value);
    std::memcpy(&linkClass, &value, sizeof linkClass);
    IO_STATUS_BLOCK io{};
    status = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size() * sizeof buf[0]), linkClass);
    constexpr NTSTATUS NotSameDevice = static_cast<NTSTATUS>(0xC00000D4);
    constexpr NTSTATUS TooManyLinks = static_cast<NTSTATUS>(0xC0000265);
    constexpr NTSTATUS InvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010);
    constexpr NTSTATUS AccessDenied = static_cast<NTSTATUS>(0xC0000022);
    if (status == StatusNotSupported || status == StatusNotImplemented || status == StatusInvalidInfoClass ||
        status == NotSameDevice || status == TooManyLinks || status == InvalidDeviceRequest ||
        status == AccessDenied) {
        return false;
    }
    if (status < 0) return sysFail("link", toPath, dosError(status));
    return true;
}

Result<File> Directory::openFileForAttributes(std::string_view name, const std::string& childPath) const {
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        openChild(toHandle(handle_), name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, ShareAll,
                  FILE_OPEN, OpenOptions | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h);
    if (status < 0) return sysFail("open", childPath, dosError(status));
    return File(fromHandle(h), childPath);
}

Result<bool> Directory::tryLock(std::string_view name) {
    // A semaphore named after the directory's identity: held by no thread,
    // gone with the last handle, so with the process that held it.
    auto info = infoOf(toHandle(handle_), "lock", path_, {});
    if (!info) return passUp(info);
    const std::wstring semaphore = L"Local\\" + widen(name) + L"-" + std::to_wstring(info->id.device) + L"-" +
                                   std::to_wstring(info->id.index) + L"-" + std::to_wstring(info->id.indexHigh);
    HANDLE sem = ::CreateSemaphoreW(nullptr, 1, 1, semaphore.c_str());
    if (!sem) return sysFail("lock", path_, ::GetLastError());
    const DWORD waited = ::WaitForSingleObject(sem, 0);
    if (waited != WAIT_OBJECT_0) {
        ::CloseHandle(sem);
        if (waited == WAIT_TIMEOUT) return false;
        return sysFail("lock", path_, ::GetLastError());
    }
    if (host_->lock != NoHandle) {
        ::ReleaseSemaphore(toHandle(host_->lock), 1, nullptr);
        ::CloseHandle(toHandle(host_->lock));
    }
    host_->lock = fromHandle(sem);
    return true;
}

Result<std::uint64_t> Directory::mountId() const {
    auto info = infoOf(toHandle(handle_), "stat", path_, {});
    if (!info) return passUp(info);
    return info->id.device;
}

// Volumes mounted on folders are reparse points, which no walk here enters:
// nothing to tell beforehand.
Result<std::vector<std::string>> Directory::mountsInside() const { return std::vector<std::string>{}; }

Result<bool> Directory::createMark(std::string_view name, const std::string& childPath) const {
    // The system attribute is given at creation, so no kill leaves a mark without it.
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        openChild(toHandle(handle_), name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, ShareReadWrite, FILE_CREATE,
                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h, false,
                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
    if (status == StatusObjectNameCollision) return false;
    if (status < 0) return sysFail("open", childPath, dosError(status));
    ::CloseHandle(h);
    return true;
}

Result<bool> Directory::isMark(std::string_view name, const std::string& childPath) const {
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status = openChild(toHandle(handle_), name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, FILE_OPEN,
                                      OpenOptions | FILE_OPEN_REPARSE_POINT, h);
    if (status == StatusObjectNameNotFound || status == StatusObjectPathNotFound) return false;
    if (status < 0) return sysFail("lstat", childPath, dosError(status));
    Handle held(h);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return sysFail("lstat", childPath, ::GetLastError());
    }
    constexpr DWORD NotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    return (basic.FileAttributes & FILE_ATTRIBUTE_SYSTEM) && !(basic.FileAttributes & NotAFile);
}

Result<File> Directory::openMarkForWriting(std::string_view name, const std::string& childPath) const {
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        openChild(toHandle(handle_), name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, ShareReadWrite, FILE_OPEN,
                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h);
    if (status < 0) return sysFail("open", childPath, dosError(status));
    File file(fromHandle(h), childPath);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return sysFail("lstat", childPath, ::GetLastError());
    }
    constexpr DWORD NotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (!(basic.FileAttributes & FILE_ATTRIBUTE_SYSTEM) || (basic.FileAttributes & NotAFile)) {
        return fail("open " + childPath + ": it is no run's mark");
    }
    return file;
}

// No call syncs a volume without administrator rights: files are synced each.
Result<> Directory::syncFileSystem() const { return {}; }

namespace {

// A second handle on an open directory, for writing its attributes: the
// directory's own handle asks only for what a walk needs.
Result<> setDirectoryInfo(HANDLE dir, const std::wstring& sys, const std::string& path, const char* op,
                          std::optional<std::uint32_t> perm, std::optional<std::int64_t> unixSeconds) {
    Handle h(::ReOpenFile(dir, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, ShareAll,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h.valid()) {
        // Where reopening a handle is not to be had, by name.
        h.reset();
        Handle byName(::CreateFileW(sys.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, ShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!byName.valid()) return sysFail(op, path, ::GetLastError());
        return setBasicInfo(byName.get(), path, op, perm, unixSeconds);
    }
    return setBasicInfo(h.get(), path, op, perm, unixSeconds);
}

}  // namespace

Result<> Directory::setPermissions(std::uint32_t perm) const {
    return setDirectoryInfo(toHandle(handle_), host_->sys, path_, "chmod", perm, std::nullopt);
}

Result<> Directory::setWriteTime(std::int64_t unixSeconds) const {
    return setDirectoryInfo(toHandle(handle_), host_->sys, path_, "chtimes", std::nullopt, unixSeconds);
}

}  // namespace mappack::fs
