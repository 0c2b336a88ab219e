// Windows paths: the system's "\\?\" form of the program's UTF-8 paths, and
// the names links and typed paths stand for.
#include <string>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_win32.h"

namespace mappack {

const PathStyle& hostPaths() { return windowsPaths; }

namespace fs {
namespace {

bool startsWith(const std::wstring& s, const wchar_t* prefix) { return s.starts_with(prefix); }

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string currentDirectory() {
    DWORD need = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring cwd(need, L'\0');
    DWORD n = need ? ::GetCurrentDirectoryW(need, cwd.data()) : 0;
    cwd.resize(n < need ? n : 0);
    return narrow(cwd);
}

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace fs
}  // namespace mappack
