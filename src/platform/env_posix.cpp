#include <cstdlib>

#include "env.h"

namespace mappack::platform {

std::optional<std::string> getEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace mappack::platform
