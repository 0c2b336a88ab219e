// The native calls that open and look at children relative to their
// directory's handle. The path is for messages, and for the few calls the
// Win32 API makes only by name.
#include <functional>
#include <string>

#include "platform/fs.h"
#include "platform/fs_win32.h"

namespace mappack::fs {

std::wstring childOf(const std::wstring& dir, std::string_view name) {
    return dir.ends_with(L'\\') ? dir + widen(name) : dir + L'\\' + widen(name);
}

namespace {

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

}  // namespace

NTSTATUS openChild(HANDLE dir, std::string_view child, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, HANDLE& out, bool identifyOnly, ULONG attributes) {
    ChildName n(dir, child, identifyOnly);
    IO_STATUS_BLOCK io{};
    out = INVALID_HANDLE_VALUE;
    HANDLE h = nullptr;
    const NTSTATUS status = ::NtCreateFile(&h, access, &n.attributes, &io, nullptr, attributes, share,
                                           disposition, options, nullptr, 0);
    if (status >= 0) out = h;
    return status;
}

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

std::unexpected<Failure> changedFail(const std::string& path, const char* during, const std::source_location& where) {
    return fail("open " + path + ": changed during the " + during + "; it is not the directory that was looked up",
                where);
}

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

}  // namespace mappack::fs
