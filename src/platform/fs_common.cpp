// Parts of the file-system layer that every backend shares.
#include "platform/fs.h"

#include <algorithm>
#include <utility>

#include "platform/fs_shared.h"

namespace mappack::fs {

// Words object kinds for messages and builds the larger file steps out of a backend's single
// calls. The batch loops make one call per item and put its result at the same index, which is
// what grouped calls fall back to. The full reads repeat a single read until the buffer is full or
// the file ends. A temporary's moves and destructor pass on or give up its name through discard().
const char* kindName(Kind k) {
    switch (k) {
        case Kind::Regular: return "a regular file";
        case Kind::Directory: return "a directory";
        case Kind::Symlink: return "a symbolic link";
        case Kind::NamedPipe: return "a named pipe";
        case Kind::Socket: return "a socket";
        case Kind::BlockDevice: return "a block device";
        case Kind::CharDevice: return "a character device";
        default: return "an irregular object (a junction or a device)";
    }
}

const char* notAFileName(Kind k) { return isSpecial(k) ? kindName(k) : "not a regular file"; }

// The cheaper hint is enough unless it may match one of the others; only then is the full identity
// asked for.
Result<FileInfo> infoAgainst(const File& f, std::span<const FileInfo> others) {
    auto info = f.info(File::Id::HintOnly);
    if (info && std::any_of(others.begin(), others.end(), [&](const FileInfo& x) { return maySameObject(x, *info); })) {
        return f.info();
    }
    return info;
}

void openEach(const Directory& dir, std::span<const std::string_view> names, std::span<std::string> paths,
              std::span<Result<File>> out) {
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = dir.openFile(names[i], paths[i], false);
}

void readEach(std::span<File* const> files, std::span<const std::span<std::uint8_t>> buffers,
              std::span<Result<std::size_t>> out) {
    for (std::size_t i = 0; i < files.size(); ++i) out[i] = files[i]->read(buffers[i]);
}

bool isSpecial(Kind k) {
    return k == Kind::NamedPipe || k == Kind::Socket || k == Kind::BlockDevice || k == Kind::CharDevice;
}

// A count below the buffer's size means the file ended: for 10 bytes, reads of 6 and 0 return 6.
// An error drops the count, though buf may already be partly filled.
Result<std::size_t> File::readFull(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = read(buf.subspan(got));
        if (!n) return passUp(n);
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

Result<std::size_t> File::readFullAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = readAt(buf.subspan(got), offset + got);
        if (!n) return passUp(n);
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// The source's name must end up empty: with its file gone, its discard() would unlink the name
// without comparing objects.
Temporary::Temporary(Temporary&& o) noexcept
    : file_(std::move(o.file_)),
      name_(std::exchange(o.name_, {})),
      names_(o.names_),
      pendingDeletion_(o.pendingDeletion_) {}

Temporary& Temporary::operator=(Temporary&& o) noexcept {
    // Without this check, self-assignment would discard the very file being kept.
    if (this != &o) {
        discard();
        file_ = std::move(o.file_);
        name_ = std::exchange(o.name_, {});
        names_ = o.names_;
        pendingDeletion_ = o.pendingDeletion_;
    }
    return *this;
}

Temporary::~Temporary() { discard(); }

}  // namespace mappack::fs
