// Names as Windows holds them: UTF-16 code units. Portable, so that the
// rules that depend on them can be checked on either host.
#pragma once

#include <string>
#include <string_view>

namespace mappack {

// Unpaired surrogates, which Windows allows in names, travel through UTF-8 as
// their three-byte forms (as WTF-8 does) and come back as themselves; any
// other start of a sequence that is not UTF-8 becomes one U+FFFD.
std::u16string utf16FromWtf8(std::string_view utf8);

}  // namespace mappack
