#include "extract/extract.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/threads.h"
#include "platform/process.h"
#include "zip/attributes.h"
#include "platform/random.h"

namespace mappack {

namespace {

constexpr std::size_t StagingDigits = 12;
constexpr std::string_view OldMark = "-old";
// After a staging name: the mark beside the staging folder that tells it
// (and its old tree moved aside) from a folder that only has such a name.
constexpr std::string_view MarkTail = ".run";
constexpr std::size_t NoNode = std::numeric_limits<std::size_t>::max();
// Descriptors beside the tree's: standard streams, the package, the staging's holders.
constexpr std::size_t SpareHandles = 64;

bool hexDigits(std::string_view s) {
    return s.size() == StagingDigits &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string join(const std::string& dir, std::string_view name) {
    const PathStyle& style = hostPaths();
    std::string s = dir;
    if (!s.empty() && !style.isSeparator(s.back())) s += style.separator();
    return s.append(name);
}

// A path for messages: whole up to 2 * ShownTail levels, else the root and
// the last ShownTail levels, so that making one costs the same at any depth.
constexpr std::size_t ShownTail = 8;

template <typename NameAt>
std::string shownPath(const std::string& root, std::size_t depth, const NameAt& nameAt) {
    std::string s = root;
    const std::size_t from = depth > 2 * ShownTail ? depth - ShownTail : 0;
    if (from > 0) s = join(s, "...");
    for (std::size_t i = from; i < depth; ++i) s = join(s, nameAt(i));
    return s;
}

std::string shown(const std::string& root, const std::vector<std::string>& path, std::size_t depth) {
    return shownPath(root, depth, [&](std::size_t i) -> std::string_view { return path[i]; });
}

// A terminating signal stops the run at the next entry or block.
Result<> interrupted(const std::source_location& where = std::source_location::current()) {
    if (const int sig = terminationRequested()) return fail("interrupted by signal " + std::to_string(sig), where);
    return {};
}

Result<std::string> randomDigits() {
    std::uint8_t noise[StagingDigits / 2];
    if (auto r = platform::fillRandom(noise); !r) return passUp(r);
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : noise) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Removes the tree of an open directory, one open directory per level, each
// level's entries listed once: linear in the tree, however deep. It never
// enters another file system mounted inside: such a folder, and the folders
// holding it, stay as they are, and the removal fails naming it.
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
        return i + 1 < levels.size() ? std::string_view(levels[i + 1].name) : child;
    });
}

Result<> removeOpenTree(const fs::Directory& parent, std::string_view name, fs::Directory top, const fs::FileInfo& info,
                        const std::string& where) {
    auto mount = top.mountId();
    if (!mount) return passUp(mount);
    // A file system mounted on the folder itself is no more the run's to empty than one below it.
    auto parentMount = parent.mountId();
    if (!parentMount) return passUp(parentMount);
    if (*parentMount != *mount) {
        return fail("remove " + where + ": it is another file system mounted there; it was left as it is");
    }
    std::string mounted;  // the first folder found to be another file system
    std::vector<Level> levels;
    if (auto r = enterLevel(levels, std::move(top), std::string(name), info); !r) return r;
    while (!levels.empty()) {
        Level& at = levels.back();
        if (at.next == at.entries.size()) {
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
        if (e.kind && *e.kind != fs::Kind::Directory) {
            if (auto r = at.dir.removeChild(e.name, child, false); !r) return r;
            continue;
        }
        auto looked = at.dir.statChildNoFollowIfAny(e.name, child);
        if (!looked) return passUp(looked);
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

// Opens a staging folder a killed run left and takes its lock: nullopt when it
// is no folder, or a live run holds it.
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

// The mark of a staging name, whether or not it is an old tree's.
std::string markOf(std::string_view stagingName) {
    if (stagingName.ends_with(OldMark)) stagingName.remove_suffix(OldMark.size());
    return std::string(stagingName) + std::string(MarkTail);
}

// Moves a child, in one step where the file system can refuse to replace;
// elsewhere over a name found free a moment before.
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

}  // namespace

bool isStagingName(std::string_view name) {
    return name.starts_with(StagingMark) && hexDigits(name.substr(StagingMark.size()));
}

bool isStagingNameBeside(std::string_view name, std::string_view dirName, bool& old) {
    if (name.size() < 1 + dirName.size() || name[0] != '.' || name.substr(1, dirName.size()) != dirName) return false;
    std::string_view rest = name.substr(1 + dirName.size());
    old = rest.ends_with(OldMark);
    if (old) rest.remove_suffix(OldMark.size());
    return isStagingName(rest);
}

// Pass 1 beside the archive checks: the names, how deep the tree goes, and,
// merging into an existing directory, what stands in each entry's way there.
class Checker final : public zip::EntrySink {
public:
    Checker(const fs::Directory* into, std::uint64_t mount, std::string root)
        : into_(into), mount_(mount), root_(std::move(root)) {}

    Result<> begin(const zip::Entry& e) override {
        if (auto r = interrupted(); !r) return r;
        if (!e.isDir() && isFileRootName(e.name)) {
            fileRoot_ = true;
            return {};
        }
        auto path = extractionPath(e.name, e.isDir(), hostPaths());
        if (!path) return passUp(path);
        deepest_ = std::max(deepest_, e.isDir() ? path->size() : path->size() - 1);
        if (!into_ || path->empty()) return {};
        std::size_t same = 0;
        while (same < names_.size() && same + 1 < path->size() && names_[same] == (*path)[same]) ++same;
        names_.resize(same);
        mounts_.resize(same);
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(same), held_.end());
        while (held_.size() + 1 < path->size()) {
            const fs::Directory& parent = held_.empty() ? *into_ : held_.back();
            const std::string& name = (*path)[held_.size()];
            const std::string where = shown(root_, *path, held_.size() + 1);
            auto info = parent.statChildNoFollowIfAny(name, where);
            if (!info) return passUp(info);
            if (!*info) return {};  // new from here down: nothing of the directory is in the way
            if (!(*info)->isDir()) {
                return refuse("cannot extract into " + where + ": it is " + fs::kindName((*info)->kind) +
                              ", not a directory");
            }
            auto dir = parent.openDirForExtraction(name, where, **info);
            if (!dir) return passUp(dir);
            auto mount = dir->mountId();
            if (!mount) return passUp(mount);
            // Files cannot move onto another mounted file system in one step:
            // what goes below one is staged on it.
            if (*mount != (mounts_.empty() ? mount_ : mounts_.back())) {
                std::vector<std::string> at(path->begin(), path->begin() + static_cast<std::ptrdiff_t>(held_.size() + 1));
                if (std::find(mountRoots_.begin(), mountRoots_.end(), at) == mountRoots_.end()) {
                    mountRoots_.push_back(std::move(at));
                }
            }
            held_.push_back(std::move(*dir));
            mounts_.push_back(*mount);
            names_.push_back(name);
            heldMost_ = std::max(heldMost_, held_.size());
        }
        const fs::Directory& parent = held_.empty() ? *into_ : held_.back();
        const std::string where = shown(root_, *path, path->size());
        auto info = parent.statChildNoFollowIfAny(path->back(), where);
        if (!info) return passUp(info);
        if (!*info || (e.isDir() ? (*info)->isDir() : (*info)->kind == fs::Kind::Regular)) return {};
        return refuse("cannot extract " + where + ": " + fs::kindName((*info)->kind) + " is in the way");
    }
    Result<> data(ByteView) override { return interrupted(); }
    Result<> end(const zip::Entry&) override { return {}; }

    void release() {
        held_.clear();
        names_.clear();
        mounts_.clear();
    }
    std::size_t deepest() const { return deepest_; }
    std::size_t heldMost() const { return heldMost_; }
    // Whether the package is one file, not a tree.
    bool fileRoot() const { return fileRoot_; }
    // Folders of the directory where another file system is mounted, below which entries go.
    const std::vector<std::vector<std::string>>& mountRoots() const { return mountRoots_; }

private:
    const fs::Directory* into_;
    std::uint64_t mount_;
    std::string root_;
    std::vector<std::string> names_;
    std::vector<std::uint64_t> mounts_;
    std::vector<std::vector<std::string>> mountRoots_;
    std::vector<fs::Directory> held_;
    std::size_t deepest_ = 0;
    std::size_t heldMost_ = 0;
    bool fileRoot_ = false;
};

// Syncs a staging's file system from a thread of its own while the tree is
// written there, so that the sync before the tree is moved in has little
// left. Only an early start: the caller's own sync still covers everything,
// and a failure seen here ends the extraction like one seen there (the file
// system reports an error once per open directory).
class SyncBehind {
public:
    // Written bytes between syncs; a file or folder counts as a block of metadata.
    static constexpr std::uint64_t Every = 8u << 20;
    static constexpr std::uint64_t PerEntry = 4096;

    explicit SyncBehind(const fs::Directory& dir) : dir_(dir) {
        // Without the thread the last sync does it all.
        if (auto t = startThread("syncer", [this] { loop(); })) thread_ = std::move(*t);
    }
    ~SyncBehind() { (void)stop(); }
    SyncBehind(const SyncBehind&) = delete;
    SyncBehind& operator=(const SyncBehind&) = delete;

    void wrote(std::uint64_t bytes) {
        pending_ += bytes;
        if (pending_ < Every || !thread_.joinable()) return;
        pending_ = 0;
        {
            std::lock_guard lock(mutex_);
            wanted_ = true;
        }
        changed_.notify_one();
    }

    // Waits for a sync under way; the first failure any sync met.
    Result<> stop() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            changed_.notify_one();
            thread_.join();
        }
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return wanted_ || stopping_; });
            // A sync asked for is made even as the writing ends: where it
            // meets a failure does not hang on how the threads ran.
            if (!wanted_) return;
            wanted_ = false;
            lock.unlock();
            auto r = orOutOfMemory([&] { return dir_.syncFileSystem(); });
            lock.lock();
            if (!r && !failure_) failure_ = std::move(r.error());
        }
    }

    const fs::Directory& dir_;
    std::uint64_t pending_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::optional<Failure> failure_;
    std::thread thread_;
};

using DirRef = std::shared_ptr<const fs::Directory>;

// A new file name in dir for writing. An earlier entry of the same name:
// the later one wins, as it would have over an existing file.
// exact: whether it already has perm's bits.
Result<fs::File> createStagedFile(const fs::Directory& dir, const std::string& name, const std::string& where,
                                  std::uint32_t perm, bool& exact) {
    auto file = dir.createFile(name, where, perm, exact);
    if (file) return file;
    auto info = dir.statChildNoFollowIfAny(name, where);
    if (!info || !*info) return passUp(file);
    if ((*info)->kind != fs::Kind::Regular) {
        return refuse("cannot extract " + where + ": " + fs::kindName((*info)->kind) + " is in the way");
    }
    if (auto r = dir.removeChild(name, where, false); !r) return passUp(r);
    return dir.createFile(name, where, perm, exact);
}

// Gives a written file its mode and time and closes it.
Result<> finishStagedFile(fs::File& file, std::uint32_t perm, bool exact, std::int64_t mtime) {
    if (!exact) {
        if (auto r = file.setPermissions(perm); !r) return r;
    }
    if (auto r = file.setWriteTime(mtime); !r) return r;
    if (!fs::syncsWholeFileSystem()) {
        if (auto r = file.syncData(); !r) return r;
    }
    return file.close();
}

// A small file whose bytes are all here, to be made in one go.
struct SmallFile {
    DirRef dir;
    std::string name;
    std::string where;
    std::vector<std::uint8_t> bytes;
    std::uint32_t perm = 0;
    std::int64_t mtime = 0;

    Result<> make() const {
        bool exact = false;
        auto file = createStagedFile(*dir, name, where, perm, exact);
        if (!file) return passUp(file);
        if (!bytes.empty()) {
            if (auto r = file->write(bytes); !r) return r;
        }
        return finishStagedFile(*file, perm, exact, mtime);
    }
};

// Makes small files on threads of their own beside the one reading the
// package: on a tree of many small files the making (creating the name above
// all) is the work, and the threads share it. The reading thread makes one
// itself whenever enough wait here, so none idles.
class FileMaker {
public:
    static constexpr std::size_t Largest = 64u << 10;
    // Threads at most, and files waiting for each: beyond a few, the file
    // system's own locks on a folder leave more threads waiting.
    static constexpr unsigned MostThreads = 3;
    static constexpr std::size_t QueuedPerThread = 8;

    // Null where no thread could start: then the reading thread makes them all.
    static std::unique_ptr<FileMaker> start() {
        auto maker = std::make_unique<FileMaker>();
        // One core is the reading thread's.
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned wanted = std::min(cores > 1 ? cores - 1 : 1u, MostThreads);
        for (unsigned i = 0; i < wanted; ++i) {
            auto t = startThread("file maker", [m = maker.get()] { m->loop(); });
            if (!t) break;
            maker->threads_.push_back(std::move(*t));
        }
        if (maker->threads_.empty()) return nullptr;
        return maker;
    }
    ~FileMaker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // False when the queue is full: the caller makes this one itself.
    bool offer(SmallFile& f) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= QueuedPerThread * threads_.size()) return false;
            queue_.push_back(std::move(f));
        }
        changed_.notify_one();
        return true;
    }

    // The first failure the threads met, once they have made everything given to them.
    Result<> drain() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return settled(); });
        if (failure_) return std::unexpected(*failure_);
        return {};
    }
    // The first failure so far, without waiting.
    Result<> failed() {
        std::lock_guard lock(mutex_);
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

    FileMaker() = default;
    FileMaker(const FileMaker&) = delete;
    FileMaker& operator=(const FileMaker&) = delete;

private:
    // Under the lock: nothing is left to make, or nothing more will be.
    bool settled() const { return (queue_.empty() && busy_ == 0) || failure_; }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            if (stopping_) return;
            SmallFile f = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            auto r = orOutOfMemory([&] { return f.make(); });
            f = SmallFile{};  // its directory is let go outside the lock
            lock.lock();
            --busy_;
            if (!r && !failure_) {
                failure_ = std::move(r.error());
                queue_.clear();
            }
            if (settled()) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;  // work for the threads, or the stop
    std::condition_variable done_;     // for drain
    std::deque<SmallFile> queue_;
    unsigned busy_ = 0;
    bool stopping_ = false;
    std::optional<Failure> failure_;
    std::vector<std::thread> threads_;
};

// Pass 2: writes the tree into the staging directory, a mirror of what is to
// be. The staged directories are kept as a tree of names (not a path each),
// so that memory and time stay linear however deep the package goes.
class Stager final : public zip::EntrySink {
public:
    struct Meta {
        std::uint32_t perm;
        std::optional<std::int64_t> mtime;
    };
    struct Node {
        std::string name;
        std::size_t firstChild = NoNode;
        std::size_t nextSibling = NoNode;
        std::optional<Meta> meta;
    };

    // shownRoot: the staging's own path, which its messages name.
    Stager(const fs::Directory& root, std::string shownRoot, std::optional<Meta> rootMeta, bool rootEntryCounts)
        : root_(root), shownRoot_(std::move(shownRoot)), rootEntryCounts_(rootEntryCounts) {
        nodes_.push_back({{}, NoNode, NoNode, rootMeta});
        if (fs::syncsWholeFileSystem()) syncBehind_ = std::make_unique<SyncBehind>(root_);
        maker_ = FileMaker::start();
    }

    Result<> begin(const zip::Entry& e) override {
        if (auto r = interrupted(); !r) return r;
        auto path = extractionPath(e.name, e.isDir(), hostPaths());
        if (!path) return passUp(path);
        return beginAt(*path, e);
    }

    // An entry at path below this staging's root.
    Result<> beginAt(const std::vector<std::string>& elements, const zip::Entry& e) {
        const std::vector<std::string>* path = &elements;
        const Meta meta{permissions(e), zip::entryWriteTime(e)};
        if (path->empty()) {
            // The root's own mode and time go only to a directory made for it.
            if (rootEntryCounts_) nodes_[0].meta = meta;
            return {};
        }
        auto parent = parentOf(*path, path->size() - 1);
        if (!parent) return passUp(parent);
        const fs::Directory& dir = *parent->first;
        const std::string& name = path->back();
        std::string where = shown(shownRoot_, *path, path->size());
        if (syncBehind_) syncBehind_->wrote(SyncBehind::PerEntry);
        if (e.isDir()) {
            auto made = dir.createDir(name, where);
            if (!made) return passUp(made);
            if (!*made) {
                auto info = dir.statChildNoFollowIfAny(name, where);
                if (!info) return passUp(info);
                if (*info && !(*info)->isDir()) {
                    return refuse("cannot extract " + where + ": " + fs::kindName((*info)->kind) + " is in the way");
                }
            }
            nodes_[nodeFor(parent->second, name)].meta = meta;
            return {};
        }
        if (maker_ && e.size <= FileMaker::Largest) {
            if (auto r = maker_->failed(); !r) return r;
            small_ = SmallFile{parent->first, name, std::move(where), {}, meta.perm, 0};
            small_->bytes.reserve(static_cast<std::size_t>(e.size));
            return {};
        }
        auto file = createStagedFile(dir, name, where, meta.perm, fileExact_);
        if (!file) return passUp(file);
        file_ = std::move(*file);
        return {};
    }

    Result<> data(ByteView bytes) override {
        if (auto r = interrupted(); !r) return r;
        if (syncBehind_) syncBehind_->wrote(bytes.size());
        if (small_) {
            if (small_->bytes.size() + bytes.size() <= FileMaker::Largest) {
                small_->bytes.insert(small_->bytes.end(), bytes.begin(), bytes.end());
                return {};
            }
            // More than the entry said: written as it comes after all.
            auto file = createStagedFile(*small_->dir, small_->name, small_->where, small_->perm, fileExact_);
            if (!file) return passUp(file);
            file_ = std::move(*file);
            const SmallFile f = std::move(*small_);
            small_.reset();
            if (auto r = file_->write(f.bytes); !r) return r;
        }
        if (!file_) return {};
        return file_->write(bytes);
    }

    Result<> end(const zip::Entry& e) override {
        if (small_) {
            small_->mtime = zip::entryWriteTime(e);
            SmallFile f = std::move(*small_);
            small_.reset();
            if (maker_->offer(f)) return {};
            return f.make();
        }
        if (!file_) return {};
        auto r = finishStagedFile(*file_, permissions(e), fileExact_, zip::entryWriteTime(e));
        file_.reset();
        return r;
    }

    // Gives the staged directories their modes and times, each after
    // everything below it: one walk down the tree of names.
    Result<> finish() {
        file_.reset();
        small_.reset();
        if (maker_) {
            if (auto r = maker_->drain(); !r) return r;
            maker_.reset();
        }
        open_.clear();
        openNodes_.clear();
        if (syncBehind_) {
            if (auto r = syncBehind_->stop(); !r) return r;
        }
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
                f.next = nodes_[c].nextSibling;
                const std::string where =
                    shownPath(shownRoot_, frames.size(), [&](std::size_t i) -> std::string_view {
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
            if (const auto& meta = nodes_[f.node].meta) {
                if (auto r = dir.setPermissions(meta->perm); !r) return r;
                if (meta->mtime) {
                    if (auto r = dir.setWriteTime(*meta->mtime); !r) return r;
                }
            }
            frames.pop_back();
        }
        return {};
    }

    // The staged directory name below node parent, or NoNode.
    std::size_t child(std::size_t parent, std::string_view name) const {
        auto it = index_.find(key(parent, name));
        return it == index_.end() ? NoNode : it->second;
    }
    const std::optional<Meta>& meta(std::size_t node) const { return nodes_[node].meta; }

private:
    // An entry's mode less the process's mask: a package made where every
    // file is writable by all (Windows) does not extract that way.
    std::uint32_t permissions(const zip::Entry& e) const { return zip::entryPermissions(e) & ~mask_; }

    static std::string key(std::size_t parent, std::string_view name) {
        std::string k = std::to_string(parent);
        k += '/';
        return k.append(name);
    }

    std::size_t nodeFor(std::size_t parent, const std::string& name) {
        const std::string k = key(parent, name);
        if (auto it = index_.find(k); it != index_.end()) return it->second;
        const std::size_t n = nodes_.size();
        nodes_.push_back({name, NoNode, nodes_[parent].firstChild, std::nullopt});
        nodes_[parent].firstChild = n;
        index_.emplace(k, n);
        return n;
    }

    // The staged directory holding path[depth - 1]'s children, made where it
    // is missing, and its node. Directories along the last entry's path stay
    // open, so a package in archive order opens each directory once.
    Result<std::pair<DirRef, std::size_t>> parentOf(const std::vector<std::string>& path,
                                                                  std::size_t depth) {
        std::size_t same = 0;
        while (same < openNodes_.size() && same < depth && nodes_[openNodes_[same]].name == path[same]) ++same;
        openNodes_.resize(same);
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(same), open_.end());
        while (open_.size() < depth) {
            const fs::Directory& parent = open_.empty() ? root_ : *open_.back();
            const std::size_t parentNode = openNodes_.empty() ? 0 : openNodes_.back();
            const std::string& name = path[open_.size()];
            const std::string where = shown(shownRoot_, path, open_.size() + 1);
            auto made = parent.createDir(name, where);
            if (!made) return passUp(made);
            auto info = parent.statChildNoFollowIfAny(name, where);
            if (!info) return passUp(info);
            if (!*info) return fail("open " + where + ": it changed during the extraction");
            if (!(*info)->isDir()) {
                return refuse("cannot extract into " + where + ": it is " + fs::kindName((*info)->kind) +
                              ", not a directory");
            }
            auto dir = parent.openDirForExtraction(name, where, **info);
            if (!dir) return passUp(dir);
            open_.push_back(std::make_shared<const fs::Directory>(std::move(*dir)));
            openNodes_.push_back(nodeFor(parentNode, name));
        }
        return std::pair{open_.empty() ? rootRef_ : open_.back(), openNodes_.empty() ? std::size_t{0} : openNodes_.back()};
    }

    const fs::Directory& root_;
    DirRef rootRef_{DirRef{}, &root_};  // owns nothing: the staging outlives this
    const std::uint32_t mask_ = fs::creationMask();
    std::string shownRoot_;
    bool rootEntryCounts_;
    std::vector<Node> nodes_;  // nodes_[0] is the staging directory itself
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::size_t> openNodes_;
    std::vector<DirRef> open_;
    std::optional<fs::File> file_;
    bool fileExact_ = false;  // file_ has its entry's permission bits
    std::optional<SmallFile> small_;
    // Declared last: stopped first, before the directories its files go to.
    std::unique_ptr<SyncBehind> syncBehind_;
    std::unique_ptr<FileMaker> maker_;
};

// Pass 2 where folders of the directory are other mounted file systems: each
// entry goes to the staging on the file system it is to end up on.
class Router final : public zip::EntrySink {
public:
    struct Area {
        std::vector<std::string> prefix;
        Stager* stager;
    };
    explicit Router(std::vector<Area> areas) : areas_(std::move(areas)) {}

    Result<> begin(const zip::Entry& e) override {
        if (auto r = interrupted(); !r) return r;
        auto path = extractionPath(e.name, e.isDir(), hostPaths());
        if (!path) return passUp(path);
        const Area* best = &areas_[0];
        for (const Area& a : areas_) {
            if (a.prefix.size() > best->prefix.size() && a.prefix.size() <= path->size() &&
                std::equal(a.prefix.begin(), a.prefix.end(), path->begin())) {
                best = &a;
            }
        }
        current_ = best->stager;
        const std::vector<std::string> rest(path->begin() + static_cast<std::ptrdiff_t>(best->prefix.size()),
                                            path->end());
        return current_->beginAt(rest, e);
    }
    Result<> data(ByteView bytes) override { return current_->data(bytes); }
    Result<> end(const zip::Entry& e) override { return current_->end(e); }

private:
    std::vector<Area> areas_;
    Stager* current_ = nullptr;
};

// A folder of the directory merged into that is another mounted file system, and its own staging.
struct Extraction::Mount {
    std::vector<std::string> prefix;
    std::string shown;
    fs::Directory target;
    std::string stageName;
    std::optional<fs::Directory> stage;
    std::unique_ptr<Stager> stager;
};

std::unique_ptr<Extraction> Extraction::prepare(const std::string& dir, ExtractMode mode) {
    std::unique_ptr<Extraction> x(new Extraction(dir, mode));
    // Read while this is the only thread.
    (void)fs::creationMask();
    x->look();
    x->checker_ = std::make_unique<Checker>(x->into_ ? &*x->into_ : nullptr, x->intoMount_, dir);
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
    std::size_t cut = path.size();
    while (cut > 0 && !style.isSeparator(path[cut - 1]) && !(style.windows && path[cut - 1] == ':')) --cut;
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
        removeLeftovers(*into_, dir_, false);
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
    removeLeftovers(*parent_, parentPath_, true);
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

void Extraction::removeLeftovers(const fs::Directory& in, const std::string& shownIn, bool beside) {
    auto entries = in.list();
    if (!entries) return;  // the run itself will meet the same trouble and say so
    const auto isStaging = [&](std::string_view name, bool& old) {
        return beside ? isStagingNameBeside(name, name_, old) : (old = false, isStagingName(name));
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
                notices_.push_back("cannot remove " + where + ", left by an earlier run: " + r.error().text);
            }
            continue;
        }
        auto taken = takeLeftover(in, e.name, where);
        if (!taken) {
            notices_.push_back("cannot remove " + where + ", left by an earlier run: " + taken.error().text);
            continue;
        }
        if (!*taken) continue;
        if (old) {
            // An update stopped between its two renames: the old tree goes back.
            auto there = in.statChildNoFollowIfAny(name_, dir_);
            if (there && !*there) {
                if (auto r = moveToFreeName(in, e.name, in, name_, dir_); r) continue;
            }
        }
        auto& [dir, held] = **taken;
        if (auto r = removeOpenTree(in, e.name, std::move(dir), held, where); !r) {
            notices_.push_back("cannot remove " + where + ", left by an earlier run: " + r.error().text);
        }
    }
    // A mark goes once nothing has its names: a run killed before it made
    // its folder, or after it removed it, left the mark alone.
    for (const std::string& mark : marks) {
        const std::string name = mark.substr(0, mark.size() - MarkTail.size());
        auto staged = in.statChildNoFollowIfAny(name, join(shownIn, name));
        auto aside = in.statChildNoFollowIfAny(name + std::string(OldMark), join(shownIn, name + std::string(OldMark)));
        if (!staged || *staged || !aside || *aside) continue;
        const std::string where = join(shownIn, mark);
        auto marked = in.isMark(mark, where);
        if (!marked || !*marked) continue;
        if (auto r = in.removeChild(mark, where, false); !r) {
            notices_.push_back("cannot remove " + where + ", left by an earlier run: " + r.error().text);
        }
    }
}

namespace {

// Removes this run's own mark once its folder is gone: by name, as a file
// system that keeps no such bit (FAT) still holds it.
Result<> removeMarkIn(const fs::Directory& in, std::string_view name, const std::string& shownIn) {
    const std::string mark = markOf(name);
    const std::string where = join(shownIn, mark);
    auto there = in.statChildNoFollowIfAny(mark, where);
    if (!there) return passUp(there);
    if (!*there) return {};
    return in.removeChild(mark, where, false);
}

// A new staging folder in in, locked and marked: inside a directory merged
// into, or beside one named dirName. The mark comes first, so that no
// folder of a run is ever without one, and goes last.
Result<std::tuple<std::string, fs::Directory, std::uint32_t>> makeStagingIn(const fs::Directory& in,
                                                                          const std::string& shownIn,
                                                                          const std::string* dirName) {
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
        return std::tuple{name, std::move(dir), info.perm & 07777};
    }
}

// Removes a staging folder and then its mark, which stays should the folder stay.
Result<> removeStagingIn(const fs::Directory& in, const std::string& name, std::optional<fs::Directory>& stage,
                         const std::string& shownIn) {
    if (!stage) return {};
    fs::Directory held = std::move(*stage);
    stage.reset();
    const std::string where = join(shownIn, name);
    auto info = in.statChildNoFollowIfAny(name, where);
    if (!info) return passUp(info);
    if (*info) {
        if (auto r = removeOpenTree(in, name, std::move(held), **info, where); !r) return r;
    }
    return removeMarkIn(in, name, shownIn);
}

}  // namespace

Result<> Extraction::makeStaging() {
    const fs::Directory& in = into_ ? *into_ : *parent_;
    auto made = makeStagingIn(in, into_ ? dir_ : parentPath_, into_ ? nullptr : &name_);
    if (!made) return passUp(made);
    auto& [name, dir, perm] = *made;
    stageName_ = name;
    stage_ = std::move(dir);
    stagePerm_ = perm;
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
    std::optional<Stager::Meta> rootMeta;
    if (!into_) rootMeta = Stager::Meta{old_ ? old_->perm & 07777 : stagePerm_, std::nullopt};
    stager_ = std::make_unique<Stager>(*stage_, join(into_ ? dir_ : parentPath_, stageName_), rootMeta, !into_);
    if (checker_->mountRoots().empty()) return stager_.get();
    std::vector<Router::Area> areas{{{}, stager_.get()}};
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
        removeLeftovers(m->target, m->shown, false);
        auto made = makeStagingIn(m->target, m->shown, nullptr);
        if (!made) return passUp(made);
        m->stageName = std::get<0>(*made);
        m->stage = std::move(std::get<1>(*made));
        m->stager = std::make_unique<Stager>(*m->stage, join(m->shown, m->stageName), std::nullopt, false);
        areas.push_back({prefix, m->stager.get()});
        mounts_.push_back(std::move(m));
    }
    router_ = std::make_unique<Router>(std::move(areas));
    return router_.get();
}

Result<> Extraction::removeStaging() {
    router_.reset();
    stager_.reset();
    Result<> r = removeStagingIn(into_ ? *into_ : *parent_, stageName_, stage_, into_ ? dir_ : parentPath_);
    for (auto& m : mounts_) {
        m->stager.reset();
        if (auto removed = removeStagingIn(m->target, m->stageName, m->stage, m->shown); r && !removed) {
            r = removed;
        }
    }
    return r;
}

void Extraction::discard() {
    if (auto r = removeStaging(); !r) notices_.push_back("cannot remove the staging folder: " + r.error().text);
}

Result<> Extraction::commit() {
    Result<> done = interrupted();
    if (done) done = stager_->finish();
    for (auto& m : mounts_) {
        if (done) done = m->stager->finish();
    }
    // Every staged byte on stable storage before a name points at it.
    if (done) done = stage_->syncFileSystem();
    for (auto& m : mounts_) {
        if (done) done = m->stage->syncFileSystem();
    }
    // A signal met by the threads making files or during the syncs still
    // leaves everything as it was.
    if (done) done = interrupted();
    if (done && into_) {
        done = mergeIn(*stage_, *into_, *stager_, dir_);
        for (auto& m : mounts_) {
            if (done) done = mergeIn(*m->stage, m->target, *m->stager, m->shown);
        }
        if (done) done = into_->syncFileSystem();
        for (auto& m : mounts_) {
            if (done) done = m->target.syncFileSystem();
        }
        if (done) {
            done = removeStaging();
            stageName_.clear();
        }
    } else if (done) {
        done = old_ ? swapIn() : renameIn();
    }
    if (!done) {
        discard();
        return done;
    }
    return {};
}

Result<> Extraction::renameIn() {
    stager_.reset();
    if (auto r = moveToFreeName(*parent_, stageName_, *parent_, name_, dir_); !r) return r;
    stage_.reset();
    const std::string staged = std::move(stageName_);
    stageName_.clear();
    if (auto r = parent_->syncFileSystem(); !r) return r;
    return removeMarkIn(*parent_, staged, parentPath_);
}

Result<> Extraction::swapIn() {
    stager_.reset();
    auto swapped = parent_->moveChild(stageName_, *parent_, name_, dir_, fs::Directory::Move::Exchange);
    if (!swapped) return passUp(swapped);
    std::string oldName = stageName_;
    const auto isOldTree = [&](const std::optional<fs::FileInfo>& info) {
        return info && info->isDir() && info->id == old_->id;
    };
    const auto changed = [&] {
        return fail("rename " + dir_ + ": it changed during the extraction; it is left as it is");
    };
    // What has the old tree's name beside DIR is something else: it stays,
    // and unmarked it is no run's leftover either.
    const auto notTheOldTree = [&](const std::string& name) {
        (void)removeMarkIn(*parent_, name, parentPath_);
        return fail("remove " + join(parentPath_, name) + ": it is not the tree that was replaced; it is left as it is");
    };
    if (*swapped) {
        // Out of DIR's name, the old tree is this run's alone: its lock can go.
        oldHeld_.reset();
        // The old tree now has the staging's name, unless something else
        // took the directory's place meanwhile (a link, another folder): that
        // gets its name back, and the new tree goes.
        auto now = parent_->statChildNoFollowIfAny(stageName_, join(parentPath_, stageName_));
        if (now && !isOldTree(*now)) {
            auto back = parent_->moveChild(stageName_, *parent_, name_, dir_, fs::Directory::Move::Exchange);
            if (back && *back) return changed();
            // The new tree stays in place, and what took the staging's name
            // is the next run's to judge: the handle no longer names the staging.
            stage_.reset();
            if (!back) return passUp(back);
            return changed();
        }
        stage_.reset();
    } else {
        // No exchange here: the old tree moves aside, the new one takes its
        // name, and the old one comes back should that fail.
        oldName += OldMark;
        auto now = parent_->statChildNoFollowIfAny(name_, dir_);
        if (!now) return passUp(now);
        if (!isOldTree(*now)) return changed();
        if (auto r = moveToFreeName(*parent_, name_, *parent_, oldName, join(parentPath_, oldName)); !r) return r;
        if (auto r = moveToFreeName(*parent_, stageName_, *parent_, name_, dir_); !r) {
            (void)moveToFreeName(*parent_, oldName, *parent_, name_, dir_);
            return r;
        }
        // The new tree is DIR now: nothing from here on may reach it through
        // the staging's handle.
        stage_.reset();
        // The old tree is removed through a handle opened by its new name: a
        // handle that knows its object by path (Wine) would look for the old one.
        oldHeld_.reset();
        auto aside = takeLeftover(*parent_, oldName, join(parentPath_, oldName));
        if (aside && *aside) {
            // Only the old tree goes: whatever was swapped in for it in between stays.
            if ((*aside)->second.id != old_->id) return notTheOldTree(oldName);
            stage_ = std::move((*aside)->first);
        }
        notices_.push_back(dir_ + ": this file system cannot exchange two folders in one step; the old tree was "
                                  "moved aside and the new one renamed into its place");
    }
    stageName_ = std::move(oldName);
    // The update has happened: a failure from here on leaves the new tree in
    // place and the old one beside it, for the next run to remove.
    if (auto r = parent_->syncFileSystem(); !r) return r;
    if (!stage_) {
        const std::string where = join(parentPath_, stageName_);
        auto held = takeLeftover(*parent_, stageName_, where);
        if (!held) return passUp(held);
        if (!*held) {
            stageName_.clear();  // another run took it for a leftover
            return {};
        }
        if ((*held)->second.id != old_->id) return notTheOldTree(std::exchange(stageName_, {}));
        stage_ = std::move((*held)->first);
    }
    auto removed = removeStaging();
    stageName_.clear();
    return removed;
}

Result<> Extraction::mergeIn(const fs::Directory& stage, const fs::Directory& into, const Stager& stager,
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

}  // namespace mappack
