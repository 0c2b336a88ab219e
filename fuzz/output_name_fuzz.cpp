// The output name of any -c text: a ".zip" name whose base is the text's last
// "/"-separated element, so that it never names a file in another directory
// than the rule says.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "check.h"

using mappack::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view dir(reinterpret_cast<const char*>(data), size);
    const std::string name = mappack::outputNameFor(dir);
    require(name.ends_with(".zip"), "the output name ends in .zip", dir, name);

    const std::string_view base = std::string_view(name).substr(0, name.size() - 4);
    const std::size_t last = dir.find_last_not_of('/');
    if (dir.empty()) {
        require(base == ".", "an empty text names the current directory", dir, name);
    } else if (last == std::string_view::npos) {
        require(base == "/", "a text of slashes only has the base /", dir, name);
    } else {
        const std::string_view trimmed = dir.substr(0, last + 1);
        require(!base.empty() && base.find('/') == std::string_view::npos, "the base is one element", dir, name);
        require(trimmed.ends_with(base), "the base is the text's last element", dir, name);
        const std::size_t before = trimmed.size() - base.size();
        require(before == 0 || trimmed[before - 1] == '/', "the base is a whole element", dir, name);
    }
    return 0;
}
