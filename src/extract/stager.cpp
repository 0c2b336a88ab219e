/*
 * Turns package entries into directories and files below a staging root, and gives the directories
 * their modes and times at the end. For each entry, begin makes the missing parents and leaves a
 * small file in memory, an open staged file, or nothing; data and end then act on whichever it
 * left. The directories are also recorded as nodes, which finish walks once all entries are
 * through. Router sits in front of several Stagers and sends each entry to the one with the
 * longest matching prefix.
 */
#include "extract/stager.h"

#include <algorithm>

#include "zip/attributes.h"
#include "zip/entry_rules.h"

namespace mappack::extract {

// The descent's starting tag 0 is the index of the root's node, pushed here first. Tags are node
// indexes from then on.
Stager::Stager(const fs::Directory& root, std::string shownRoot, std::optional<Meta> rootMeta, bool rootEntryCounts)
    : root_(root),
      mask_(fs::creationMask()),
      shownRoot_(std::move(shownRoot)),
      rootEntryCounts_(rootEntryCounts),
      descent_(root, 0, shownRoot_) {
    nodes_.push_back({{}, NoNode, NoNode, rootMeta, {}});
    // The callback holds this, so the Stager has to stay where it was built.
    if (fs::syncsWholeFileSystem()) syncBehind_ = std::make_unique<SyncBehind>([this] { return root_.syncFileSystem(); });
    maker_ = FileMaker::start();
}

// For example, an entry mode of 0666 under a mask of 0022 gives 0644.
std::uint32_t Stager::permissions(const zip::Entry& e) const { return zip::entryPermissions(e) & ~mask_; }

Result<> Stager::begin(const zip::Entry& e) {
    if (auto r = interrupted(); !r) return r;
    auto path = extractionPath(e.name, e.isDir(), hostPaths());
    if (!path) return passUp(path);
    return beginAt(*path, e);
}

Result<> Stager::beginAt(const std::vector<std::string>& path, const zip::Entry& e) {
    const Meta meta{permissions(e), zip::entryWriteTime(e)};
    if (path.empty()) {
        // The root's own mode and time go only to a directory made for it.
        if (rootEntryCounts_) nodes_[0].meta = meta;
        return {};
    }
    // Comes before dir() and tag() are read, as both tell of the folder reached last.
    if (auto r = reachParent(path); !r) return r;
    const fs::Directory& dir = descent_.dir();
    const std::size_t parentNode = static_cast<std::size_t>(descent_.tag());
    const std::string& name = path.back();
    std::string where = shown(shownRoot_, path, path.size());
    if (syncBehind_) syncBehind_->wrote(SyncBehind::PerEntry);
    if (e.isDir()) {
        auto made = dir.createDir(name, where);
        if (!made) return passUp(made);
        // The name was there already, perhaps made as the parent of an earlier entry. A directory
        // is taken as it is; anything else is refused.
        if (!*made) {
            auto info = dir.statChildNoFollowIfAny(name, where);
            if (!info) return passUp(info);
            if (*info && !(*info)->isDir()) {
                return refuse("cannot extract " + where + ": " + fs::kindName((*info)->kind) + " is in the way");
            }
        }
        // An existing node is found again, so a folder first made as a parent gets its mode and
        // time here, and a repeated entry replaces the earlier values.
        nodes_[nodeFor(parentNode, name)].meta = meta;
        return {};
    }
    // The entry's stated size only picks the way; data() checks the real count. A failure from a
    // file handed over earlier ends the run here.
    if (maker_ && e.size <= FileMaker::Largest) {
        if (auto r = maker_->failed(); !r) return r;
        // Holds its own reference to the folder, as the file may be made after the descent has
        // moved on. The time is filled in by end().
        small_ = SmallFile{descent_.ref(), name, std::move(where), {}, meta.perm, 0};
        small_->bytes.reserve(static_cast<std::size_t>(e.size));
        return {};
    }
    auto file = createStagedFile(dir, name, where, meta.perm, fileExact_);
    if (!file) return passUp(file);
    file_ = std::move(*file);
    return {};
}

Result<> Stager::reachParent(const std::vector<std::string>& path) {
    // The last name is left out: for a/b/f the folders a and b are reached.
    auto reached = descent_.to(path, path.size() - 1, [&](const Descent::Step& s) -> Result<std::optional<Descent::Level>> {
        auto made = s.parent.createDir(s.name, s.where);
        if (!made) return passUp(made);
        auto info = s.parent.statChildNoFollowIfAny(s.name, s.where);
        if (!info) return passUp(info);
        if (!*info) return fail("open " + s.where + ": it changed during the extraction");
        if (!(*info)->isDir()) {
            return refuse("cannot extract into " + s.where + ": it is " + fs::kindName((*info)->kind) +
                          ", not a directory");
        }
        auto dir = s.parent.openDirForExtraction(s.name, s.where, **info);
        if (!dir) return passUp(dir);
        // The node gets no meta here, so finish() leaves this folder's mode and time alone unless
        // an entry of its own sets them.
        return Descent::Level{std::make_shared<const fs::Directory>(std::move(*dir)),
                              nodeFor(static_cast<std::size_t>(s.parentTag), s.name)};
    });
    if (!reached) return passUp(reached);
    return {};
}

Result<> Stager::placeAt(const std::vector<std::string>& path, const zip::Entry& e, const Placer& place) {
    if (auto r = interrupted(); !r) return r;
    if (path.empty() || e.isDir()) return fail("cannot place " + zip::printableName(e.name) + ": it is no file below the root");
    if (auto r = reachParent(path); !r) return r;
    if (syncBehind_) syncBehind_->wrote(SyncBehind::PerEntry);
    const Meta meta{permissions(e), zip::entryWriteTime(e)};
    auto later = place(descent_.ref(), path.back(), shown(shownRoot_, path, path.size()), meta);
    if (!later) return passUp(later);
    // Kept with the parent's node, so that finish() can reach the file by name from the open
    // folder.
    if (*later) nodes_[static_cast<std::size_t>(descent_.tag())].later.emplace_back(path.back(), meta);
    return {};
}

Result<> Stager::data(ByteView bytes) {
    if (auto r = interrupted(); !r) return r;
    if (syncBehind_) syncBehind_->wrote(bytes.size());
    if (small_) {
        // Counts the bytes really received, so an entry that understated its size still stays in
        // memory up to the limit.
        if (small_->bytes.size() + bytes.size() <= FileMaker::Largest) {
            small_->bytes.insert(small_->bytes.end(), bytes.begin(), bytes.end());
            return {};
        }
        // More than the entry said: written as it comes after all.
        auto file = createStagedFile(*small_->dir, small_->name, small_->where, small_->perm, fileExact_);
        if (!file) return passUp(file);
        file_ = std::move(*file);
        // From here file_ takes over: with small_ empty, later data() calls and end() go to the
        // open file. The bytes held so far are written before the new ones, to keep their order.
        const SmallFile f = std::move(*small_);
        small_.reset();
        if (auto r = file_->write(f.bytes); !r) return r;
    }
    // A root or directory entry opened no file, so its bytes are passed over.
    if (!file_) return {};
    return file_->write(bytes);
}

Result<> Stager::end(const zip::Entry& e) {
    if (small_) {
        small_->mtime = zip::entryWriteTime(e);
        SmallFile f = std::move(*small_);
        small_.reset();
        // If the maker does not take the file, it is made here, before end() returns.
        if (maker_->offer(f)) return {};
        return f.make();
    }
    if (!file_) return {};
    auto r = finishStagedFile(*file_, permissions(e), fileExact_, zip::entryWriteTime(e));
    file_.reset();
    return r;
}

Result<> Stager::finish() {
    file_.reset();
    small_.reset();
    // The maker's files must all be in place before the walk: a file added later would change its
    // folder's time, and might be barred by the folder's final mode.
    if (maker_) {
        if (auto r = maker_->drain(); !r) return r;
        maker_.reset();
    }
    descent_.clear();
    if (syncBehind_) {
        if (auto r = syncBehind_->stop(); !r) return r;
    }
    // dir is empty for the root, which is borrowed through root_. next is the child node to visit
    // next.
    struct Frame {
        std::size_t node;
        std::optional<fs::Directory> dir;
        std::size_t next;
    };
    std::vector<Frame> frames;
    frames.push_back({0, std::nullopt, nodes_[0].firstChild});
    while (!frames.empty()) {
        Frame& f = frames.back();
        const fs::Directory& dir = f.dir ? *f.dir : root_;
        if (f.next != NoNode) {
            const std::size_t c = f.next;
            // Moved on before the push below, which may reallocate frames and leave f dangling.
            f.next = nodes_[c].nextSibling;
            const std::string where = shownPath(shownRoot_, frames.size(), [&](std::size_t i) -> std::string_view {
                return nodes_[i + 1 < frames.size() ? frames[i + 1].node : c].name;
            });
            auto info = dir.statChildNoFollowIfAny(nodes_[c].name, where);
            if (!info) return passUp(info);
            if (!*info || !(*info)->isDir()) return fail("open " + where + ": it changed during the extraction");
            auto child = dir.openDir(nodes_[c].name, where, **info);
            if (!child) return passUp(child);
            frames.push_back({c, std::move(*child), nodes_[c].firstChild});
            continue;
        }
        // No child folders are left. The late files come before the folder's own mode, which could
        // bar reaching them by name.
        for (const auto& [name, meta] : nodes_[f.node].later) {
            const std::string where = shownPath(shownRoot_, frames.size(), [&](std::size_t i) -> std::string_view {
                return i + 1 < frames.size() ? std::string_view(nodes_[frames[i + 1].node].name) : std::string_view(name);
            });
            auto file = dir.openFileForAttributes(name, where);
            if (!file) return passUp(file);
            if (auto r = file->setPermissions(meta.perm); !r) return r;
            if (auto r = file->setWriteTime(*meta.mtime); !r) return r;
            if (auto r = file->close(); !r) return r;
        }
        if (const auto& meta = nodes_[f.node].meta) {
            if (auto r = dir.setPermissions(meta->perm); !r) return r;
            // The root's meta may carry a mode without a time.
            if (meta->mtime) {
                if (auto r = dir.setWriteTime(*meta->mtime); !r) return r;
            }
        }
        frames.pop_back();
    }
    return {};
}

std::size_t Stager::child(std::size_t parent, std::string_view name) const {
    auto it = index_.find(key(parent, name));
    return it == index_.end() ? NoNode : it->second;
}

// The slash ends the number, so keys stay distinct: parent 12 with name 3 gives 12/3, and parent 1
// with name 23 gives 1/23.
std::string Stager::key(std::size_t parent, std::string_view name) {
    std::string k = std::to_string(parent);
    k += '/';
    return k.append(name);
}

std::size_t Stager::nodeFor(std::size_t parent, const std::string& name) {
    const std::string k = key(parent, name);
    if (auto it = index_.find(k); it != index_.end()) return it->second;
    const std::size_t n = nodes_.size();
    // The new node goes to the front of its parent's child list, so siblings are visited newest
    // first. Links are indexes, as push_back may move the nodes.
    nodes_.push_back({name, NoNode, nodes_[parent].firstChild, std::nullopt, {}});
    nodes_[parent].firstChild = n;
    index_.emplace(k, n);
    return n;
}

Result<> Router::begin(const zip::Entry& e) {
    if (auto r = interrupted(); !r) return r;
    auto path = extractionPath(e.name, e.isDir(), hostPaths());
    if (!path) return passUp(path);
    // The first area has no prefix and so fits every path.
    const Area* best = &areas_[0];
    for (const Area& a : areas_) {
        // Only a longer prefix replaces the best so far. The check against the path's length keeps
        // std::equal from reading past its end.
        if (a.prefix.size() > best->prefix.size() && a.prefix.size() <= path->size() &&
            std::equal(a.prefix.begin(), a.prefix.end(), path->begin())) {
            best = &a;
        }
    }
    current_ = best->stager;
    // With a prefix of maps, the path maps/a goes on as a, and maps itself as an empty path, which
    // beginAt takes for that staging's root.
    const std::vector<std::string> rest(path->begin() + static_cast<std::ptrdiff_t>(best->prefix.size()), path->end());
    return current_->beginAt(rest, e);
}

}  // namespace mappack::extract
