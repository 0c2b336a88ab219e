#include <cstdlib>
#include <cstring>

#include "platform/env.h"

namespace mappack::platform {

std::optional<std::string> getEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace mappack::platform

namespace mappack::platform {

void scrubEnv(const char* name) {
    // The value lives in the environment block the process started with, which
    // is also what others read through /proc.
    if (char* v = std::getenv(name)) ::explicit_bzero(v, std::strlen(v));
}

}  // namespace mappack::platform
