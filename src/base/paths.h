// Lexical path rules. They take the host's conventions as a parameter so that
// both hosts' rules can be checked on either host.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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
// dir, a separator unless dir is empty or ends with one, and name: nothing cleaned.
std::string appendElement(const PathStyle& style, std::string_view dir, std::string_view name);

// Where path's last element starts: past its last separator, or on Windows
// past a drive's colon ("C:name"); 0 where it has neither.
std::size_t lastElementAt(const PathStyle& style, std::string_view path);
// The directory path lies in, as the system takes it, and its last element:
// "." where path names no directory, a lone root separator and "C:" kept
// whole, else without the separator before the element.
std::pair<std::string, std::string> splitPath(const PathStyle& style, std::string_view path);
// target relative to base, both cleaned first; compared case-insensitively on Windows.
Result<std::string> relativePath(const PathStyle& style, std::string_view base, std::string_view target);
bool endsWithSeparator(const PathStyle& style, std::string_view path);

}  // namespace mappack
