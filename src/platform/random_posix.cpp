// Linux random backend: getrandom(2), blocking only until the pool is first seeded.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/random.h"

namespace mappack::platform {

Result<> fillRandom(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("getrandom: ") + std::strerror(errno));
        }
        buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace mappack::platform
