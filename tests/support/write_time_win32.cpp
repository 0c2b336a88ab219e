/*
 * Sets the time through a handle opened for attribute writes, and throws filesystem_error with the
 * system's code when the open or the set fails.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <system_error>

#include "temp_tree.h"

namespace mappack::test {

void setWriteTime(const std::filesystem::path& p, std::int64_t unixSeconds) {
    // Backup semantics open directories too.
    HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::filesystem::filesystem_error("cannot open to set its time", p,
                                                std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    // FILETIME counts 100 ns ticks from 1601, which is 11,644,473,600 seconds before 1970, so Unix
    // time 0 becomes 116,444,736,000,000,000.
    const auto ticks = static_cast<std::uint64_t>((unixSeconds + 11'644'473'600LL) * 10'000'000LL);
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const BOOL ok = ::SetFileTime(h, nullptr, nullptr, &ft);
    // Read before CloseHandle, which may replace the thread's last error.
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) {
        throw std::filesystem::filesystem_error("cannot set file time", p,
                                                std::error_code(static_cast<int>(err), std::system_category()));
    }
}

}  // namespace mappack::test
