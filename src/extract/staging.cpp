#include "extract/staging.h"

#include <algorithm>

#include "base/hex.h"
#include "extract/commit.h"
#include "extract/common.h"
#include "extract/extract.h"
#include "extract/journal.h"
#include "extract/removal.h"
#include "platform/random.h"

namespace mappack {

namespace {

bool hexDigits(std::string_view s) {
    return s.size() == extract::StagingDigits &&
           std::all_of(s.begin(), s.end(), [](char c) { return hexValue(c) >= 0 && !(c >= 'A' && c <= 'F'); });
}

}  // namespace

bool isStagingName(std::string_view name) {
    return name.starts_with(StagingMark) && hexDigits(name.substr(StagingMark.size()));
}

bool isStagingNameBeside(std::string_view name, std::string_view dirName, bool& old) {
    if (name.size() < 1 + dirName.size() || name[0] != '.' || name.substr(1, dirName.size()) != dirName) return false;
    std::string_view rest = name.substr(1 + dirName.size());
    old = rest.ends_with(extract::OldMark);
    if (old) rest.remove_suffix(extract::OldMark.size());
    return isStagingName(rest);
}

}  // namespace mappack

namespace mappack::extract {

namespace {

Result<std::string> randomDigits() {
    std::uint8_t noise[StagingDigits / 2];
    if (auto r = platform::fillRandom(noise); !r) return passUp(r);
    return hexBytes(noise);
}

}  // namespace

std::string markOf(std::string_view stagingName) {
    if (stagingName.ends_with(OldMark)) stagingName.remove_suffix(OldMark.size());
    return std::string(stagingName) + std::string(MarkTail);
}

Result<std::optional<std::pair<fs::Directory, fs::FileInfo>>> takeLeftover(const fs::Directory& in,
                                                                           std::string_view name,
                                                                           const std::string& where) {
    using Taken = std::optional<std::pair<fs::Directory, fs::FileInfo>>;
    auto info = in.statChildNoFollowIfAny(name, where);
    if (!info) return passUp(info);
    if (!*info || !(*info)->isDir()) return Taken();
    auto dir = in.openDir(name, where, **info);
    if (!dir) return passUp(dir);
    auto locked = dir->tryLock(StagingLock);
    if (!locked) return passUp(locked);
    if (!*locked) return Taken();
    return Taken(std::pair{std::move(*dir), **info});
}

Result<> removeMarkIn(const fs::Directory& in, std::string_view name, const std::string& shownIn) {
    const std::string mark = markOf(name);
    const std::string where = join(shownIn, mark);
    auto there = in.statChildNoFollowIfAny(mark, where);
    if (!there) return passUp(there);
    if (!*there) return {};
    return in.removeChild(mark, where, false);
}

namespace {

void restoreLeftBehind(const fs::Directory& in, const std::string& shownIn, const std::string& name,
                       const std::string& mark, const std::string& dirName, const std::string& dirShown) {
    const std::string where = join(shownIn, mark);
    auto marked = in.isMark(mark, where);
    if (!marked || !*marked) return;
    auto journal = readJournal(in, mark, where);
    if (!journal) return;
    // A staging still there is a live run's while it holds the lock: its files are its own to change.
    auto taken = takeLeftover(in, name, join(shownIn, name));
    if (!taken) return;
    auto staged = in.statChildNoFollowIfAny(name, join(shownIn, name));
    if (!staged || (*staged && !*taken)) return;
    restoreJournal(in, dirName, dirShown, *journal);
}

}  // namespace

void removeLeftovers(const fs::Directory& in, const std::string& shownIn, const std::string* dirName,
                     const std::string& dirShown, std::vector<std::string>& notices) {
    auto entries = in.list();
    if (!entries) return;  // the run itself will meet the same trouble and say so
    const auto isStaging = [&](std::string_view name, bool& old) {
        return dirName ? isStagingNameBeside(name, *dirName, old) : (old = false, isStagingName(name));
    };
    std::vector<std::string> marks;
    for (const fs::DirEntry& e : *entries) {
        bool old = false;
        if (e.name.ends_with(MarkTail) &&
            isStaging(std::string_view(e.name).substr(0, e.name.size() - MarkTail.size()), old) && !old) {
            marks.push_back(e.name);
            continue;
        }
        if (!isStaging(e.name, old)) continue;
        const std::string where = join(shownIn, e.name);
        // Only a name a run marked is a leftover: a folder the user or a
        // package made under such a name is theirs.
        const std::string mark = markOf(e.name);
        auto marked = in.isMark(mark, join(shownIn, mark));
        if (!marked || !*marked) continue;
        auto info = in.statChildNoFollowIfAny(e.name, where);
        if (info && *info && (*info)->kind == fs::Kind::Symlink) {
            // What was swapped in for the directory as an update exchanged it
            // took the staging's name: a link is only a name, and goes.
            if (auto r = in.removeChild(e.name, where, false); !r) {
                notices.push_back("cannot remove " + where + ", left by an earlier run: " + r.error().text);
            }
            continue;
        }
        auto taken = takeLeftover(in, e.name, where);
        if (!taken) {
            notices.push_back("cannot remove " + where + ", left by an earlier run: " + taken.error().text);
            continue;
        }
        if (!*taken) continue;
        if (old) {
            // An update stopped between its two renames: the old tree goes back.
            auto there = in.statChildNoFollowIfAny(*dirName, dirShown);
            if (there && !*there) {
                if (auto r = moveToFreeName(in, e.name, in, *dirName, dirShown); r) continue;
            }
        }
        auto& [dir, held] = **taken;
        if (auto r = removeOpenTree(in, e.name, std::move(dir), held, where); !r) {
            notices.push_back("cannot remove " + where + ", left by an earlier run: " + r.error().text);
        }
    }
    // A mark goes once nothing has its names: a run killed before it made
    // its folder, or after it removed it, left the mark alone.
    for (const std::string& mark : marks) {
        const std::string name = mark.substr(0, mark.size() - MarkTail.size());
        const std::string where = join(shownIn, mark);
        // An update killed after its new tree shared files with the old one
        // and gave them its modes and times: put back while the old tree is
        // still the directory (an old tree moved aside is back by now), after
        // the folders, as the journal goes only with the mark.
        if (dirName) restoreLeftBehind(in, shownIn, name, mark, *dirName, dirShown);
        auto staged = in.statChildNoFollowIfAny(name, join(shownIn, name));
        auto aside = in.statChildNoFollowIfAny(name + std::string(OldMark), join(shownIn, name + std::string(OldMark)));
        if (!staged || *staged || !aside || *aside) continue;
        auto marked = in.isMark(mark, where);
        if (!marked || !*marked) continue;
        if (auto r = in.removeChild(mark, where, false); !r) {
            notices.push_back("cannot remove " + where + ", left by an earlier run: " + r.error().text);
        }
    }
}

Result<Staging> Staging::make(const fs::Directory& in, std::string shownIn, const std::string* dirName) {
    for (int attempt = 0;; ++attempt) {
        if (attempt == 16) return fail("mkdir " + shownIn + ": no free name for the staging folder");
        auto digits = randomDigits();
        if (!digits) return passUp(digits);
        const std::string name = dirName ? "." + *dirName + std::string(StagingMark) + *digits
                                         : std::string(StagingMark) + *digits;
        const std::string where = join(shownIn, name);
        const std::string mark = markOf(name);
        const std::string markWhere = join(shownIn, mark);
        auto marked = in.createMark(mark, markWhere);
        if (!marked) return passUp(marked);
        if (!*marked) continue;
        const auto unmark = [&] { (void)in.removeChild(mark, markWhere, false); };
        // Beside the directory, made as the directory itself would be, so
        // that it can take the mode the new directory would get.
        auto made = in.createDir(name, where, dirName ? 0777 : 0700);
        if (!made) {
            unmark();
            return passUp(made);
        }
        if (!*made) {
            unmark();  // the name is someone else's folder
            continue;
        }
        auto taken = takeLeftover(in, name, where);
        if (!taken) {
            (void)in.removeChild(name, where, true);
            unmark();
            return passUp(taken);
        }
        // Not locked: another run took it for a leftover and removes it, its mark with it.
        if (!*taken) continue;
        // Another run may have taken the mark for a lone one before the folder was there.
        if (auto again = in.createMark(mark, markWhere); !again) {
            (void)in.removeChild(name, where, true);
            return passUp(again);
        }
        auto& [dir, info] = **taken;
        if (dirName) {
            if (auto r = dir.setPermissions(0700); !r) {
                (void)in.removeChild(name, where, true);
                unmark();
                return passUp(r);
            }
        }
        Staging s;
        s.in_ = &in;
        s.shownIn_ = std::move(shownIn);
        s.name_ = name;
        s.dir_ = std::move(dir);
        s.perm_ = info.perm & 07777;
        return s;
    }
}

Staging::Staging(Staging&& other) noexcept
    : in_(std::exchange(other.in_, nullptr)),
      shownIn_(std::move(other.shownIn_)),
      name_(std::move(other.name_)),
      dir_(std::exchange(other.dir_, std::nullopt)),
      perm_(other.perm_) {}

Staging& Staging::operator=(Staging&& other) noexcept {
    if (this != &other) {
        (void)remove();
        in_ = std::exchange(other.in_, nullptr);
        shownIn_ = std::move(other.shownIn_);
        name_ = std::move(other.name_);
        dir_ = std::exchange(other.dir_, std::nullopt);
        perm_ = other.perm_;
    }
    return *this;
}

Staging::~Staging() { (void)remove(); }

std::string Staging::shown() const { return join(shownIn_, name_); }

Result<> Staging::remove() {
    if (!dir_ || !in_) return {};
    fs::Directory held = std::move(*dir_);
    dir_.reset();
    const std::string where = shown();
    auto info = in_->statChildNoFollowIfAny(name_, where);
    if (!info) return passUp(info);
    if (*info) {
        if (auto r = removeOpenTree(*in_, name_, std::move(held), **info, where); !r) return r;
    }
    return removeMarkIn(*in_, name_, shownIn_);
}

}  // namespace mappack::extract
