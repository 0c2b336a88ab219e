/*
 * Converts Unix seconds to the file clock, whose time points are what last_write_time takes.
 */
#include <chrono>

#include "temp_tree.h"

namespace mappack::test {

void setWriteTime(const std::filesystem::path& p, std::int64_t unixSeconds) {
    using namespace std::chrono;
    std::filesystem::last_write_time(p, file_clock::from_sys(sys_seconds{seconds{unixSeconds}}));
}

}  // namespace mappack::test
