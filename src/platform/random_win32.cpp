// Windows random backend: the system's process generator.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/random.h"

namespace mappack::platform {

namespace {

// ProcessPrng is looked up while running: a program that imports it does not
// even start where bcryptprimitives.dll lacks it (older systems, Wine 8).
class ProcessGenerator {
public:
    using Fn = BOOL(WINAPI*)(PBYTE, SIZE_T);
    ProcessGenerator() : module_(::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        if (module_) {
            fn_ = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module_, "ProcessPrng")));
        }
    }
    ~ProcessGenerator() {
        if (module_) ::FreeLibrary(module_);
    }
    ProcessGenerator(const ProcessGenerator&) = delete;
    ProcessGenerator& operator=(const ProcessGenerator&) = delete;
    Fn fn() const { return fn_; }

private:
    HMODULE module_;
    Fn fn_ = nullptr;
};

}  // namespace

Result<> fillRandom(std::span<std::uint8_t> buf) {
    static const ProcessGenerator process;
    if (auto fn = process.fn(); fn && fn(buf.data(), buf.size())) return {};
    while (!buf.empty()) {
        const auto n = static_cast<ULONG>(std::min<std::size_t>(buf.size(), 1u << 30));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, buf.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
            return fail(std::string("BCryptGenRandom: status ") + code);
        }
        buf = buf.subspan(n);
    }
    return {};
}

}  // namespace mappack::platform
