// The option parser on any argument list (the input split at NUL bytes):
// parsing goes on with -c unset or set to a value from the arguments, or stops
// with the usage text alone (help) or with one of the three messages about an
// argument that is really there, followed by the usage text, and says which.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/flags.h"

using mappack::fuzz::require;

namespace {

const std::string Usage = "Usage of prog:\n  -c string\n    \t地图包路径\n";

std::vector<std::string> splitArgs(std::string_view input) {
    std::vector<std::string> args;
    if (input.empty()) return args;
    std::size_t start = 0;
    while (true) {
        const std::size_t nul = input.find('\0', start);
        args.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) return args;
        start = nul + 1;
    }
}

// The option name an argument spells with one or two dashes, without any "=value".
std::string_view nameIn(std::string_view arg) {
    if (!arg.starts_with('-')) return {};
    arg.remove_prefix(1);
    if (arg.starts_with('-')) arg.remove_prefix(1);
    const std::size_t eq = arg.find('=', 1);
    return eq == std::string_view::npos ? arg : arg.substr(0, eq);
}

bool isBadSyntax(std::string_view arg) {
    return arg.starts_with("---") || arg.starts_with("-=") || arg.starts_with("--=");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> args = splitArgs(input);

    // No argument holds a NUL, so this cannot be a value the parser set.
    const std::string unset("\0unset", 6);
    std::string value = unset;
    mappack::FlagSet flags("prog");
    flags.stringOption("c", "地图包路径", &value);
    const auto stop = flags.parse(args);

    if (!stop) {
        bool fromArgs = value == unset;
        for (const std::string& a : args) {
            const std::size_t eq = a.find('=');
            fromArgs = fromArgs || a == value || (eq != std::string::npos && a.substr(eq + 1) == value);
        }
        require(fromArgs, "-c is set only to a value from the arguments", input, value);
        return 0;
    }
    using Why = mappack::FlagSet::Stop::Why;
    if (stop->why == Why::Help) {
        require(stop->text == Usage, "help writes the usage text alone", input, stop->text);
        bool asked = false;
        for (const std::string& a : args) asked = asked || nameIn(a) == "h" || nameIn(a) == "help";
        require(asked, "help is given only when asked for", input, stop->text);
        return 0;
    }
    require(stop->text.ends_with("\n" + Usage), "a parsing failure ends with the usage text", input, stop->text);
    const std::string line = stop->text.substr(0, stop->text.size() - Usage.size() - 1);

    bool known = false;
    for (const std::string& a : args) {
        if (isBadSyntax(a)) known = known || line == "bad flag syntax: " + a;
        const std::string_view name = nameIn(a);
        if (!name.empty() && !isBadSyntax(a) && name != "c" && name != "h" && name != "help") {
            known = known || line == "flag provided but not defined: -" + std::string(name);
        }
    }
    if (!args.empty() && (args.back() == "-c" || args.back() == "--c")) {
        known = known || line == "flag needs an argument: -c";
    }
    require(known, "a parsing failure is one of the three messages about an argument given", input, line);
    const bool told = stop->why == Why::BadSyntax         ? line.starts_with("bad flag syntax: ")
                      : stop->why == Why::UndefinedFlag   ? line.starts_with("flag provided but not defined: ")
                      : stop->why == Why::MissingArgument ? line.starts_with("flag needs an argument: ")
                                                          : false;
    require(told, "the parser says what happened as its message does", input, line);
    return 0;
}
