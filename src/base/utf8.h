// UTF-8 sequences, read and written in one place for every layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mappack {

// One sequence read at text[at]. length is never 0 where at < text.size():
// where the bytes are no sequence, it is the longest start of one that was
// going well (at least 1), so that a reader replacing it moves on past them.
struct Utf8Sequence {
    char32_t code = 0;
    std::size_t length = 0;
    bool valid = false;
};

enum class Surrogates {
    Refuse,  // UTF-8 proper
    Allow,   // their three-byte forms read as themselves, as WTF-8 carries them
};

// The shortest form only, and nothing past U+10FFFF.
Utf8Sequence readUtf8(std::string_view text, std::size_t at, Surrogates surrogates = Surrogates::Refuse);

// c's UTF-8 form; a surrogate takes its three-byte form.
void appendUtf8(std::string& out, char32_t c);

}  // namespace mappack
