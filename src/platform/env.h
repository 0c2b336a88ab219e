// Process environment, as UTF-8.
#pragma once

#include <optional>
#include <string>

namespace mappack::platform {

// nullopt when the variable is not set at all; an empty string when it is set empty.
std::optional<std::string> getEnv(const char* name);

// Overwrites a variable's value where the process keeps it, for secrets that
// must not outlive their use; the variable reads as empty afterwards.
void scrubEnv(const char* name);

}  // namespace mappack::platform
