// Text as it is shown on a terminal or in a log: names in it come from
// packages, and a name must not be able to move the cursor, recolour the
// screen or start a line of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mappack {

// The length of the UTF-8 sequence that starts at text[at] (shortest form, no
// surrogates, U+10FFFF at most), or 0 where text[at] starts none.
std::size_t utf8Length(std::string_view text, std::size_t at);

// text with C0 controls as \t, \n, \r or \xHH, DEL as \x7f, the C1 controls
// U+0080 to U+009F as \u0080 to \u009f and every byte that is not part of
// UTF-8 as \xHH. Anything else, the backslash too, stays as it is.
std::string shownText(std::string_view text);

}  // namespace mappack
