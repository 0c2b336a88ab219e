// Pass 1 beside the archive's own checks: what -x and -u check before
// anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "extract/descent.h"
#include "platform/fs.h"
#include "zip/reader.h"

namespace mappack::extract {

// The names, how deep the tree goes, and, merging into an existing
// directory, what stands in each entry's way there.
class Checker final : public zip::EntrySink {
public:
    // into: the directory merged into, on the file system mount; null where
    // the tree is made or replaces one whole. root names it in messages.
    Checker(const fs::Directory* into, std::uint64_t mount, std::string root);

    Result<> begin(const zip::Entry& e) override;
    Result<> data(ByteView) override;
    Result<> end(const zip::Entry&) override { return {}; }

    // Lets the folders held go.
    void release();
    std::size_t deepest() const { return deepest_; }
    // The most folders of the directory held open at once.
    std::size_t heldMost() const { return descent_ ? descent_->most() : 0; }
    // Whether the package is one file, not a tree.
    bool fileRoot() const { return fileRoot_; }
    // Folders of the directory where another file system is mounted, below which entries go.
    const std::vector<std::vector<std::string>>& mountRoots() const { return mountRoots_; }

private:
    std::optional<Descent> descent_;
    std::string root_;
    std::vector<std::vector<std::string>> mountRoots_;
    std::size_t deepest_ = 0;
    bool fileRoot_ = false;
};

}  // namespace mappack::extract
