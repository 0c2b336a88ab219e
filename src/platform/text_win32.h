// Text at the Windows boundary: the program works in UTF-8, the system in UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace mappack::win32 {

// Unpaired surrogates, which Windows allows in names, travel through UTF-8 as
// their three-byte forms (as WTF-8 does), so every name the system hands out
// can be handed back unchanged. Bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error code: US English where the system has
// it, else the user's language; line breaks are bare, and none at the end.
std::string systemMessage(unsigned long code);

}  // namespace mappack::win32
