/*
 * Parses options that each take a string and write it straight into the caller's variable. Options
 * are registered first with stringOption; parse then looks up each name and returns nothing on
 * success, or a Stop whose text includes the usage.
 */
#include "cli/flags.h"

namespace mappack {

// value is kept as a bare pointer and must stay valid until parsing is done.
void FlagSet::stringOption(std::string name, std::string description, std::string* value) {
    options_.push_back({std::move(name), std::move(description), value});
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
    for (const Option& o : options_) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

std::string FlagSet::usage() const {
    std::string text = "Usage of " + program_ + ":\n";
    for (const Option& o : options_) {
        text += "  -" + o.name + " string\n    \t" + o.description + "\n";
    }
    return text;
}

// Values are stored as they are met: a repeated option keeps its last value, and those set before
// a Stop remain.
std::optional<FlagSet::Stop> FlagSet::parse(std::span<const std::string> args) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // An empty argument or a lone "-" counts as an operand and ends the options.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::string_view body(arg);
        body.remove_prefix(1);
        if (body[0] == '-') {
            body.remove_prefix(1);
            if (body.empty()) {  // "--" ends the options and is consumed
                ++i;
                break;
            }
        }
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            return failure(Stop::Why::BadSyntax, "bad flag syntax: " + arg);
        }
        ++i;

        std::string_view name = body;
        std::optional<std::string_view> value;
        // Only the first "=" splits: "-c=a=b" gives "a=b", and "-c=" an empty value.
        if (std::size_t eq = body.find('=', 1); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        const Option* opt = find(name);
        if (!opt) {
            // Reached only when no such option is registered, so a program may define its own "h".
            if (name == "help" || name == "h") return Stop{Stop::Why::Help, usage()};
            return failure(Stop::Why::UndefinedFlag, "flag provided but not defined: -" + std::string(name));
        }
        if (!value) {
            // The next argument is the value even when it looks like an option.
            if (i >= args.size()) {
                return failure(Stop::Why::MissingArgument, "flag needs an argument: -" + std::string(name));
            }
            value = args[i++];
        }
        *opt->value = std::string(*value);
    }
    return std::nullopt;
}

}  // namespace mappack
