// Both hosts' cleaning rules: a clean path cleans to itself, so reading a
// cleaned path again (a walk root, a joined name) never changes what it names.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "check.h"

using mappack::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const mappack::PathStyle& style : {mappack::posixPaths, mappack::windowsPaths}) {
        const std::string once = mappack::cleanPath(style, input);
        require(!once.empty(), "a path never cleans to nothing", input);
        const std::string twice = mappack::cleanPath(style, once);
        require(twice == once, style.windows ? "Windows cleaning is idempotent" : "POSIX cleaning is idempotent",
                input, once + " -> " + twice);
        if (style.windows) require(once.find('/') == std::string::npos, "Windows cleaning turns every / into \\", input, once);
    }
    return 0;
}
