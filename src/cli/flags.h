// Command-line options: single-dash or double-dash names, "name value" or
// "name=value"; parsing ends at the first argument that is not an option,
// and whatever follows is ignored.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mappack {

class FlagSet {
public:
    // program: the name shown in the usage text.
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    void stringOption(std::string name, std::string description, std::string* value);

    // Why parsing ends the run, and what to write to standard error. The
    // status it leads to is the program's to say.
    struct Stop {
        enum class Why { Help, UndefinedFlag, MissingArgument, BadSyntax };
        Why why;
        std::string text;
    };
    std::optional<Stop> parse(std::span<const std::string> args);

    std::string usage() const;

private:
    struct Option {
        std::string name;
        std::string description;
        std::string* value;
    };
    const Option* find(std::string_view name) const;
    Stop failure(Stop::Why why, std::string message) const { return {why, std::move(message) + "\n" + usage()}; }

    std::string program_;
    std::vector<Option> options_;  // in the order the usage lists them
};

}  // namespace mappack
