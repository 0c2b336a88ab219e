/*
 * Writes a package's entries as files and directories below a folder the user names. start makes
 * or opens that root; begin, data and end then run in turn for each entry, with a file held open
 * from begin to end. Parents are opened one element at a time from the root, and the chain of the
 * last entry is kept for the next. Modes and times of new directories wait for finish, while
 * created_ records what was made so that undo can take it away again.
 */
#include "open/extract.h"


namespace mappack {

// Puts a name through the same conversion as TreeExtractor::begin but writes nothing, so a name
// the host cannot take can be found without touching the disk.
Result<> NameCheck::begin(const zip::Entry& e) {
    auto path = extractionPath(e.name, e.isDir(), hostPaths());
    if (!path) return passUp(path);
    return {};
}

Result<std::unique_ptr<TreeExtractor>> TreeExtractor::start(const std::string& dir) {
    std::unique_ptr<TreeExtractor> x(new TreeExtractor());
    x->dir_ = dir;
    auto created = fs::createDirectory(dir);
    if (!created) return passUp(created);
    // Remembers whether the root is new: only then does begin give it an entry's mode and time,
    // and only then does undo remove it.
    x->createdRoot_ = *created;
    // The directory named by the user is reached as the system resolves it;
    // only what lies inside it is never followed through a link.
    auto info = fs::stat(dir);
    if (!info) return passUp(info);
    if (!info->isDir()) return fail("open " + dir + ": is " + fs::kindName(info->kind) + ", not a directory");
    auto root = fs::Directory::open(dir, *info, true);
    if (!root) return passUp(root);
    x->root_ = std::move(*root);
    return x;
}

TreeExtractor::~TreeExtractor() = default;

std::string TreeExtractor::shown(const std::vector<std::string>& path, std::size_t depth) const {
    std::string s = dir_;
    const PathStyle& style = hostPaths();
    for (std::size_t i = 0; i < depth; ++i) {
        // No second separator is put after one that is there: "/" and "a" give "/a", while "out"
        // and "a" give "out/a" where the separator is a slash.
        if (!s.empty() && !style.isSeparator(s.back())) s += style.separator();
        s += path[i];
    }
    return s;
}

// The directory holding path[depth - 1]'s children, opened element by element
// from the root; missing directories on the way are created.
Result<const fs::Directory*> TreeExtractor::parentOf(const std::vector<std::string>& path, std::size_t depth) {
    // Counts how much of the open chain the new path shares. With a, b, c open and the path a/d/f
    // at depth 2, one element matches, b and c are closed and only d is opened.
    std::size_t same = 0;
    while (same < openNames_.size() && same < depth && openNames_[same] == path[same]) ++same;
    // open_ and openNames_ run in parallel, so both are cut to the same length.
    openNames_.resize(same);
    open_.resize(same);
    while (open_.size() < depth) {
        // Taken anew in each round, as the push_back below may move the elements of open_. For the
        // same reason the pointer returned is good only until the next call.
        const fs::Directory& parent = open_.empty() ? root_ : open_.back();
        const std::string& name = path[open_.size()];
        const std::string where = shown(path, open_.size() + 1);
        auto made = parent.createDir(name, where);
        if (!made) return passUp(made);
        if (*made) created_.push_back({{path.begin(), path.begin() + static_cast<std::ptrdiff_t>(open_.size() + 1)}, true});
        auto info = parent.statChild(name, where, false);
        if (!info) return passUp(info);
        // createDir also succeeds when the name was there already, so what has it may be a file or
        // a link.
        if (!info->isDir()) {
            return refuse("cannot extract into " + where + ": it is " + fs::kindName(info->kind) + ", not a directory");
        }
        auto dir = parent.holdDir(name, where, *info);
        if (!dir) return passUp(dir);
        open_.push_back(std::move(*dir));
        openNames_.push_back(name);
    }
    return open_.empty() ? &root_ : &open_.back();
}

Result<> TreeExtractor::begin(const zip::Entry& e) {
    auto path = extractionPath(e.name, e.isDir(), hostPaths());
    if (!path) return passUp(path);
    // An empty path means the entry names the root itself, which start has already dealt with.
    if (path->empty()) {
        // The root's own mode and time go only to a directory made for it.
        if (createdRoot_) directories_.push_back({{}, zip::entryPermissions(e), zip::entryWriteTime(e)});
        return {};
    }
    auto parent = parentOf(*path, path->size() - 1);
    if (!parent) return passUp(parent);
    const fs::Directory& dir = **parent;
    const std::string& name = path->back();
    const std::string where = shown(*path, path->size());
    if (e.isDir()) {
        auto made = dir.createDir(name, where);
        if (!made) return passUp(made);
        auto info = dir.statChild(name, where, false);
        if (!info) return passUp(info);
        if (!info->isDir()) return refuse("cannot extract " + where + ": " + fs::kindName(info->kind) + " is in the way");
        // A directory that was there before keeps its mode and time and is not recorded, so undo
        // leaves it alone.
        if (*made) {
            created_.push_back({*path, true});
            directories_.push_back({*path, zip::entryPermissions(e), zip::entryWriteTime(e)});
        }
        return {};
    }
    auto file = dir.createFile(name, where);
    replaces_.clear();
    if (!file) {
        // Something has the name: a plain file is replaced, nothing else is
        // touched. Replaced by renaming a new file over it, never by removing
        // or opening it: where a link can pass for a plain file (Wine), either
        // would reach the link's target.
        auto info = dir.statChild(name, where, false);
        // Hands up the failure of createFile and not that of the stat: the file that could not be
        // made is what the caller needs to hear of.
        if (!info) return passUp(file);
        if (info->kind != fs::Kind::Regular) {
            return refuse("cannot extract " + where + ": " + fs::kindName(info->kind) + " is in the way");
        }
        // Tries sixteen names, 0 to 15, before it gives up with the last failure. For "a.txt" the
        // first is ".a.txt.0.mappack-open.tmp"; a name already taken makes createFile fail and the
        // next one is tried.
        for (int attempt = 0; !file || attempt == 0; ++attempt) {
            if (attempt == 16) return passUp(file);
            const std::string temp = "." + name + "." + std::to_string(attempt) + ".mappack-open.tmp";
            file = dir.createFile(temp, shown(*path, path->size() - 1) + hostPaths().separator() + temp);
            if (file) replaces_ = temp;
        }
    }
    filePath_ = *path;
    created_.push_back({*path, false});
    // Until end renames it, the new file goes by its temporary name. Recorded so, undo removes
    // that file and not the one still to be replaced.
    if (!replaces_.empty()) created_.back().path.back() = replaces_;
    // An index stays right when created_ grows and moves its elements, which a pointer would not.
    fileCreated_ = created_.size() - 1;
    file_ = std::move(*file);
    return {};
}

Result<> TreeExtractor::data(ByteView bytes) {
    // No file is open for a directory entry, so its data and end calls do nothing.
    if (!file_) return {};
    return file_->write(bytes);
}

Result<> TreeExtractor::end(const zip::Entry& e) {
    if (!file_) return {};
    if (auto r = file_->setPermissions(zip::entryPermissions(e)); !r) return r;
    // Set after the last write, which would otherwise change the time again, and before close,
    // since it works on the open file.
    if (auto r = file_->setWriteTime(zip::entryWriteTime(e)); !r) return r;
    auto r = file_->close();
    // Let go before the result of close is looked at, so a failed close leaves no file behind for
    // later calls.
    file_.reset();
    if (!r) return r;
    if (replaces_.empty()) return {};
    auto parent = parentOf(filePath_, filePath_.size() - 1);
    if (!parent) return passUp(parent);
    if (auto moved = (*parent)->renameChild(replaces_, filePath_.back(), shown(filePath_, filePath_.size())); !moved) {
        return moved;
    }
    // The temporary name is gone now, so undo has to look for the file under its final one.
    created_[fileCreated_].path = filePath_;
    replaces_.clear();
    return {};
}

// A directory below the root, reached again without following links.
std::optional<fs::Directory> TreeExtractor::reopen(const std::vector<std::string>& path, std::size_t depth) const {
    // Stays empty for a depth of 0, which looks just like a failure; finish and undo therefore
    // handle the root themselves.
    std::optional<fs::Directory> at;
    for (std::size_t i = 0; i < depth; ++i) {
        const fs::Directory& parent = at ? *at : root_;
        const std::string where = shown(path, i + 1);
        auto info = parent.statChild(path[i], where, false);
        if (!info || !info->isDir()) return std::nullopt;
        auto dir = parent.holdDir(path[i], where, *info);
        if (!dir) return std::nullopt;
        at = std::move(*dir);
    }
    return at;
}

Result<> TreeExtractor::finish() {
    open_.clear();
    openNames_.clear();
    // Backwards, because a directory is recorded after the parents it was made in: a parent given
    // a mode without search permission first could no longer be passed through to reach its
    // children.
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
        if (it->path.empty()) {
            if (auto r = root_.setPermissions(it->perm); !r) return r;
            if (auto r = root_.setWriteTime(it->mtime); !r) return r;
            continue;
        }
        auto dir = reopen(it->path, it->path.size());
        if (!dir) return fail("open " + shown(it->path, it->path.size()) + ": it changed during the extraction");
        if (auto r = dir->setPermissions(it->perm); !r) return r;
        if (auto r = dir->setWriteTime(it->mtime); !r) return r;
    }
    return {};
}

void TreeExtractor::undo() {
    file_.reset();
    open_.clear();
    openNames_.clear();
    // Backwards, so that what lies in a directory is removed before the directory itself. Failures
    // are passed over, and the rest is still tried.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        const auto& [path, isDir] = *it;
        if (path.size() == 1) {
            (void)root_.removeChild(path.back(), shown(path, 1), isDir);
        } else if (auto parent = reopen(path, path.size() - 1)) {
            (void)parent->removeChild(path.back(), shown(path, path.size()), isDir);
        }
    }
    created_.clear();
    if (createdRoot_) {
        // The handle on the root is given up before the folder is removed by its path.
        root_ = fs::Directory();
        (void)fs::removeDirectory(dir_);
    }
}

}  // namespace mappack
