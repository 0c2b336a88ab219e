// What the Windows file-system backend's files share; not for use outside
// this folder. Handles, the system's form of paths, status of a handle, and
// the native calls that open children relative to their directory's handle.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <winternl.h>

#include <cstring>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure.h"
#include "platform/fs.h"
#include "platform/text_win32.h"

namespace mappack::fs {

using win32::narrow;
using win32::systemMessage;
using win32::widen;

// Other programs may read and write what this program has open, as they may
// with each other's files; nothing here locks anything.
inline constexpr DWORD ShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
inline constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Names up to this long read better without the "\\?\" form in messages.
inline constexpr std::size_t LongPathFrom = MAX_PATH - 12;

// "op path: the system's message"
std::unexpected<Failure> sysFail(const char* op, const std::string& path, DWORD err,
                                 const std::source_location& where = std::source_location::current());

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

inline HANDLE toHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
inline std::intptr_t fromHandle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
inline constexpr std::intptr_t NoHandle = -1;  // INVALID_HANDLE_VALUE

// Paths (fs_win32_paths.cpp). systemPath: the literal "\\?\" form of a path
// the program joined; typedPath: a path as a user typed it, resolved as the
// system resolves typed paths.
std::wstring systemPath(const std::string& path);
std::wstring typedPath(const std::string& path);

// Status of an open handle (fs_win32.cpp). byName, when given, tells the
// attributes of the name the handle was opened by without following links:
// Wine follows a Unix symbolic link to a directory even then, and shows what
// it is only there.
Result<FileInfo> infoOf(HANDLE h, const char* op, const std::string& path, const std::function<DWORD()>& byName,
                        File::Id wanted = File::Id::Exact,
                        const std::source_location& where = std::source_location::current());
// Attributes and times through FILE_BASIC_INFO, where zero means "leave as it is".
Result<> setBasicInfo(HANDLE h, const std::string& path, const char* op, std::optional<std::uint32_t> perm,
                      std::optional<std::int64_t> unixSeconds);

// Children opened relative to their directory's handle (fs_win32_nt.cpp), as
// openat does on POSIX: a directory renamed, or swapped for a link, after it
// was opened cannot redirect what is made in it.
inline constexpr NTSTATUS StatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS StatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS StatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS StatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
inline constexpr NTSTATUS StatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS StatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS StatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS StatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
inline constexpr ULONG OpenOptions = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
inline constexpr ACCESS_MASK DirAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE;
// FileRenameInformationEx (65) and its flags, newer than this SDK's headers,
// whose enumeration stops short of it.
inline FILE_INFORMATION_CLASS renameInformationEx() {
    FILE_INFORMATION_CLASS c{};
    const int value = 65;
    static_assert(sizeof c == sizeof value);
    std::memcpy(&c, &value, sizeof c);
    return c;
}
inline constexpr ULONG RenameReplaceIfExists = 0x1;
inline constexpr ULONG RenameIgnoreReadOnly = 0x40;

std::wstring childOf(const std::wstring& dir, std::string_view name);
inline DWORD dosError(NTSTATUS status) { return ::RtlNtStatusToDosError(status); }
// identifyOnly: a named pipe's server may not act in this program's name.
NTSTATUS openChild(HANDLE dir, std::string_view child, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, HANDLE& out, bool identifyOnly = false, ULONG attributes = FILE_ATTRIBUTE_NORMAL);
// The attributes of a child's own name, link or not, for Wine's sake (see
// infoOf): asked by the full name, as Wine tells a link only that way.
DWORD childAttributes(const std::wstring& dirPath, std::string_view child);
Result<FileInfo> statChildOf(HANDLE dir, const std::wstring& dirPath, std::string_view name,
                             const std::string& childPath, bool followLink, NTSTATUS& status);
std::unexpected<Failure> changedFail(const std::string& path, const char* during,
                                     const std::source_location& where = std::source_location::current());
// A child folder opened as one, never through a link, with what its handle
// says (byName as for infoOf); anything else fails as changed.
Result<std::pair<HANDLE, FileInfo>> openChildFolder(HANDLE dir, std::string_view name, const std::string& childPath,
                                                    const char* during, const std::function<DWORD()>& byName);
// The same, and the very folder an earlier lookup found.
Result<std::pair<HANDLE, FileInfo>> openChildDir(HANDLE dir, const std::wstring& dirPath, std::string_view name,
                                                 const std::string& childPath, const FileInfo& looked,
                                                 const char* during);

// What an open directory keeps besides its handle.
struct Directory::HostState {
    std::wstring sys;  // the system's form of the path, for what the host reaches only by name
    std::intptr_t lock = NoHandle;  // tryLock's semaphore
    ~HostState();
};

}  // namespace mappack::fs
