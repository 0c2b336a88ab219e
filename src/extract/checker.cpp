/*
 * Tests entry names and, when merging, walks each entry's parent folders in the existing directory
 * to find what would block it. begin() does the work entry by entry; the descent keeps shared
 * folders open between calls, so neighbouring entries reopen little. Depth and mount crossings
 * gather along the way for the caller to read.
 */
#include "extract/checker.h"

#include <algorithm>

#include "zip/entry_rules.h"

namespace mappack::extract {

Checker::Checker(const fs::Directory* into, std::uint64_t mount, std::string root) : root_(std::move(root)) {
    // The descent only points at *into, so that directory must outlive this object or a release().
    if (into) descent_.emplace(*into, mount, root_);
}

Result<> Checker::begin(const zip::Entry& e) {
    if (auto r = interrupted(); !r) return r;
    if (!e.isDir() && isFileRootName(e.name)) {
        fileRoot_ = true;
        return {};
    }
    auto path = extractionPath(e.name, e.isDir(), hostPaths());
    if (!path) return passUp(path);
    // Counts folders only: the file a/b/c.txt and the folder a/b both give 2.
    deepest_ = std::max(deepest_, e.isDir() ? path->size() : path->size() - 1);
    if (!descent_ || path->empty()) return {};
    auto reached = descent_->to(*path, path->size() - 1, [&](const Descent::Step& s) -> Result<std::optional<Descent::Level>> {
        auto info = s.parent.statChildNoFollowIfAny(s.name, s.where);
        if (!info) return passUp(info);
        if (!*info) return std::optional<Descent::Level>();  // new from here down: nothing of the directory is in the way
        if (!(*info)->isDir()) {
            return refuse("cannot extract into " + s.where + ": it is " + fs::kindName((*info)->kind) +
                          ", not a directory");
        }
        auto dir = s.parent.openDirForExtraction(s.name, s.where, **info);
        if (!dir) return passUp(dir);
        auto mount = dir->mountId();
        if (!mount) return passUp(mount);
        // Files cannot move onto another mounted file system in one step:
        // what goes below one is staged on it.
        if (*mount != s.parentTag) {
            std::vector<std::string> at(path->begin(), path->begin() + static_cast<std::ptrdiff_t>(s.index + 1));
            // The descent can leave a folder and enter it again later, so the same crossing may
            // turn up twice.
            if (std::find(mountRoots_.begin(), mountRoots_.end(), at) == mountRoots_.end()) {
                mountRoots_.push_back(std::move(at));
            }
        }
        return Descent::Level{std::make_shared<const fs::Directory>(std::move(*dir)), *mount};
    });
    if (!reached) return passUp(reached);
    if (!*reached) return {};
    const std::string where = shown(root_, *path, path->size());
    auto info = descent_->dir().statChildNoFollowIfAny(path->back(), where);
    if (!info) return passUp(info);
    // These pairs are what mergeIn can handle: folders merge, and a regular file is renamed over
    // another.
    if (!*info || (e.isDir() ? (*info)->isDir() : (*info)->kind == fs::Kind::Regular)) return {};
    return refuse("cannot extract " + where + ": " + fs::kindName((*info)->kind) + " is in the way");
}

// Content is ignored here; the call just lets a signal stop the run inside a long entry.
Result<> Checker::data(ByteView) { return interrupted(); }

void Checker::release() {
    if (descent_) descent_->clear();
}

}  // namespace mappack::extract
