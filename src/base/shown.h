// Text as it is shown on a terminal or in a log: names in it come from
// packages, and a name must not be able to move the cursor, recolour the
// screen, start a line of its own or read otherwise than it is spelt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mappack {

// Whether a code point is one of those that show as nothing or rearrange the
// text around them: Unicode's format characters (category Cf: the
// bidirectional embeddings, overrides, isolates and marks, the zero-width
// space and joiners, the word joiner, the byte-order mark, the tags...) and
// the line and paragraph separators U+2028 and U+2029.
bool isFormatCharacter(char32_t c);

// text with C0 controls as \t, \n, \r or \xHH, DEL as \x7f, the C1 controls
// U+0080 to U+009F and the format characters above as \u0080, \u202e...
// (\U000e0001 past U+FFFF), and every byte that is not part of UTF-8 as \xHH;
// hex digits in lowercase. Anything else, the backslash too, stays as it is.
std::string shownText(std::string_view text);

}  // namespace mappack
