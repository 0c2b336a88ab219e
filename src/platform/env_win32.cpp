// Windows environment backend: the wide environment block, as UTF-8.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <cwctype>

#include "platform/env.h"
#include "platform/text_win32.h"

namespace mappack::platform {

std::optional<std::string> getEnv(const char* name) {
    const std::wstring wname = win32::widen(name);
    std::wstring buf(128, L'\0');
    // The value may be the sealing key: the wide copy is cleared before it is released.
    struct Wipe {
        std::wstring& s;
        ~Wipe() { ::SecureZeroMemory(s.data(), s.size() * sizeof(wchar_t)); }
    } wipe{buf};
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            // Zero is both "not set" and "set to nothing"; only the error tells them apart.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) return win32::narrow({buf.data(), n});
        ::SecureZeroMemory(buf.data(), buf.size() * sizeof(wchar_t));
        buf.assign(n, L'\0');  // n counts the terminator when the buffer was too small
    }
}

namespace {

// Empties the value of NAME=value entries in one of the C runtime's copies of
// the environment, in place; Windows names ignore case.
// A unit of an entry as towupper takes it: a narrow entry's bytes are not sign-extended.
wint_t wideUnit(char c) { return static_cast<unsigned char>(c); }
wint_t wideUnit(wchar_t c) { return static_cast<wint_t>(c); }

template <typename Char>
void scrubEntries(Char** entries, std::wstring_view name) {
    for (; entries && *entries; ++entries) {
        Char* e = *entries;
        std::size_t i = 0;
        while (i < name.size() && e[i] != 0 && ::towupper(wideUnit(e[i])) == ::towupper(wideUnit(name[i]))) ++i;
        if (i != name.size() || e[i] != '=') continue;
        Char* value = e + i + 1;
        std::size_t len = 0;
        while (value[len] != 0) ++len;
        ::SecureZeroMemory(value, len * sizeof(Char));
    }
}

}  // namespace

void scrubEnv(const char* name) {
    const std::wstring wname = win32::widen(name);
    // The system's block: writing a value of the same length puts the new
    // characters where the old ones were, before the value is emptied.
    const DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size > 1) {
        const std::wstring filler(size - 1, L'0');
        ::SetEnvironmentVariableW(wname.c_str(), filler.c_str());
        ::SetEnvironmentVariableW(wname.c_str(), L"");
    }
    // The C runtime keeps copies of its own, wide and narrow.
    scrubEntries(_wenviron, wname);
    scrubEntries(_environ, wname);
}

}  // namespace mappack::platform
