// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/failure.h"

namespace mappack::platform {

// Fills buf entirely or fails; there is no weaker fallback.
Result<> fillRandom(std::span<std::uint8_t> buf);

}  // namespace mappack::platform
