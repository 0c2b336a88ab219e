#include "extract/commit.h"

#include <utility>

#include "extract/common.h"

namespace mappack::extract {

Result<> moveToFreeName(const fs::Directory& from, std::string_view name, const fs::Directory& to,
                        std::string_view toName, const std::string& toPath) {
    auto moved = from.moveChild(name, to, toName, toPath, fs::Directory::Move::NoReplace);
    if (!moved) return passUp(moved);
    if (*moved) return {};
    auto there = to.statChildNoFollowIfAny(toName, toPath);
    if (!there) return passUp(there);
    if (*there) return fail("rename " + toPath + ": something took the name during the extraction");
    auto replaced = from.moveChild(name, to, toName, toPath, fs::Directory::Move::Replace);
    if (!replaced) return passUp(replaced);
    return {};
}

Result<> mergeIn(const fs::Directory& stage, const fs::Directory& into, const Stager& stager,
                 const std::string& shownInto) {
    struct Frame {
        std::size_t node;
        std::optional<fs::Directory> ownStaged, ownTarget;
        const fs::Directory* staged;
        const fs::Directory* target;
        std::vector<fs::DirEntry> children;
        std::size_t next = 0;
        std::string name;
    };
    auto rootChildren = stage.list();
    if (!rootChildren) return passUp(rootChildren);
    std::vector<std::unique_ptr<Frame>> frames;
    frames.push_back(std::make_unique<Frame>(
        Frame{0, std::nullopt, std::nullopt, &stage, &into, std::move(*rootChildren), 0, {}}));
    while (!frames.empty()) {
        if (auto r = interrupted(); !r) return r;
        Frame& f = *frames.back();
        if (f.next == f.children.size()) {
            frames.pop_back();
            continue;
        }
        const std::string& name = f.children[f.next++].name;
        const std::string where = shownPath(shownInto, frames.size(), [&](std::size_t i) -> std::string_view {
            return i + 1 < frames.size() ? std::string_view(frames[i + 1]->name) : std::string_view(name);
        });
        auto staged = f.staged->statChildNoFollowIfAny(name, where);
        if (!staged) return passUp(staged);
        auto there = f.target->statChildNoFollowIfAny(name, where);
        if (!there) return passUp(there);
        if (!*staged) return fail("open " + where + ": it changed during the extraction");
        const fs::FileInfo s = **staged;
        const std::size_t node = s.isDir() ? stager.child(f.node, name) : NoNode;
        if (!*there) {
            if (!s.isDir()) {
                if (auto r = moveToFreeName(*f.staged, name, *f.target, name, where); !r) return r;
                continue;
            }
            // A new directory moves in whole. Moving a directory to another
            // parent needs its owner's write permission; its mode and time
            // are set again after the move, through the handle.
            auto moving = f.staged->openDir(name, where, s);
            if (!moving) return passUp(moving);
            if (!(s.perm & 0200)) {
                if (auto r = moving->setPermissions(s.perm | 0200); !r) return r;
            }
            if (auto r = moveToFreeName(*f.staged, name, *f.target, name, where); !r) return r;
            // Reached again by its new name: a handle that knows its object
            // by path (Wine) would still look for the old one.
            moving = fs::Directory();
            auto moved = f.target->openDirForExtraction(name, where, s);
            if (!moved) return passUp(moved);
            const auto& meta = node == NoNode ? std::nullopt : stager.meta(node);
            if (auto r = moved->setPermissions(meta ? meta->perm : s.perm); !r) return r;
            if (meta && meta->mtime) {
                if (auto r = moved->setWriteTime(*meta->mtime); !r) return r;
            }
            continue;
        }
        const fs::FileInfo t = **there;
        if (s.kind == fs::Kind::Regular && t.kind == fs::Kind::Regular) {
            // Renamed over: the old file is replaced whole, never written
            // through, and its other names keep what they held.
            auto moved = f.staged->moveChild(name, *f.target, name, where, fs::Directory::Move::Replace);
            if (!moved) return passUp(moved);
            continue;
        }
        if (s.isDir() && t.isDir()) {
            auto stagedDir = f.staged->openDir(name, where, s);
            if (!stagedDir) return passUp(stagedDir);
            if ((s.perm & 0700) != 0700) {
                if (auto r = stagedDir->setPermissions(s.perm | 0700); !r) return r;
            }
            auto targetDir = f.target->openDirForExtraction(name, where, t);
            if (!targetDir) return passUp(targetDir);
            auto children = stagedDir->list();
            if (!children) return passUp(children);
            auto next = std::make_unique<Frame>(
                Frame{node, std::move(*stagedDir), std::move(*targetDir), nullptr, nullptr, std::move(*children), 0, name});
            next->staged = &*next->ownStaged;
            next->target = &*next->ownTarget;
            frames.push_back(std::move(next));
            continue;
        }
        return refuse("cannot extract " + where + ": " + fs::kindName(t.kind) + " is in the way");
    }
    return {};
}

Result<> renameIn(const Place& at, Staging& staging) {
    if (auto r = moveToFreeName(at.parent, staging.name(), at.parent, at.name, at.shown); !r) return r;
    staging.letGo();
    const std::string staged = staging.name();
    staging.rename({});
    if (auto r = at.parent.syncFileSystem(); !r) return r;
    return removeMarkIn(at.parent, staged, at.parentShown);
}

Result<> swapIn(const Place& at, const fs::FileInfo& old, std::optional<fs::Directory>& oldHeld, Staging& staging,
                std::vector<std::string>& notices) {
    const fs::Directory& parent = at.parent;
    auto swapped = parent.moveChild(staging.name(), parent, at.name, at.shown, fs::Directory::Move::Exchange);
    if (!swapped) return passUp(swapped);
    std::string oldName = staging.name();
    const auto isOldTree = [&](const std::optional<fs::FileInfo>& info) {
        return info && info->isDir() && info->id == old.id;
    };
    const auto changed = [&] {
        return fail("rename " + at.shown + ": it changed during the extraction; it is left as it is");
    };
    // What has the old tree's name beside DIR is something else: it stays,
    // and unmarked it is no run's leftover either.
    const auto notTheOldTree = [&](const std::string& name) {
        (void)removeMarkIn(parent, name, at.parentShown);
        return fail("remove " + join(at.parentShown, name) + ": it is not the tree that was replaced; it is left as it is");
    };
    if (*swapped) {
        // Out of DIR's name, the old tree is this run's alone: its lock can go.
        oldHeld.reset();
        // The old tree now has the staging's name, unless something else
        // took the directory's place meanwhile (a link, another folder): that
        // gets its name back, and the new tree goes.
        auto now = parent.statChildNoFollowIfAny(staging.name(), staging.shown());
        if (now && !isOldTree(*now)) {
            auto back = parent.moveChild(staging.name(), parent, at.name, at.shown, fs::Directory::Move::Exchange);
            if (back && *back) return changed();
            // The new tree stays in place, and what took the staging's name
            // is the next run's to judge: the handle no longer names the staging.
            staging.letGo();
            if (!back) return passUp(back);
            return changed();
        }
        staging.letGo();
    } else {
        // No exchange here: the old tree moves aside, the new one takes its
        // name, and the old one comes back should that fail.
        oldName += OldMark;
        auto now = parent.statChildNoFollowIfAny(at.name, at.shown);
        if (!now) return passUp(now);
        if (!isOldTree(*now)) return changed();
        if (auto r = moveToFreeName(parent, at.name, parent, oldName, join(at.parentShown, oldName)); !r) return r;
        if (auto r = moveToFreeName(parent, staging.name(), parent, at.name, at.shown); !r) {
            (void)moveToFreeName(parent, oldName, parent, at.name, at.shown);
            return r;
        }
        // The new tree is DIR now: nothing from here on may reach it through
        // the staging's handle.
        staging.letGo();
        // The old tree is removed through a handle opened by its new name: a
        // handle that knows its object by path (Wine) would look for the old one.
        oldHeld.reset();
        auto aside = takeLeftover(parent, oldName, join(at.parentShown, oldName));
        if (aside && *aside) {
            // Only the old tree goes: whatever was swapped in for it in between stays.
            if ((*aside)->second.id != old.id) return notTheOldTree(oldName);
            staging.hold(oldName, std::move((*aside)->first));
        }
        notices.push_back(at.shown + ": this file system cannot exchange two folders in one step; the old tree was "
                                     "moved aside and the new one renamed into its place");
    }
    staging.rename(std::move(oldName));
    // The update has happened: a failure from here on leaves the new tree in
    // place and the old one beside it, for the next run to remove.
    if (auto r = parent.syncFileSystem(); !r) return r;
    if (!staging.holds()) {
        auto held = takeLeftover(parent, staging.name(), staging.shown());
        if (!held) return passUp(held);
        if (!*held) {
            staging.rename({});  // another run took it for a leftover
            return {};
        }
        if ((*held)->second.id != old.id) {
            const std::string name = staging.name();
            staging.rename({});
            return notTheOldTree(name);
        }
        staging.hold(staging.name(), std::move((*held)->first));
    }
    auto removed = staging.remove();
    staging.rename({});
    return removed;
}

}  // namespace mappack::extract
