/*
 * Empties a directory tree depth first, with a stack of open folders in place of recursion.
 * enterLevel lists a folder and pushes it. removeOpenTree works on the deepest level, removes its
 * files at once, and removes a folder through its holder after popping it. A folder whose mount
 * differs from the top's is not entered, and the keeps flag then passes up level by level so that
 * no folder above it is removed.
 */
#include "extract/removal.h"

#include <vector>

#include "extract/common.h"

namespace mappack::extract {

namespace {

// entries is the listing taken on entry and next the first one not yet handled. name is the
// folder's name in the level above.
struct Level {
    fs::Directory dir;
    std::vector<fs::DirEntry> entries;
    std::size_t next = 0;
    std::string name;
    bool keeps = false;  // something below stays
};

Result<> enterLevel(std::vector<Level>& levels, fs::Directory dir, std::string name, const fs::FileInfo& info) {
    // Its entries go only where its owner may write it.
    if ((info.perm & 0700) != 0700) {
        // Only the owner's bits are added: 0555 becomes 0755.
        if (auto r = dir.setPermissions(info.perm | 0700); !r) return r;
    }
    auto entries = dir.list();
    if (!entries) return passUp(entries);
    levels.push_back({std::move(dir), std::move(*entries), 0, std::move(name), false});
    return {};
}

// Where levels[depth] (or a child of the deepest level) lies, below top.
std::string levelPath(const std::string& top, const std::vector<Level>& levels, std::size_t depth,
                      std::string_view child = {}) {
    return shownPath(top, depth, [&](std::size_t i) -> std::string_view {
        // levels[0] is top itself, hence the shift by one: with top, a and b open and child f,
        // indexes 0, 1 and 2 give a, b and f.
        return i + 1 < levels.size() ? std::string_view(levels[i + 1].name) : child;
    });
}

}  // namespace

Result<> removeOpenTree(const fs::Directory& parent, std::string_view name, fs::Directory top, const fs::FileInfo& info,
                        const std::string& where) {
    auto mount = top.mountId();
    if (!mount) return passUp(mount);
    // A file system mounted on the folder itself is no more the run's to empty than one below it.
    auto parentMount = parent.mountId();
    if (!parentMount) return passUp(parentMount);
    // Compared before enterLevel, which may already change the folder's mode.
    if (*parentMount != *mount) {
        return fail("remove " + where + ": it is another file system mounted there; it was left as it is");
    }
    std::string mounted;  // the first folder found to be another file system
    std::vector<Level> levels;
    if (auto r = enterLevel(levels, std::move(top), std::string(name), info); !r) return r;
    while (!levels.empty()) {
        Level& at = levels.back();
        if (at.next == at.entries.size()) {
            // The path is built before the name is moved out of the level, and both before
            // pop_back, which destroys what at refers to.
            const std::string goneShown = levelPath(where, levels, levels.size() - 1);
            const std::string gone = std::move(at.name);
            const bool keeps = at.keeps;
            levels.pop_back();
            if (keeps) {
                if (!levels.empty()) levels.back().keeps = true;
                continue;
            }
            const fs::Directory& holder = levels.empty() ? parent : levels.back().dir;
            if (auto r = holder.removeChild(gone, goneShown, true); !r) return r;
            continue;
        }
        const fs::DirEntry& e = at.entries[at.next++];
        const std::string child = levelPath(where, levels, levels.size(), e.name);
        // A known kind other than a directory needs no further look; an unknown one is looked up
        // below.
        if (e.kind && *e.kind != fs::Kind::Directory) {
            if (auto r = at.dir.removeChild(e.name, child, false); !r) return r;
            continue;
        }
        auto looked = at.dir.statChildNoFollowIfAny(e.name, child);
        if (!looked) return passUp(looked);
        // Gone since the listing, so nothing is left to remove.
        if (!*looked) continue;
        if (!(*looked)->isDir()) {
            if (auto r = at.dir.removeChild(e.name, child, false); !r) return r;
            continue;
        }
        auto dir = at.dir.openDir(e.name, child, **looked);
        if (!dir) return passUp(dir);
        auto childMount = dir->mountId();
        if (!childMount) return passUp(childMount);
        if (*childMount != *mount) {
            // Only the first such folder is named, and the walk goes on with the rest; the failure
            // comes after it.
            if (mounted.empty()) mounted = child;
            at.keeps = true;
            continue;
        }
        std::string childName = e.name;  // at is gone once the next level is pushed
        if (auto r = enterLevel(levels, std::move(*dir), std::move(childName), **looked); !r) return r;
    }
    if (!mounted.empty()) {
        return fail("remove " + where + ": " + mounted + " is another file system mounted there; it was left as it is");
    }
    return {};
}

}  // namespace mappack::extract
