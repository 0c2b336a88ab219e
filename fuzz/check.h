// What a fuzz target does when a property breaks: says which, shows the input
// and aborts, which every engine and the replay driver report as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace mappack::fuzz {

inline void require(bool holds, const char* property, std::string_view input, std::string_view got = {}) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\ninput: ", property);
    for (const char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fputs("\ngot: ", stderr);
    std::fwrite(got.data(), 1, got.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace mappack::fuzz
