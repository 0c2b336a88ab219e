// The one failure value every fallible operation returns.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mappack {

// What a failure means for the run, and so for its exit status.
enum class FailureKind {
    Trouble,  // the run's own: I/O, resources, settings
    Refused,  // the input is not what it must be: a damaged package, an archive that lies
    Usage,    // the command line
};

struct Failure {
    Failure() = default;
    Failure(std::string text, std::vector<std::string> trace, FailureKind kind = FailureKind::Trouble)
        : text(std::move(text)), trace(std::move(trace)), kind(kind) {}

    // The text is handed upward unchanged; callers never wrap it.
    std::string text;
    // Names of the calls the failure passed through, innermost first. Kept apart
    // from the text so that the message stays exactly the failing operation's own.
    std::vector<std::string> trace;
    FailureKind kind = FailureKind::Trouble;
    // The worker thread it happened on; empty for the main thread.
    std::string thread;

    // Adds the function at where, unless it is the innermost frame already.
    void passedThrough(const std::source_location& where);
};

// The bare name of the function at a source location: "walkTree" for
// "mappack::Result<> mappack::{anonymous}::TreeArchiver::walkTree(...)".
std::string functionName(const std::source_location& where);

inline std::string functionName(const std::source_location& where) {
    const std::string_view full = where.function_name();
    // The parameter list opens at the first "(" outside template arguments;
    // inside a lambda that names the enclosing function.
    int depth = 0;
    std::size_t open = full.size();
    for (std::size_t i = 0; i < full.size(); ++i) {
        const char c = full[i];
        if (c == '<') ++depth;
        if (c == '>' && depth > 0) --depth;
        if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    std::size_t start = open;
    auto isWord = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    while (start > 0 && isWord(full[start - 1])) --start;
    if (start == open) return "unknown";
    return std::string(full.substr(start, open - start));
}

inline void Failure::passedThrough(const std::source_location& where) {
    std::string name = functionName(where);
    if (trace.empty() || trace.back() != name) trace.push_back(std::move(name));
}

// A result nobody may drop: a failure that is not looked at is a lost failure.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Failure> {
public:
    using std::expected<T, Failure>::expected;
    Result() = default;
    Result(std::expected<T, Failure> e) : std::expected<T, Failure>(std::move(e)) {}
};

inline std::unexpected<Failure> fail(std::string text,
                                     const std::source_location& where = std::source_location::current()) {
    Failure f;
    f.text = std::move(text);
    f.passedThrough(where);
    return std::unexpected(std::move(f));
}

inline std::unexpected<Failure> refuse(std::string text,
                                       const std::source_location& where = std::source_location::current()) {
    Failure f;
    f.text = std::move(text);
    f.kind = FailureKind::Refused;
    f.passedThrough(where);
    return std::unexpected(std::move(f));
}

inline bool isRefusal(const Failure& f) { return f.kind == FailureKind::Refused; }

// Hands a failure upward from a result of another type, naming the caller.
template <typename T>
std::unexpected<Failure> passUp(Result<T>& r, const std::source_location& where = std::source_location::current()) {
    r.error().passedThrough(where);
    return std::unexpected(std::move(r.error()));
}

// Names the caller in a failed result on its way up.
template <typename T>
Result<T> traced(Result<T> r, const std::source_location& where = std::source_location::current()) {
    if (!r) r.error().passedThrough(where);
    return r;
}

}  // namespace mappack
