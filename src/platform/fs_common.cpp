// Parts of the file-system layer that every backend shares.
#include "fs.h"

namespace mappack::fs {

Replacement::Replacement(Replacement&& o) noexcept
    : file_(std::move(o.file_)), target_(std::move(o.target_)), tempPath_(std::move(o.tempPath_)),
      committed_(o.committed_) {
    o.tempPath_.clear();
    o.committed_ = true;
}

Replacement::~Replacement() {
    if (!committed_) discard();
}

}  // namespace mappack::fs
