// Base64 as RFC 4648 writes it (standard alphabet, padded): the text form of
// keys and signatures. A format, not a cipher; nothing secret passes through
// it without its caller wiping the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace mappack {

std::string base64Encode(ByteView bytes);

// Only the one text base64Encode gives for some bytes: padding where it must
// be and nowhere else, no spaces or line breaks, unused bits zero. Anything
// else is nullopt.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace mappack
