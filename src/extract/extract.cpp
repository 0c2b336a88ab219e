#include "extract/extract.h"

#include <algorithm>
#include <tuple>

#include "extract/checker.h"
#include "extract/commit.h"
#include "extract/common.h"
#include "extract/stager.h"

namespace mappack {

using extract::join;
using extract::shown;

namespace {

// Descriptors beside the tree's: standard streams, the package, the staging's holders.
constexpr std::size_t SpareHandles = 64;

}  // namespace

// A folder of the directory merged into that is another mounted file system, and its own staging.
struct Extraction::Mount {
    std::vector<std::string> prefix;
    std::string shown;
    fs::Directory target;
    extract::Staging staging;
    std::unique_ptr<extract::Stager> stager;
};

std::unique_ptr<Extraction> Extraction::prepare(const std::string& dir, ExtractMode mode) {
    std::unique_ptr<Extraction> x(new Extraction(dir, mode));
    // Read while this is the only thread.
    (void)fs::creationMask();
    x->look();
    x->checker_ = std::make_unique<extract::Checker>(x->into_ ? &*x->into_ : nullptr, x->intoMount_, dir);
    return x;
}

Extraction::Extraction(std::string dir, ExtractMode mode) : dir_(std::move(dir)), mode_(mode) {}

Extraction::~Extraction() {
    // A way out that neither committed nor discarded leaves no staging.
    (void)removeStaging();
}

zip::EntrySink& Extraction::checker() { return *checker_; }

namespace {

// A path's parent and last element, lexically; nullopt where the last element
// is no name of its own ("", "." or "..").
std::optional<std::pair<std::string, std::string>> splitLast(std::string path) {
    const PathStyle& style = hostPaths();
    while (path.size() > 1 && style.isSeparator(path.back())) path.pop_back();
    const std::size_t cut = lastElementAt(style, path);
    std::string name = path.substr(cut);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string parent = path.substr(0, cut);
    if (parent.empty()) parent = ".";
    return std::pair{std::move(parent), std::move(name)};
}

// "a/." and "a/./" name a itself, which is what has to be made.
std::string withoutDotTail(std::string path) {
    const PathStyle& style = hostPaths();
    for (;;) {
        while (path.size() > 1 && style.isSeparator(path.back())) path.pop_back();
        if (path.size() < 2 || path.back() != '.' || !style.isSeparator(path[path.size() - 2])) return path;
        path.pop_back();
    }
}

// The folders of path that are missing, made from the top down.
Result<> makeParents(const std::string& path) {
    std::vector<std::string> missing;
    for (std::string at = withoutDotTail(path);;) {
        auto looked = fs::statNoFollowIfAny(at);
        if (!looked) return passUp(looked);
        if (*looked) break;
        missing.push_back(at);
        auto up = splitLast(at);
        if (!up) break;  // making it says what is wrong
        at = withoutDotTail(up->first);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto made = fs::createDirectory(*it); !made) return passUp(made);
    }
    return {};
}

}  // namespace

void Extraction::look() {
    auto looked = fs::statNoFollowIfAny(dir_);
    if (!looked) {
        trouble_ = looked.error();
        return;
    }
    if (mode_ == ExtractMode::Merge && *looked) {
        // The directory named by the user is reached as the system resolves
        // it; only what lies inside it is never followed through a link.
        auto info = fs::stat(dir_);
        if (!info) {
            trouble_ = info.error();
            return;
        }
        if (!info->isDir()) {
            trouble_ = fail("open " + dir_ + ": is " + fs::kindName(info->kind) + ", not a directory").error();
            return;
        }
        auto into = fs::Directory::open(dir_, *info, true);
        if (!into) {
            trouble_ = into.error();
            return;
        }
        auto mount = into->mountId();
        if (!mount) {
            trouble_ = mount.error();
            return;
        }
        into_ = std::move(*into);
        intoMount_ = *mount;
        extract::removeLeftovers(*into_, dir_, nullptr, dir_, notices_);
        return;
    }
    // Made or replaced: the staging goes beside it, in its parent. A link is
    // replaced where it points, as writing through it would.
    std::string target = dir_;
    if (*looked && (*looked)->kind == fs::Kind::Symlink) {
        auto resolved = fs::resolveLinks(dir_);
        if (!resolved) {
            trouble_ = resolved.error();
            return;
        }
        target = *resolved;
    }
    auto split = splitLast(target);
    if (!split) {
        auto resolved = fs::resolveLinks(target);
        if (resolved) split = splitLast(*resolved);
        if (!split) {
            trouble_ = fail("cannot replace " + dir_ + ": it names no folder that a parent holds").error();
            return;
        }
    }
    std::tie(parentPath_, name_) = *split;
    auto parentLooked = fs::statNoFollowIfAny(parentPath_);
    if (!parentLooked) {
        trouble_ = parentLooked.error();
        return;
    }
    // Nothing is there yet: the parents are made once the package has held.
    if (!*parentLooked) return;
    auto parentInfo = fs::stat(parentPath_);
    if (!parentInfo) {
        trouble_ = parentInfo.error();
        return;
    }
    auto parent = fs::Directory::open(parentPath_, *parentInfo, true);
    if (!parent) {
        trouble_ = parent.error();
        return;
    }
    parent_ = std::move(*parent);
    extract::removeLeftovers(*parent_, parentPath_, &name_, dir_, notices_);
    auto now = parent_->statChildNoFollowIfAny(name_, dir_);
    if (!now) {
        trouble_ = now.error();
        return;
    }
    if (*now && !(*now)->isDir()) {
        trouble_ = fail("open " + dir_ + ": is " + fs::kindName((*now)->kind) + ", not a directory").error();
        return;
    }
    if (*now) {
        if (mode_ == ExtractMode::Merge) {
            // A tree an interrupted update had moved aside is back: merge into it.
            look();
            return;
        }
        auto held = parent_->openDir(name_, dir_, **now);
        if (!held) {
            trouble_ = held.error();
            return;
        }
        auto locked = held->tryLock(StagingLock);
        if (!locked) {
            trouble_ = locked.error();
            return;
        }
        // What a live run's update holds is that run's to change: the tree it
        // is replacing, or the one it has just put in place.
        if (!*locked) {
            trouble_ = fail("cannot replace " + dir_ + ": another run is replacing it; nothing was changed").error();
            return;
        }
        old_ = **now;
        oldHeld_ = std::move(*held);
    }
}

Result<> Extraction::makeStaging() {
    const fs::Directory& in = into_ ? *into_ : *parent_;
    auto made = extract::Staging::make(in, into_ ? dir_ : parentPath_, into_ ? nullptr : &name_);
    if (!made) return passUp(made);
    staging_ = std::move(*made);
    return {};
}

Result<zip::EntrySink*> Extraction::stage() {
    // Neither merged into DIR nor put in its place: a file there would need a
    // name the package does not give, and a folder's place is no file's.
    if (checker_->fileRoot()) {
        return fail("cannot extract into " + dir_ + ": the package holds a single file (its one entry, \".\"), "
                    "not a tree, and gives it no name to take there");
    }
    // Every way out once the staging is made takes it away again.
    auto sink = startStaging();
    if (!sink) discard();
    return sink;
}

Result<zip::EntrySink*> Extraction::startStaging() {
    if (trouble_) return std::unexpected(*trouble_);
    checker_->release();
    const std::size_t need = std::max(checker_->deepest(), 2 * checker_->heldMost()) + SpareHandles;
    if (const std::size_t limit = fs::openLimit(); need > limit) {
        return fail("the package's deepest entry lies " + std::to_string(checker_->deepest()) +
                    " folders deep: extracting it takes about " + std::to_string(need) +
                    " open files and folders at once, more than the " + std::to_string(limit) +
                    " this process may have open");
    }
    if (!into_ && !parent_) {
        // Folders above the directory were missing: made, as mkdir -p makes
        // them, now that the package has held. They stay should the run fail.
        if (auto r = makeParents(parentPath_); !r) return passUp(r);
        look();
        if (trouble_) return std::unexpected(*trouble_);
        if (into_ || !parent_) return fail("open " + dir_ + ": it changed during the extraction");
    }
    if (old_) {
        // The old tree goes once the new one is in, and a file system mounted
        // inside it cannot go with it: it would be emptied, or left behind
        // under the staging's name.
        auto tree = parent_->openDir(name_, dir_, *old_);
        if (!tree) return passUp(tree);
        auto inside = tree->mountsInside();
        if (!inside) return passUp(inside);
        if (!inside->empty()) {
            return fail("cannot replace " + dir_ + ": another file system is mounted at " +
                        join(dir_, inside->front()) + " inside it");
        }
    }
    if (auto r = makeStaging(); !r) return passUp(r);
    std::optional<extract::Stager::Meta> rootMeta;
    if (!into_) rootMeta = extract::Stager::Meta{old_ ? old_->perm & 07777 : staging_.perm(), std::nullopt};
    stager_ = std::make_unique<extract::Stager>(staging_.dir(), staging_.shown(), rootMeta, !into_);
    if (checker_->mountRoots().empty()) return stager_.get();
    std::vector<extract::Router::Area> areas{{{}, stager_.get()}};
    for (const auto& prefix : checker_->mountRoots()) {
        auto m = std::make_unique<Mount>();
        m->prefix = prefix;
        m->shown = shown(dir_, prefix, prefix.size());
        // Reached again from the directory, never through a link.
        std::optional<fs::Directory> at;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const fs::Directory& parent = at ? *at : *into_;
            const std::string where = shown(dir_, prefix, i + 1);
            auto info = parent.statChildNoFollowIfAny(prefix[i], where);
            if (!info) return passUp(info);
            if (!*info || !(*info)->isDir()) return fail("open " + where + ": it changed during the extraction");
            auto dir = parent.openDirForExtraction(prefix[i], where, **info);
            if (!dir) return passUp(dir);
            at = std::move(*dir);
        }
        m->target = std::move(*at);
        extract::removeLeftovers(m->target, m->shown, nullptr, m->shown, notices_);
        auto made = extract::Staging::make(m->target, m->shown, nullptr);
        if (!made) return passUp(made);
        m->staging = std::move(*made);
        m->stager = std::make_unique<extract::Stager>(m->staging.dir(), m->staging.shown(), std::nullopt, false);
        areas.push_back({prefix, m->stager.get()});
        mounts_.push_back(std::move(m));
    }
    router_ = std::make_unique<extract::Router>(std::move(areas));
    return router_.get();
}

Result<> Extraction::removeStaging() {
    router_.reset();
    stager_.reset();
    Result<> r = staging_.remove();
    for (auto& m : mounts_) {
        m->stager.reset();
        if (auto removed = m->staging.remove(); r && !removed) {
            r = removed;
        }
    }
    return r;
}

void Extraction::discard() {
    if (auto r = removeStaging(); !r) notices_.push_back("cannot remove the staging folder: " + r.error().text);
}

Result<> Extraction::journal() {
    if (shared_.empty() || into_ || !old_) return {};
    const std::string mark = extract::markOf(staging_.name());
    if (auto r = extract::writeJournal(*parent_, mark, join(parentPath_, mark), {old_->id, shared_}); !r) return r;
    // The mark's name too: made long before, it may not be on the device yet.
    if (auto r = fs::syncDirectoryOf(join(parentPath_, mark)); !r) return r;
    journaled_ = true;
    return {};
}

void Extraction::restoreShared() {
    if (journaled_) extract::restoreJournal(*parent_, name_, dir_, {old_->id, shared_});
}

Result<> Extraction::commit() {
    Result<> done = extract::interrupted();
    // Written and synced before the shared files change at all, so that a
    // torn journal is one nothing was done by.
    if (done) done = journal();
    if (done) done = stager_->finish();
    for (auto& m : mounts_) {
        if (done) done = m->stager->finish();
    }
    // Every staged byte on stable storage before a name points at it.
    if (done) done = staging_.dir().syncFileSystem();
    for (auto& m : mounts_) {
        if (done) done = m->staging.dir().syncFileSystem();
    }
    // A signal met by the threads making files or during the syncs still
    // leaves everything as it was.
    if (done) done = extract::interrupted();
    if (done && beforeMovingIn_) {
        done = beforeMovingIn_();
        if (!done && leaveAsKilled_) {
            staging_.letGo();
            staging_.rename({});
            return done;
        }
    }
    if (done && into_) {
        done = extract::mergeIn(staging_.dir(), *into_, *stager_, dir_);
        for (auto& m : mounts_) {
            if (done) done = extract::mergeIn(m->staging.dir(), m->target, *m->stager, m->shown);
        }
        if (done) done = into_->syncFileSystem();
        for (auto& m : mounts_) {
            if (done) done = m->target.syncFileSystem();
        }
        if (done) {
            done = removeStaging();
        }
    } else if (done) {
        stager_.reset();
        const extract::Place at{*parent_, parentPath_, name_, dir_};
        done = old_ ? extract::swapIn(at, *old_, oldHeld_, staging_, notices_) : extract::renameIn(at, staging_);
    }
    if (!done) {
        // The journal goes with the staging's mark: the files first.
        restoreShared();
        discard();
        return done;
    }
    return {};
}

}  // namespace mappack
