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
    // What a layer above the origin was doing when the failure reached it.
    struct Context {
        std::string what;
        std::source_location where;
    };

    Failure() = default;
    explicit Failure(std::string text, FailureKind kind = FailureKind::Trouble,
                     const std::source_location& origin = std::source_location::current())
        : text(std::move(text)), kind(kind), origin(origin) {}

    // The text is handed upward unchanged; callers never wrap it. A layer that
    // means something else by it makes a failure of its own (failBecause).
    std::string text;
    FailureKind kind = FailureKind::Trouble;
    // Where the failure was made: every failure knows it, however it travels.
    std::source_location origin;
    // Innermost first; kept apart from the text, which stays the failing
    // operation's own.
    std::vector<Context> context;
    // The worker thread it happened on; empty for the main thread.
    std::string thread;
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

// A source file as the trace names it: from the source tree's src/ down
// ("pack/archive.cpp"), or its bare name when it lies elsewhere. The
// compiler's spelling may be absolute and, for Windows builds, use either slash.
inline std::string_view sourceFileName(const std::source_location& where) {
    const std::string_view path = where.file_name();
    for (std::size_t i = path.size(); i >= 5; --i) {
        const std::string_view tail = path.substr(i - 5, 5);
        if ((tail[0] == '/' || tail[0] == '\\') && tail.substr(1, 3) == "src" && (tail[4] == '/' || tail[4] == '\\')) {
            return path.substr(i);
        }
    }
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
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
    return std::unexpected(Failure(std::move(text), FailureKind::Trouble, where));
}

inline std::unexpected<Failure> refuse(std::string text,
                                       const std::source_location& where = std::source_location::current()) {
    return std::unexpected(Failure(std::move(text), FailureKind::Refused, where));
}

// A failure made here, of this layer's meaning, because of cause (whose text
// the new one usually quotes): made at where, with cause's origin and context
// kept as context, and its kind and thread.
inline std::unexpected<Failure> failBecause(std::string text, Failure cause,
                                            const std::source_location& where = std::source_location::current()) {
    Failure f(std::move(text), cause.kind, where);
    f.thread = std::move(cause.thread);
    f.context.push_back({"because of " + functionName(cause.origin), cause.origin});
    for (Failure::Context& c : cause.context) f.context.push_back(std::move(c));
    return std::unexpected(std::move(f));
}

inline bool isRefusal(const Failure& f) { return f.kind == FailureKind::Refused; }

// Hands a failure upward from a result of another type. The failure knows
// where it was made; nothing is added on the way.
template <typename T>
std::unexpected<Failure> passUp(Result<T>& r) {
    return std::unexpected(std::move(r.error()));
}

// r, with what this layer was doing added to its failure's trace: for a layer
// whose work gives the failure a meaning its origin cannot know.
template <typename T>
Result<T> within(Result<T> r, std::string_view what,
                 const std::source_location& where = std::source_location::current()) {
    if (!r) r.error().context.push_back({std::string(what), where});
    return r;
}

}  // namespace mappack
