#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>

#include "platform/text_win32.h"

namespace mappack::win32 {

namespace {

constexpr char32_t Replacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::wstring& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<wchar_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 | c >> 10);
        out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
    }
}

struct LocalFreer {
    void operator()(wchar_t* p) const { ::LocalFree(p); }
};

}  // namespace

std::wstring widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out += static_cast<wchar_t>(b0);
            ++i;
            continue;
        }
        // Length and the range allowed for the second byte, which rules out
        // overlong forms and values past U+10FFFF; surrogates are let through.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        char32_t c = b0 & (0x7F >> len);
        std::size_t k = 1;
        for (; len && k < len && i + k < s.size(); ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
            c = c << 6 | (b & 0x3F);
        }
        if (len == 0 || k < len) {
            // One replacement for the longest start of a sequence that was going well.
            out += static_cast<wchar_t>(Replacement);
            i += k;
            continue;
        }
        appendUtf16(out, c);
        i += len;
    }
    return out;
}

std::string narrow(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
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
