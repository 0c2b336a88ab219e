// Windows file-system backend: the wide Win32 API, UTF-8 everywhere above it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_shared.h"
#include "platform/text_win32.h"

namespace mappack {

const PathStyle& hostPaths() { return windowsPaths; }

namespace fs {
namespace {

using win32::narrow;
using win32::systemMessage;
using win32::widen;

// Other programs may read and write what this program has open, as they may
// with each other's files; nothing here locks anything.
constexpr DWORD ShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Names up to this long read better without the "\\?\" form in messages.
constexpr std::size_t LongPathFrom = MAX_PATH - 12;

std::unexpected<Failure> sysFail(const char* op, const std::string& path, DWORD err, const std::source_location& where = std::source_location::current()) {
    return fail(std::string(op) + " " + path + ": " + systemMessage(err), where);
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) ::CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
    void reset() {
        if (valid()) ::CloseHandle(release());
    }

private:
    HANDLE h_;
};

bool startsWith(const std::wstring& s, const wchar_t* prefix) { return s.starts_with(prefix); }

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string currentDirectory() {
    DWORD need = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring cwd(need, L'\0');
    DWORD n = need ? ::GetCurrentDirectoryW(need, cwd.data()) : 0;
    cwd.resize(n < need ? n : 0);
    return narrow(cwd);
}

// Every path goes to the system in its "\\?\" form, built here: the system's
// own clean-up would drop trailing dots and spaces from names and turn names
// like "aux" or "nul.txt" into devices, and it stops at MAX_PATH. The form
// needs an absolute path, so relative ones are joined to the current
// directory and cleaned by the same rules the walk uses.
std::wstring systemPath(const std::string& path) {
    std::wstring w = widen(path);
    if (w.empty() || startsWith(w, L"\\\\?\\") || startsWith(w, L"\\\\.\\")) return w;
    const bool unc = path.size() >= 2 && isSep(path[0]) && isSep(path[1]);
    const bool hasDrive = path.size() >= 2 && path[1] == ':';
    const bool driveAbsolute = hasDrive && path.size() >= 3 && isSep(path[2]);
    std::string full;
    if (unc || driveAbsolute) {
        full = path;
    } else if (!hasDrive && !isSep(path[0])) {
        full = currentDirectory() + "\\" + path;
    } else {
        // "C:name" and "\name" depend on per-drive state only the system knows;
        // the root typed by a user is the only place they occur.
        DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
        std::wstring resolved(need, L'\0');
        DWORD n = need ? ::GetFullPathNameW(w.c_str(), need, resolved.data(), nullptr) : 0;
        if (n == 0 || n >= need) return w;
        resolved.resize(n);
        full = narrow(resolved);
    }
    full = cleanPath(windowsPaths, full);
    if (full.size() >= 2 && isSep(full[0]) && isSep(full[1])) return L"\\\\?\\UNC\\" + widen(full.substr(2));
    return L"\\\\?\\" + widen(full);
}

// A path as a user typed it (the root to package, the output's name) is
// resolved the way the system resolves what users type: "r." is the folder r,
// "C:name" lies in drive C's current directory. Only the paths the walk joins
// below it are literal.
std::wstring typedPath(const std::string& path) {
    const std::wstring w = widen(path);
    if (w.empty() || startsWith(w, L"\\\\?\\") || startsWith(w, L"\\\\.\\")) return w;
    DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    std::wstring full(need, L'\0');
    DWORD n = need ? ::GetFullPathNameW(w.c_str(), need, full.data(), nullptr) : 0;
    if (n == 0 || n >= need) return systemPath(path);
    full.resize(n);
    if (startsWith(full, L"\\\\.\\")) return full;  // a device
    if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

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

// Status of an open handle. byName, when given, is the path the handle was
// opened by without following links: Wine follows a Unix symbolic link to a
// directory even then, and shows what it is only in the name's attributes.
Result<FileInfo> infoOf(HANDLE h, const char* op, const std::string& path, const std::wstring* byName,
                        const std::source_location& where = std::source_location::current()) {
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
    BY_HANDLE_FILE_INFORMATION bi;
    if (!::GetFileInformationByHandle(h, &bi)) return sysFail(op, path, ::GetLastError(), where);
    const DWORD attrs = bi.dwFileAttributes;
    fi.kind = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::Regular;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
            return sysFail(op, path, ::GetLastError(), where);
        }
        fi.kind = reparseKind(tag.ReparseTag, attrs);
    } else if (byName && fi.kind == Kind::Directory) {
        const DWORD nameAttrs = ::GetFileAttributesW(byName->c_str());
        if (nameAttrs != INVALID_FILE_ATTRIBUTES && (nameAttrs & FILE_ATTRIBUTE_REPARSE_POINT)) fi.kind = Kind::Symlink;
    }
    fi.perm = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (fi.kind == Kind::Directory) fi.perm |= 0111;
    fi.size = static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32 | bi.nFileSizeLow;
    fi.mtime = unixSeconds(bi.ftLastWriteTime);
    // 128-bit file ids where the volume has them (ReFS ids do not fit in 64 bits).
    FILE_ID_INFO idInfo{};
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &idInfo, sizeof idInfo)) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, idInfo.FileId.Identifier, 8);
        std::memcpy(&high, idInfo.FileId.Identifier + 8, 8);
        fi.id = {idInfo.VolumeSerialNumber, low, high};
    } else {
        fi.id = {bi.dwVolumeSerialNumber, static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32 | bi.nFileIndexLow, 0};
    }
    return fi;
}

Result<FileInfo> statWide(const std::wstring& w, const std::string& path, bool followLinks, const char* op) {
    // No access rights asked for: status needs none, and none can be refused.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle h(::CreateFileW(w.c_str(), 0, ShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) return sysFail(op, path, ::GetLastError());
    return infoOf(h.get(), op, path, followLinks ? nullptr : &w);
}

HANDLE toHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t fromHandle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
constexpr std::intptr_t NoHandle = -1;  // INVALID_HANDLE_VALUE

// ReadFile and WriteFile count in DWORDs.
constexpr std::size_t MaxIo = 1u << 30;

}  // namespace

Result<FileInfo> lstat(const std::string& path) { return statWide(typedPath(path), path, false, "lstat"); }

Result<FileInfo> stat(const std::string& path) { return statWide(typedPath(path), path, true, "stat"); }

namespace {

// What the listing says without another lookup. Reparse points (links,
// junctions, placeholders) are left for a lookup to judge.
std::optional<Kind> listedKind(DWORD attrs) {
    if (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return std::nullopt;
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::Regular;
}

// Lists the directory at w, which must still be the object looked up as
// `looked`: what is listed is what was looked up, even if a link took its
// name in between.
Result<std::vector<DirEntry>> listEntries(const std::wstring& w, const std::string& path, const FileId& looked,
                                          bool throughLink) {
    Handle dir(::CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, ShareReadWrite, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | (throughLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    if (!dir.valid()) return sysFail("open", path, ::GetLastError());
    auto now = infoOf(dir.get(), "open", path, throughLink ? nullptr : &w);
    if (!now) return passUp(now);
    if (now->kind != Kind::Directory || now->id != looked) {
        return fail("open " + path + ": changed during the walk; it is not the directory that was looked up");
    }
    std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));  // the entries must be 8-byte aligned
    std::vector<DirEntry> entries;
    for (;;) {
        if (!::GetFileInformationByHandleEx(dir.get(), FileFullDirectoryInfo, buf.data(),
                                            static_cast<DWORD>(buf.size() * sizeof buf[0]))) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_NO_MORE_FILES) break;
            return sysFail("readdirent", path, err);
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

}  // namespace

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

Result<> File::syncData() const { return sync(); }

Result<> File::sync() const {
    if (!::FlushFileBuffers(toHandle(handle_))) return sysFail("sync", path_, ::GetLastError());
    return {};
}

// Children are reached by the directory's own system path and their names,
// literally: the Win32 API has no open relative to a directory handle. The
// path used in messages is the one the walk joined.
namespace {

std::wstring childOf(const std::wstring& dir, std::string_view name) {
    return dir.ends_with(L'\\') ? dir + widen(name) : dir + L'\\' + widen(name);
}

}  // namespace

Result<Directory> Directory::open(const std::string& path, const FileInfo& looked, bool throughLink) {
    Directory d(NoHandle, path, typedPath(path));
    d.looked_ = looked.id;
    d.throughLink_ = throughLink;
    return d;
}

Result<Directory> Directory::openDir(std::string_view name, const std::string& childPath,
                                     const FileInfo& looked) const {
    Directory d(NoHandle, childPath, childOf(sys_, name));
    d.looked_ = looked.id;
    return d;
}

Result<std::vector<DirEntry>> Directory::list() const { return listEntries(sys_, path_, looked_, throughLink_); }

Result<FileInfo> Directory::statChild(std::string_view name, const std::string& childPath, bool followLink) const {
    return statWide(childOf(sys_, name), childPath, followLink, followLink ? "stat" : "lstat");
}

Result<File> Directory::openFile(std::string_view name, const std::string& childPath, bool followLink) const {
    // Without following, a link opens as itself and the caller sees its kind.
    const DWORD flags = followLink ? FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION
                                   : FILE_FLAG_OPEN_REPARSE_POINT;
    Handle h(::CreateFileW((childOf(sys_, name)).c_str(), GENERIC_READ, ShareReadWrite, nullptr, OPEN_EXISTING,
                           flags | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h.valid()) return sysFail("open", childPath, ::GetLastError());
    return File(fromHandle(h.release()), childPath);
}

Directory::Directory(Directory&& o) noexcept
    : handle_(std::exchange(o.handle_, NoHandle)), path_(std::move(o.path_)), sys_(std::move(o.sys_)),
      looked_(o.looked_), throughLink_(o.throughLink_) {}

Directory& Directory::operator=(Directory&& o) noexcept {
    if (this == &o) return *this;
    if (handle_ != NoHandle) ::CloseHandle(toHandle(handle_));
    handle_ = std::exchange(o.handle_, NoHandle);
    path_ = std::move(o.path_);
    sys_ = std::move(o.sys_);
    looked_ = o.looked_;
    throughLink_ = o.throughLink_;
    return *this;
}

Directory::~Directory() {
    if (handle_ != NoHandle) ::CloseHandle(toHandle(handle_));
}

Result<Directory> Directory::holdDir(std::string_view name, const std::string& childPath, const FileInfo& looked) const {
    const std::wstring w = childOf(sys_, name);
    // Not shared for deletion: while the handle is open, the name stays this directory's.
    Handle h(::CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareReadWrite, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return sysFail("open", childPath, ::GetLastError());
    auto now = infoOf(h.get(), "open", childPath, &w);
    if (!now) return passUp(now);
    if (now->kind != Kind::Directory || now->id != looked.id) {
        return fail("open " + childPath + ": changed during the extraction; it is not the directory that was looked up");
    }
    Directory d(fromHandle(h.release()), childPath, w);
    d.looked_ = looked.id;
    return d;
}

Result<bool> Directory::createDir(std::string_view name, const std::string& childPath) const {
    if (::CreateDirectoryW(childOf(sys_, name).c_str(), nullptr)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return sysFail("mkdir", childPath, err);
}

Result<File> Directory::createFile(std::string_view name, const std::string& childPath) const {
    // CREATE_NEW takes nothing that exists, a link included.
    Handle h(::CreateFileW(childOf(sys_, name).c_str(), GENERIC_WRITE, ShareReadWrite, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return sysFail("open", childPath, ::GetLastError());
    return File(fromHandle(h.release()), childPath);
}

Result<> Directory::removeChild(std::string_view name, const std::string& childPath, bool dir) const {
    const std::wstring w = childOf(sys_, name);
    if (!(dir ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str()))) {
        return sysFail("remove", childPath, ::GetLastError());
    }
    return {};
}

Result<> Directory::renameChild(std::string_view from, std::string_view to, const std::string& toPath) const {
    if (!::MoveFileExW(childOf(sys_, from).c_str(), childOf(sys_, to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return sysFail("rename", toPath, ::GetLastError());
    }
    return {};
}

namespace {

// Attributes and times through FILE_BASIC_INFO, where zero means "leave as it is".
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
        basic.LastWriteTime.QuadPart = (*unixSeconds + 11'644'473'600LL) * TicksPerSecond;
    }
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
        return sysFail(op, path, ::GetLastError());
    }
    return {};
}

Result<> setDirectoryInfo(const std::wstring& sys, const std::string& path, const char* op,
                          std::optional<std::uint32_t> perm, std::optional<std::int64_t> unixSeconds) {
    Handle h(::CreateFileW(sys.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return sysFail(op, path, ::GetLastError());
    return setBasicInfo(h.get(), path, op, perm, unixSeconds);
}

}  // namespace

Result<> Directory::setPermissions(std::uint32_t perm) const {
    return setDirectoryInfo(sys_, path_, "chmod", perm, std::nullopt);
}

Result<> Directory::setWriteTime(std::int64_t unixSeconds) const {
    return setDirectoryInfo(sys_, path_, "chtimes", std::nullopt, unixSeconds);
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

Result<FileInfo> File::info() const { return infoOf(toHandle(handle_), "stat", path_, nullptr); }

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

bool sameText(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Links are replaced where they point, as writing through them would. The
// system's final name for the file tells: it differs from the full name only
// when a link (or a short name, a substituted drive) lies on the way, and in
// those harmless cases it names the same file. Wine shows Unix links as plain
// files, but resolves them here too.
std::string resolveTarget(const std::string& target) {
    const std::wstring w = typedPath(target);
    Handle h(::CreateFileW(w.c_str(), 0, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return target;
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return target;
        if (n < final.size()) {
            final.resize(n);
            break;
        }
        final.resize(n);
    }
    DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    std::wstring full(need, L'\0');
    DWORD n = need ? ::GetFullPathNameW(w.c_str(), need, full.data(), nullptr) : 0;
    full.resize(n < need ? n : 0);
    auto plain = [](std::wstring_view p) {
        if (p.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(p.substr(8));
        if (p.starts_with(L"\\\\?\\")) return std::wstring(p.substr(4));
        return std::wstring(p);
    };
    if (full.empty() || sameText(plain(final), plain(full))) return target;
    // Short enough not to need the long form: keep messages readable.
    return narrow(plain(final).size() < LongPathFrom ? plain(final) : final);
}

// Another program holding the target open (a scanner, an indexer, a viewer)
// makes the move fail for a moment; worth waiting for briefly.
bool mayClearUp(DWORD err, const std::wstring& target) {
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) return false;
    const DWORD attrs = ::GetFileAttributesW(target.c_str());
    return attrs == INVALID_FILE_ATTRIBUTES || !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

constexpr ULONGLONG MoveRetryMillis = 2000;

}  // namespace

void removeTemporaryOnSignal() {}  // the temporary is deleted when its handle closes, however the process ends

std::uint32_t currentUser() { return 0; }

Result<std::string> resolveLinks(const std::string& path) { return resolveTarget(path); }

// The target's attributes are not copied: the one permission Windows has,
// read-only, would keep the move from replacing it.
Result<Replacement> Replacement::begin(const std::string& target, const std::optional<FileInfo>& /*existing*/) {
    Replacement r;
    r.target_ = resolveTarget(target);
    // The temporary goes beside the file the system means by the typed name.
    if (const std::wstring typed = typedPath(r.target_); typed != systemPath(r.target_)) {
        std::wstring_view v = typed;
        if (v.starts_with(L"\\\\?\\UNC\\")) {
            r.target_ = "\\\\" + narrow(v.substr(8));
        } else if (v.starts_with(L"\\\\?\\")) {
            r.target_ = narrow(v.substr(4));
        }
    }
    for (unsigned attempt = 0;; ++attempt) {
        auto next = temporaryNameBeside(r.target_);
        if (!next) return passUp(next);
        const std::string& name = *next;
        // Shared for deletion so that the name can move while the file is still open elsewhere.
        HANDLE h = ::CreateFileW(systemPath(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, ShareAll, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            r.file_ = File(fromHandle(h), name);
            r.tempPath_ = name;
            // Gone with the last handle unless committed, even if the process is killed.
            setDeleteOnClose(h, true);
            return r;
        }
        const DWORD err = ::GetLastError();
        if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt >= 100) {
            return sysFail("open", name, err);
        }
    }
}

void Replacement::discard() {
    file_ = File();
    if (!tempPath_.empty()) ::DeleteFileW(systemPath(tempPath_).c_str());
    tempPath_.clear();
}

// Copies the finished temporary over the target's own content: for a target
// with other names, which must not keep the old content, and for a target that
// cannot be replaced but can still be written.
Result<> Replacement::overwriteInPlace() {
    Handle in(::CreateFileW(systemPath(tempPath_).c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return sysFail("open", tempPath_, ::GetLastError());
    Handle out(::CreateFileW(systemPath(target_).c_str(), GENERIC_WRITE, ShareReadWrite, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return sysFail("open", target_, ::GetLastError());
    if (!::SetEndOfFile(out.get())) return sysFail("truncate", target_, ::GetLastError());
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            return sysFail("read", tempPath_, ::GetLastError());
        }
        if (got == 0) break;
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!::WriteFile(out.get(), buf.data() + done, got - done, &put, nullptr) || put == 0) {
                return sysFail("write", target_, put == 0 ? ERROR_WRITE_FAULT : ::GetLastError());
            }
            done += put;
        }
    }
    if (!::FlushFileBuffers(out.get())) return sysFail("sync", target_, ::GetLastError());
    if (!::CloseHandle(out.release())) return sysFail("close", target_, ::GetLastError());
    in.reset();
    discard();
    committed_ = true;
    return {};
}

Result<> Replacement::commit(const std::function<void()>& beforeSwap) {
    HANDLE h = toHandle(file_.handle_);
    // The package takes the target's attributes (hidden, system, ...) rather
    // than the temporary's; read-only would keep the move from replacing it.
    constexpr DWORD Kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD targetAttrs = ::GetFileAttributesW(systemPath(target_).c_str());
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = targetAttrs != INVALID_FILE_ATTRIBUTES && (targetAttrs & Kept) ? (targetAttrs & Kept)
                                                                                          : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
        return sysFail("chmod", file_.path(), ::GetLastError());
    }
    // The content must be on disk before a name points at it.
    if (!::FlushFileBuffers(h)) return sysFail("sync", file_.path(), ::GetLastError());
    if (!setDeleteOnClose(h, false)) return sysFail("open", file_.path(), ::GetLastError());
    if (auto r = file_.close(); !r) return traced(std::move(r));
    if (beforeSwap) beforeSwap();

    const std::wstring temp = systemPath(tempPath_);
    const std::wstring target = systemPath(target_);
    const ULONGLONG deadline = ::GetTickCount64() + MoveRetryMillis;
    DWORD pause = 20;
    for (;;) {
        if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            tempPath_.clear();
            committed_ = true;
            return {};
        }
        const DWORD err = ::GetLastError();
        if (!mayClearUp(err, target)) {
            return fail("rename " + tempPath_ + " " + target_ + ": " + systemMessage(err));
        }
        if (::GetTickCount64() >= deadline) break;
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 250);
    }
    // Still refused: write the package into the target itself, which is what
    // a plain overwrite would have done.
    return overwriteInPlace();
}

}  // namespace fs
}  // namespace mappack
