// Parts of the file-system layer that every backend shares.
#include "fs.h"

#include <utility>

#include "../paths.h"
#include "fs_shared.h"
#include "random.h"

namespace mappack::fs {

Temporary::Temporary(Temporary&& o) noexcept
    : file_(std::move(o.file_)), name_(std::exchange(o.name_, {})), pendingDeletion_(o.pendingDeletion_) {}

Temporary& Temporary::operator=(Temporary&& o) noexcept {
    if (this != &o) {
        discard();
        file_ = std::move(o.file_);
        name_ = std::exchange(o.name_, {});
        pendingDeletion_ = o.pendingDeletion_;
    }
    return *this;
}

Temporary::~Temporary() { discard(); }

Result<std::string> temporaryNameBeside(const std::string& target) {
    std::uint8_t noise[6];
    if (auto r = platform::fillRandom(noise); !r) return passUp(r);
    const PathStyle& style = hostPaths();
    std::size_t dirEnd = target.size();
    while (dirEnd > 0 && !style.isSeparator(target[dirEnd - 1]) && !(style.windows && target[dirEnd - 1] == ':')) {
        --dirEnd;
    }
    std::string name = target.substr(0, dirEnd) + ".mappack-";
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t b : noise) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name + ".tmp";
}

}  // namespace mappack::fs
