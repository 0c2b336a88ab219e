// Threads and memory that may be refused: the library reports both by
// throwing, and here they become failures like any other.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/failure.h"

namespace mappack {

// Short enough for the string's own storage: building it allocates nothing.
inline Failure outOfMemory(const std::source_location& where = std::source_location::current()) {
    return Failure("out of memory", FailureKind::Trouble, where);
}

// f's result, or out of memory where an allocation in f was refused: for the
// work of threads, which have no caller to catch it.
template <typename F>
auto orOutOfMemory(F&& f, const std::source_location& where = std::source_location::current()) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return std::unexpected(outOfMemory(where));
    }
}

// Why a thread could not start (a process or thread limit, no room for its
// stack). name names it in the message: "hasher".
inline Failure threadStartFailure(std::string_view name, const std::system_error& e,
                                  const std::source_location& where = std::source_location::current()) {
    std::string reason = e.code().message();
    // Lowered to read as the tail of "op object: reason", as system errors do.
    if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    std::string text = "start the ";
    text.append(name).append(" thread: ").append(reason);
    return fail(std::move(text), where).error();
}

}  // namespace mappack
