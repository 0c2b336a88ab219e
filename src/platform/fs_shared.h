// Helpers the file-system backends share; not for use outside this folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "platform/fs.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace mappack::fs {

#ifndef _WIN32
// What the POSIX backend's files share.

// How a child is opened for reading: shared, never blocking.
constexpr int ChildReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
std::string reason(int err);
// "op path: reason"
std::unexpected<Failure> sysFail(const char* op, const std::string& path, int err,
                                 const std::source_location& where = std::source_location::current());
#endif

// CallBatch's steps made one call at a time.
void openEach(const Directory& dir, std::span<const std::string_view> names, std::span<std::string> paths,
              std::span<Result<File>> out);
void readEach(std::span<File* const> files, std::span<const std::span<std::uint8_t>> buffers,
              std::span<Result<std::size_t>> out);

}  // namespace mappack::fs
