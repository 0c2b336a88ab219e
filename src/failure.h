// The one failure value every fallible operation returns.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace mappack {

struct Failure {
    // The text is handed upward unchanged; callers never wrap it.
    std::string text;
    // Names of the calls the failure passed through, innermost first. Kept apart
    // from the text so that the message stays exactly the failing operation's own.
    std::vector<std::string> trace;

    Failure at(std::string frame) && {
        trace.push_back(std::move(frame));
        return std::move(*this);
    }
};

template <typename T = void>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string text, std::string frame) {
    return std::unexpected(Failure{std::move(text), {std::move(frame)}});
}

// Hands a failure upward from a result of another type, naming the caller.
template <typename T>
std::unexpected<Failure> passUp(Result<T>& r, const char* frame = nullptr) {
    if (frame) r.error().trace.emplace_back(frame);
    return std::unexpected(std::move(r.error()));
}

// Adds a frame to a failed result on its way up.
template <typename T>
Result<T> traced(Result<T> r, const char* frame) {
    if (!r) r.error().trace.emplace_back(frame);
    return r;
}

}  // namespace mappack
