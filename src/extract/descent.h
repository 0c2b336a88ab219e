// The one descent over the folders of a package's entries, shared by the
// pass that checks what a directory holds and the pass that stages the tree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "extract/common.h"
#include "platform/fs.h"

namespace mappack::extract {

using DirRef = std::shared_ptr<const fs::Directory>;

// The folders along the last entry's path, held open below a root: a package
// in archive order opens each folder once, however deep it goes, and only
// the levels one path does not share with the last are reached again.
class Descent {
public:
    struct Level {
        DirRef dir;
        // The caller's own value for the level (a mount, a node of names).
        std::uint64_t tag = 0;
    };
    // One step down: name, path[index], in parent.
    struct Step {
        const fs::Directory& parent;
        std::uint64_t parentTag;
        std::size_t index;
        const std::string& name;
        const std::string& where;
    };

    // root must outlive the descent; shownRoot names it in messages.
    Descent(const fs::Directory& root, std::uint64_t rootTag, std::string shownRoot)
        : root_(DirRef{}, &root), rootTag_(rootTag), shownRoot_(std::move(shownRoot)) {}

    // Holds path[0, depth): keeps what the last path shares with it and takes
    // the rest with step, (const Step&) -> Result<std::optional<Level>>, whose
    // nullopt ends the descent there. True when it reached depth.
    template <typename StepDown>
    Result<bool> to(const std::vector<std::string>& path, std::size_t depth, const StepDown& step) {
        keepShared(path, depth);
        while (levels_.size() < depth) {
            const std::size_t index = levels_.size();
            const std::string& name = path[index];
            const std::string where = shown(shownRoot_, path, index + 1);
            Result<std::optional<Level>> next = step(Step{dir(), tag(), index, name, where});
            if (!next) return passUp(next);
            if (!*next) return false;
            levels_.push_back(std::move(**next));
            names_.push_back(name);
            most_ = std::max(most_, levels_.size());
        }
        return true;
    }

    // The deepest level held, the root where none is.
    const fs::Directory& dir() const { return *ref(); }
    const DirRef& ref() const { return levels_.empty() ? root_ : levels_.back().dir; }
    std::uint64_t tag() const { return levels_.empty() ? rootTag_ : levels_.back().tag; }
    std::size_t depth() const { return levels_.size(); }
    // The most levels held at once.
    std::size_t most() const { return most_; }
    // Lets every level go.
    void clear() {
        levels_.clear();
        names_.clear();
    }

private:
    void keepShared(const std::vector<std::string>& path, std::size_t depth) {
        std::size_t same = 0;
        while (same < names_.size() && same < depth && names_[same] == path[same]) ++same;
        levels_.resize(same);
        names_.resize(same);
    }

    DirRef root_;  // owns nothing
    std::uint64_t rootTag_;
    std::string shownRoot_;
    std::vector<Level> levels_;
    std::vector<std::string> names_;
    std::size_t most_ = 0;
};

}  // namespace mappack::extract
