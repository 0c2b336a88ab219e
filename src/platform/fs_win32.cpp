// Windows file-system backend: the wide Win32 API, UTF-8 everywhere above it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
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

constexpr auto FileInternalIndex = static_cast<FILE_INFORMATION_CLASS>(6);  // FileInternalInformation

// Status of an open handle. byName, when given, tells the attributes of the
// name the handle was opened by without following links: Wine follows a Unix
// symbolic link to a directory even then, and shows what it is only there.
Result<FileInfo> infoOf(HANDLE h, const char* op, const std::string& path, const std::function<DWORD()>& byName,
                        File::Id wanted = File::Id::Exact,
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

Result<FileInfo> statWide(const std::wstring& w, const std::string& path, bool followLinks, const char* op) {
    // No access rights asked for: status needs none, and none can be refused.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle h(::CreateFileW(w.c_str(), 0, ShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) return sysFail(op, path, ::GetLastError());
    return infoOf(h.get(), op, path, followLinks ? std::function<DWORD()>() : [&w] { return ::GetFileAttributesW(w.c_str()); });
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

// Children are opened relative to their directory's handle, as openat does
// on POSIX: a directory renamed, or swapped for a link, after it was opened
// cannot redirect what is made in it. The path is for messages, and for the
// few calls the Win32 API makes only by name.
namespace {

constexpr NTSTATUS StatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS StatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS StatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS StatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS StatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS StatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS StatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS StatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr ULONG OpenOptions = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
constexpr ACCESS_MASK DirAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE;
// FileRenameInformationEx (65) and its flags, newer than this SDK's headers,
// whose enumeration stops short of it.
FILE_INFORMATION_CLASS renameInformationEx() {
    FILE_INFORMATION_CLASS c{};
    const int value = 65;
    static_assert(sizeof c == sizeof value);
    std::memcpy(&c, &value, sizeof c);
    return c;
}
constexpr ULONG RenameReplaceIfExists = 0x1;
constexpr ULONG RenameIgnoreReadOnly = 0x40;

std::wstring childOf(const std::wstring& dir, std::string_view name) {
    return dir.ends_with(L'\\') ? dir + widen(name) : dir + L'\\' + widen(name);
}

// A child's name as the native calls take it, relative to its directory's handle.
struct ChildName {
    std::wstring text;
    UNICODE_STRING name{};
    OBJECT_ATTRIBUTES attributes{};
    SECURITY_QUALITY_OF_SERVICE qos{};
    ChildName(HANDLE dir, std::string_view child, bool identifyOnly = false) : text(widen(child)) {
        name.Buffer = text.data();
        name.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
        name.MaximumLength = name.Length;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, dir, nullptr);
        if (identifyOnly) {
            // A named pipe's server may not act in this program's name.
            qos.Length = sizeof qos;
            qos.ImpersonationLevel = SecurityIdentification;
            qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
            qos.EffectiveOnly = FALSE;
            attributes.SecurityQualityOfService = &qos;
        }
    }
    ChildName(const ChildName&) = delete;
    ChildName& operator=(const ChildName&) = delete;
};

DWORD dosError(NTSTATUS status) { return ::RtlNtStatusToDosError(status); }

NTSTATUS openChild(HANDLE dir, std::string_view child, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, HANDLE& out, bool identifyOnly = false, ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
    ChildName n(dir, child, identifyOnly);
    IO_STATUS_BLOCK io{};
    out = INVALID_HANDLE_VALUE;
    HANDLE h = nullptr;
    const NTSTATUS status = ::NtCreateFile(&h, access, &n.attributes, &io, nullptr, attributes, share,
                                           disposition, options, nullptr, 0);
    if (status >= 0) out = h;
    return status;
}

// The attributes of a child's own name, link or not, for Wine's sake (see
// infoOf): asked by the full name, as Wine tells a link only that way.
DWORD childAttributes(const std::wstring& dirPath, std::string_view child) {
    return ::GetFileAttributesW(childOf(dirPath, child).c_str());
}

Result<FileInfo> statChildOf(HANDLE dir, const std::wstring& dirPath, std::string_view name,
                             const std::string& childPath, bool followLink, NTSTATUS& status) {
    HANDLE h = INVALID_HANDLE_VALUE;
    status = openChild(dir, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, FILE_OPEN,
                       OpenOptions | (followLink ? 0 : FILE_OPEN_REPARSE_POINT), h);
    const char* op = followLink ? "stat" : "lstat";
    if (status < 0) return sysFail(op, childPath, dosError(status));
    Handle held(h);
    return infoOf(held.get(), op, childPath,
                  followLink ? std::function<DWORD()>() : [&dirPath, name] { return childAttributes(dirPath, name); });
}

std::unexpected<Failure> changedFail(const std::string& path, const char* during) {
    return fail("open " + path + ": changed during the " + during + "; it is not the directory that was looked up");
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
    Directory d(fromHandle(h.release()), path, w);
    d.looked_ = looked.id;
    d.throughLink_ = throughLink;
    return d;
}

namespace {

// A child folder opened as one, never through a link, with what its handle
// says (byName as for infoOf); anything else fails as changed.
Result<std::pair<HANDLE, FileInfo>> openChildFolder(HANDLE dir, std::string_view name, const std::string& childPath,
                                                    const char* during, const std::function<DWORD()>& byName) {
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status = openChild(dir, name, DirAccess, ShareAll, FILE_OPEN,
                                      OpenOptions | FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h);
    if (status == StatusNotADirectory) return changedFail(childPath, during);
    if (status < 0) return sysFail("open", childPath, dosError(status));
    Handle held(h);
    auto now = infoOf(held.get(), "open", childPath, byName);
    if (!now) return passUp(now);
    if (now->kind != Kind::Directory) return changedFail(childPath, during);
    return std::pair{held.release(), *now};
}

// The same, and the very folder an earlier lookup found.
Result<std::pair<HANDLE, FileInfo>> openChildDir(HANDLE dir, const std::wstring& dirPath, std::string_view name,
                                                 const std::string& childPath, const FileInfo& looked,
                                                 const char* during) {
    auto opened = openChildFolder(dir, name, childPath, during,
                                  [&dirPath, name] { return childAttributes(dirPath, name); });
    if (!opened) return passUp(opened);
    if (opened->second.id != looked.id) {
        Handle stray(opened->first);
        return changedFail(childPath, during);
    }
    return opened;
}

}  // namespace

Result<Directory> Directory::openDir(std::string_view name, const std::string& childPath,
                                     const FileInfo& looked) const {
    auto opened = openChildDir(toHandle(handle_), sys_, name, childPath, looked, "walk");
    if (!opened) return passUp(opened);
    Directory d(fromHandle(opened->first), childPath, childOf(sys_, name));
    d.looked_ = looked.id;
    return d;
}

// Children are opened relative to the handle: nothing more to hold.
Result<Directory> Directory::holdDir(std::string_view name, const std::string& childPath, const FileInfo& looked) const {
    auto opened = openChildDir(toHandle(handle_), sys_, name, childPath, looked, "extraction");
    if (!opened) return passUp(opened);
    Directory d(fromHandle(opened->first), childPath, childOf(sys_, name));
    d.looked_ = looked.id;
    return d;
}

// One open, judged by its handle. The listing showed no reparse point, and
// the handle shows one that came since; asking by the whole name as well
// would look up every folder above, once per level.
Result<Directory> Directory::openListedDir(std::string_view name, const std::string& childPath, FileInfo& info) const {
    auto opened = openChildFolder(toHandle(handle_), name, childPath, "walk", {});
    if (!opened) return passUp(opened);
    Directory d(fromHandle(opened->first), childPath, childOf(sys_, name));
    d.looked_ = opened->second.id;
    info = opened->second;
    return d;
}

// Not needed on this host yet: every file is opened and read to its end.
bool Directory::sizesAreContent() const { return false; }

void Directory::dropPaths() {
    std::string().swap(path_);
    std::wstring().swap(sys_);
}

void Directory::restorePaths(const Directory& ancestor, std::string path, std::string_view below) {
    path_ = std::move(path);
    sys_ = childOf(ancestor.sys_, below);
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
    return statChildOf(toHandle(handle_), sys_, name, childPath, followLink, status);
}

Result<std::optional<FileInfo>> Directory::lookChild(std::string_view name, const std::string& childPath) const {
    NTSTATUS status = 0;
    auto info = statChildOf(toHandle(handle_), sys_, name, childPath, false, status);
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

Directory::Directory(Directory&& o) noexcept
    : handle_(std::exchange(o.handle_, NoHandle)), path_(std::move(o.path_)), sys_(std::move(o.sys_)),
      looked_(o.looked_), throughLink_(o.throughLink_), lock_(std::exchange(o.lock_, NoHandle)) {}

namespace {

void releaseLock(std::intptr_t lock) {
    if (lock == NoHandle) return;
    ::ReleaseSemaphore(toHandle(lock), 1, nullptr);
    ::CloseHandle(toHandle(lock));
}

}  // namespace

Directory& Directory::operator=(Directory&& o) noexcept {
    if (this == &o) return *this;
    if (handle_ != NoHandle) ::CloseHandle(toHandle(handle_));
    releaseLock(lock_);
    handle_ = std::exchange(o.handle_, NoHandle);
    path_ = std::move(o.path_);
    sys_ = std::move(o.sys_);
    looked_ = o.looked_;
    throughLink_ = o.throughLink_;
    lock_ = std::exchange(o.lock_, NoHandle);
    return *this;
}

Directory::~Directory() {
    if (handle_ != NoHandle) ::CloseHandle(toHandle(handle_));
    releaseLock(lock_);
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
    const std::wstring target = widen(toName);
    // FILE_RENAME_INFORMATION, and its newer form with flags in the first field.
    struct Rename {
        ULONG flags;
        HANDLE root;
        ULONG length;
        WCHAR name[1];
    };
    std::vector<std::uint64_t> buf((sizeof(Rename) + target.size() * sizeof(wchar_t) + 7) / 8 + 1);
    auto* info = reinterpret_cast<Rename*>(buf.data());
    info->root = toHandle(to.handle_);
    info->length = static_cast<ULONG>(target.size() * sizeof(wchar_t));
    std::memcpy(info->name, target.data(), info->length);
    const auto size = static_cast<ULONG>(buf.size() * sizeof buf[0]);
    IO_STATUS_BLOCK io{};
    status = StatusInvalidInfoClass;
    if (how == Move::Replace) {
        // A read-only file in the way is replaced as POSIX replaces it.
        info->flags = RenameReplaceIfExists | RenameIgnoreReadOnly;
        status = ::NtSetInformationFile(h, &io, info, size, renameInformationEx());
    }
    if (status == StatusInvalidInfoClass || status == StatusInvalidParameter || status == StatusNotSupported ||
        status == StatusNotImplemented) {
        info->flags = how == Move::Replace ? 1 : 0;
        status = ::NtSetInformationFile(h, &io, info, size, FileRenameInformation);
    }
    if (status < 0) return sysFail("rename", toPath, dosError(status));
    return true;
}

Result<bool> Directory::tryLock() {
    // A semaphore named after the directory's identity: held by no thread,
    // gone with the last handle, so with the process that held it.
    auto info = infoOf(toHandle(handle_), "lock", path_, {});
    if (!info) return passUp(info);
    const std::wstring name = L"Local\\mappack-open-" + std::to_wstring(info->id.device) + L"-" +
                              std::to_wstring(info->id.index) + L"-" + std::to_wstring(info->id.indexHigh);
    HANDLE sem = ::CreateSemaphoreW(nullptr, 1, 1, name.c_str());
    if (!sem) return sysFail("lock", path_, ::GetLastError());
    const DWORD waited = ::WaitForSingleObject(sem, 0);
    if (waited != WAIT_OBJECT_0) {
        ::CloseHandle(sem);
        if (waited == WAIT_TIMEOUT) return false;
        return sysFail("lock", path_, ::GetLastError());
    }
    releaseLock(lock_);
    lock_ = fromHandle(sem);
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

// No call syncs a volume without administrator rights: files are synced each.
Result<> Directory::syncFileSystem() const { return {}; }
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

}  // namespace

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
    return setDirectoryInfo(toHandle(handle_), sys_, path_, "chmod", perm, std::nullopt);
}

Result<> Directory::setWriteTime(std::int64_t unixSeconds) const {
    return setDirectoryInfo(toHandle(handle_), sys_, path_, "chtimes", std::nullopt, unixSeconds);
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

Result<std::optional<FileInfo>> lookUp(const std::string& path) {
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

std::string replacementTarget(const std::string& path) {
    std::string target = resolveTarget(path);
    // The temporary goes beside the file the system means by the typed name.
    if (const std::wstring typed = typedPath(target); typed != systemPath(target)) {
        std::wstring_view v = typed;
        if (v.starts_with(L"\\\\?\\UNC\\")) {
            target = "\\\\" + narrow(v.substr(8));
        } else if (v.starts_with(L"\\\\?\\")) {
            target = narrow(v.substr(4));
        }
    }
    return target;
}

bool renameCanReplace(const std::string& path) {
    // The move needs the target to itself: it can work once nothing else holds it open.
    const std::wstring w = systemPath(path);
    const ULONGLONG deadline = ::GetTickCount64() + MoveRetryMillis;
    DWORD pause = 20;
    for (;;) {
        Handle h(::CreateFileW(w.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h.valid()) return true;
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
        if (!mayClearUp(err, w) || ::GetTickCount64() >= deadline) return false;
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 250);
    }
}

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
Result<std::pair<HANDLE, std::string>> createHidden(const std::string& beside, const std::string& shown) {
    for (unsigned attempt = 0;; ++attempt) {
        auto next = temporaryNameBeside(beside);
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
Result<Temporary> Temporary::beside(const std::string& target, bool /*ownerOnly*/) {
    auto made = createHidden(target, target);
    if (!made) return passUp(made);
    Temporary t;
    t.file_ = File(fromHandle(made->first), made->second);
    t.name_ = made->second;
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

Result<Temporary> Temporary::elsewhere() { return scratch(""); }

Result<Temporary> Temporary::scratch(const std::string& dir) {
    std::string where = dir;
    if (where.empty()) {
        auto tmp = temporaryDirectory();
        if (!tmp) return passUp(tmp);
        where = std::move(*tmp);
    }
    const std::string beside = where.ends_with('\\') || where.ends_with('/') ? where : where + "\\";
    auto made = createHidden(beside, "temporary file in " + where);
    if (!made) return passUp(made);
    Temporary t;
    t.file_ = File(fromHandle(made->first), made->second);
    t.name_ = made->second;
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
    return traced(file_.close());
}

Result<> Temporary::renameOver(const std::string& target) {
    const std::wstring temp = systemPath(name_);
    const std::wstring to = systemPath(target);
    const ULONGLONG deadline = ::GetTickCount64() + MoveRetryMillis;
    DWORD pause = 20;
    for (;;) {
        if (::MoveFileExW(temp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            name_.clear();
            return {};
        }
        const DWORD err = ::GetLastError();
        if (!mayClearUp(err, to) || ::GetTickCount64() >= deadline) {
            return fail("rename " + name_ + " " + target + ": " + systemMessage(err));
        }
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 250);
    }
}

void Temporary::discard() {
    file_ = File();
    // One still marked for deletion went with its handle.
    if (!name_.empty() && !pendingDeletion_) ::DeleteFileW(systemPath(name_).c_str());
    name_.clear();
}

}  // namespace fs
}  // namespace mappack
