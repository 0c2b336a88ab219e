// Lexical path rules. They take the host's conventions as a parameter so that
// both hosts' rules can be checked on either host.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.h"

namespace mappack {

struct PathStyle {
    bool windows = false;
    char separator() const { return windows ? '\\' : '/'; }
    bool isSeparator(char c) const { return c == '/' || (windows && c == '\\'); }
};

inline constexpr PathStyle posixPaths{false};
inline constexpr PathStyle windowsPaths{true};

// The running host's rules; defined by the file-system backend.
const PathStyle& hostPaths();

// Output file name for a map directory: its last "/"-separated element + ".zip".
// Only "/" separates here, on every host.
std::string outputNameFor(std::string_view mapDir);

// Shortest equivalent path by purely lexical processing; on Windows every "/"
// becomes "\".
std::string cleanPath(const PathStyle& style, std::string_view path);
std::string joinPath(const PathStyle& style, std::string_view dir, std::string_view name);
// target relative to base, both cleaned first; compared case-insensitively on Windows.
Result<std::string> relativePath(const PathStyle& style, std::string_view base, std::string_view target);
bool endsWithSeparator(const PathStyle& style, std::string_view path);

}  // namespace mappack
