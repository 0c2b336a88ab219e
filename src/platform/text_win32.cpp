/*
 * Converts text between UTF-8 and the system's UTF-16, and turns Win32 error codes into messages.
 * systemMessage() asks for English first, then for the user's language, passes what it gets
 * through narrow() and falls back to the bare number when neither gives any text.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>

#include "base/utf16.h"
#include "base/utf8.h"
#include "platform/text_win32.h"

namespace mappack::win32 {

namespace {

// FORMAT_MESSAGE_ALLOCATE_BUFFER hands out memory that LocalFree must release.
struct LocalFreer {
    void operator()(wchar_t* p) const { ::LocalFree(p); }
};

}  // namespace

std::wstring widen(std::string_view s) {
    const std::u16string units = utf16FromWtf8(s);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        // A pair becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A
        // surrogate without its partner goes to appendUtf8() as it is.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size()) {
            char32_t lo = static_cast<char16_t>(w[i + 1]);
            if (lo >= 0xDC00 && lo < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string systemMessage(unsigned long code) {
    // Zero as the language lets the system pick the user's language.
    for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        // Stays null when the call fails, and owned then frees nothing.
        wchar_t* raw = nullptr;
        DWORD n = ::FormatMessageW(
            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
            code, lang, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
        std::unique_ptr<wchar_t, LocalFreer> owned(raw);
        if (n == 0) continue;
        std::string text;
        for (char c : narrow({raw, n})) {
            if (c != '\r') text += c;
        }
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) return text;
    }
    return "system error " + std::to_string(code);
}

}  // namespace mappack::win32
