// CallBatch where the host has no way to group calls: each is made on its own.
#include "platform/fs.h"
#include "platform/fs_shared.h"

namespace mappack::fs {

struct CallBatch::Ring {};
CallBatch::CallBatch() = default;
CallBatch::~CallBatch() = default;
bool CallBatch::grouped() { return false; }
void CallBatch::openFiles(const Directory& dir, std::span<const std::string_view> names, std::span<std::string> paths,
                          std::span<Result<File>> out) {
    openEach(dir, names, paths, out);
}
void CallBatch::reads(std::span<File* const> files, std::span<const std::span<std::uint8_t>> buffers,
                      std::span<Result<std::size_t>> out) {
    readEach(files, buffers, out);
}
void CallBatch::closeAll(std::span<File> files) {
    for (File& f : files) f = File();
}

}  // namespace mappack::fs
