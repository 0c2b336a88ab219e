// What every part of an extraction shares: paths for its messages, and the
// stop at a terminating signal.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/paths.h"
#include "platform/process.h"

namespace mappack::extract {

inline std::string join(const std::string& dir, std::string_view name) { return appendElement(hostPaths(), dir, name); }

// A path for messages: whole up to 2 * ShownTail levels, else the root and
// the last ShownTail levels, so that making one costs the same at any depth.
inline constexpr std::size_t ShownTail = 8;

template <typename NameAt>
std::string shownPath(const std::string& root, std::size_t depth, const NameAt& nameAt) {
    std::string s = root;
    const std::size_t from = depth > 2 * ShownTail ? depth - ShownTail : 0;
    if (from > 0) s = join(s, "...");
    for (std::size_t i = from; i < depth; ++i) s = join(s, nameAt(i));
    return s;
}

inline std::string shown(const std::string& root, const std::vector<std::string>& path, std::size_t depth) {
    return shownPath(root, depth, [&](std::size_t i) -> std::string_view { return path[i]; });
}

// A terminating signal stops the run at the next entry or block.
inline Result<> interrupted(const std::source_location& where = std::source_location::current()) {
    if (const int sig = terminationRequested()) return fail("interrupted by signal " + std::to_string(sig), where);
    return {};
}

}  // namespace mappack::extract
