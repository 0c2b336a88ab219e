// Process environment, as UTF-8.
#pragma once

#include <optional>
#include <string>

namespace mappack::platform {

// nullopt when the variable is not set at all; an empty string when it is set empty.
std::optional<std::string> getEnv(const char* name);

}  // namespace mappack::platform
