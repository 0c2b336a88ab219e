// Known-answer tests' bytes written as hex, independent of the code under test.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace mappack::test {

inline Bytes hex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

inline std::string toHex(ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

inline ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace mappack::test
