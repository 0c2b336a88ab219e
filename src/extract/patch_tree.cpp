/*
 * Updates an extracted tree from a patch. The patch's map and operations are read and checked
 * whole first, then the size of the base files they use, and only then is a new tree staged and
 * committed. A target file that is one whole base file goes to a job, on a worker or the reading
 * thread, which links or copies it; other files with data are built on the reading thread from
 * copied ranges and the data stream. Either way the bytes must give the target's CRC-32. The steps
 * hang together by order: pieces lie in target order, streams are read forward, and jobs end
 * before the staging is discarded or moved in.
 */
#include "extract/patch_tree.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/hex.h"
#include "base/threads.h"
#include "core/worker.h"
#include "extract/common.h"
#include "extract/descent.h"
#include "extract/extract.h"
#include "extract/file_maker.h"
#include "extract/stager.h"
#include "platform/crc32.h"
#include "platform/fs.h"
#include "zip/entry_rules.h"
#include "zip/format.h"
#include "zip/reader.h"

namespace mappack {

namespace {

using extract::join;

// The most that is read or asked of the data stream at once, so that memory does not grow with a
// file's size.
constexpr std::size_t Block = 1 << 20;
// Stands both for an insert in Piece::base and for no open file in openBase_.
constexpr std::uint32_t NoBase = std::numeric_limits<std::uint32_t>::max();
// The least a local header takes; a central record takes 46 bytes.
constexpr std::uint64_t LocalLeast = zip::LocalHeaderSize;
// Bounds the count of target entries by the target's length: 460 bytes can list ten at most.
constexpr std::uint64_t CentralLeast = 46;

std::string hex32(std::uint32_t v) {
    std::string s;
    appendHex(s, v, 8);
    return s;
}

// Blames the patch rather than the tree, for what its map or its operations say that does not fit
// together.
std::unexpected<Failure> badPatch(const std::string& text) { return refuse("patch: tree section: " + text); }

// A regular file of the base archive, as the tree section names it.
struct BaseFile {
    // Not empty and not ending in "/" once readTreeSection has taken it.
    std::string name;
    // Offset of its data in the base archive. Starts rise and ranges do not overlap, which the
    // binary search in readOps relies on.
    std::uint64_t start = 0;
    // Also the size the file must still have in the tree, see checkTree.
    std::uint64_t length = 0;
};

// The decoded section. Base ranges are checked as they are read; the target's gaps only in
// readMap, once the central directory gives the entries' sizes.
struct TreeSection {
    std::vector<BaseFile> base;
    // Each counts from the end of the previous entry's data to the start of this one's. They are
    // dropped once readMap has made offsets of them.
    std::vector<std::uint64_t> startGaps;  // the target entries', central directory order
    Bytes central;                         // the target archive from its central directory on
};

Result<std::uint64_t> varint(delta::ChunkReader& in) {
    auto v = in.varint();
    if (!v) return passUp(v);
    return *v;
}

// The layout is a count of base files, each with the length of the prefix it shares, the length of
// the rest, the rest, a gap and a length; then a count of target entries and their gaps; then the
// central directory's length and bytes. Counts and lengths are held against the archives' lengths
// before they size anything.
Result<TreeSection> readTreeSection(delta::ChunkReader& in, const delta::Head& head) {
    TreeSection t;
    const std::uint64_t baseLength = head.base.archiveLength();
    const std::uint64_t targetLength = head.target.archiveLength();
    auto n = varint(in);
    if (!n) return passUp(n);
    // Each base entry took a local header and a name in the base archive.
    if (*n > baseLength / (LocalLeast + 1)) {
        return badPatch(std::to_string(*n) + " base files cannot fit in a base archive of " + std::to_string(baseLength) +
                        " bytes");
    }
    // The count is still only the patch's word, so room for at most 65536 is set aside; beyond
    // that the vector grows with files really read.
    t.base.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, 1 << 16)));
    std::string name;
    // Where the previous base file's data ends; the next gap counts from here.
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < *n; ++i) {
        auto shared = varint(in);
        if (!shared) return passUp(shared);
        auto rest = varint(in);
        if (!rest) return passUp(rest);
        // The shared part is taken from the previous name, so the first file must share 0 bytes.
        // After "lib/a.txt", a shared length of 4 and the rest "b.txt" give "lib/b.txt". The
        // subtraction cannot wrap, as the name kept from the last round is itself within
        // MaxNameLength.
        if (*shared > name.size() || *rest > zip::MaxNameLength - *shared) {
            return badPatch("base file " + std::to_string(i + 1) + " has a name that does not hold");
        }
        name.resize(static_cast<std::size_t>(*shared));
        const std::size_t at = name.size();
        name.resize(at + static_cast<std::size_t>(*rest));
        // A refusal is told as one of the tree section; a failure of another kind passes up as it
        // is.
        if (auto r = in.readExactly(std::span(reinterpret_cast<std::uint8_t*>(name.data()) + at, name.size() - at)); !r) {
            return r.error().kind == FailureKind::Refused ? badPatch(r.error().text) : passUp(r);
        }
        auto gap = varint(in);
        if (!gap) return passUp(gap);
        auto length = varint(in);
        if (!length) return passUp(length);
        // Written as subtractions so that no sum can overflow: with a base of 1000 bytes and end
        // at 600, a gap of 100 leaves a length of 300 at most.
        if (*gap > baseLength - end || *length > baseLength - end - *gap) {
            return badPatch("base file \"" + zip::printableName(name) + "\" lies outside the base archive");
        }
        // The empty test comes first because back() needs a character. Folders have no place in
        // this list.
        if (name.empty() || name.back() == '/') {
            return badPatch("base file " + std::to_string(i + 1) + " has no name of a file");
        }
        // Tried here so that a name this host cannot take is refused before the tree is looked at;
        // BaseTree::reach works the path out again when it needs it.
        if (auto path = extractionPath(name, false, hostPaths()); !path) {
            return badPatch("base file \"" + zip::printableName(name) + "\": " + path.error().text);
        }
        const std::uint64_t start = end + *gap;
        end = start + *length;
        // The name is copied, not moved: the next round takes its shared prefix from it.
        t.base.push_back({name, start, *length});
    }
    auto m = varint(in);
    if (!m) return passUp(m);
    if (*m > targetLength / CentralLeast) {
        return badPatch(std::to_string(*m) + " target entries cannot fit in a target archive of " +
                        std::to_string(targetLength) + " bytes");
    }
    t.startGaps.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*m, 1 << 16)));
    for (std::uint64_t i = 0; i < *m; ++i) {
        auto gap = varint(in);
        if (!gap) return passUp(gap);
        t.startGaps.push_back(*gap);
    }
    auto c = varint(in);
    if (!c) return passUp(c);
    // Bounds the resize, and keeps the subtraction in readMap that finds the directory's start
    // from going below zero.
    if (*c > targetLength) return badPatch("its central directory is longer than the target archive");
    t.central.resize(static_cast<std::size_t>(*c));
    if (auto r = in.readExactly(t.central); !r) return passUp(r);
    // Asking for one more byte must give none, or the section holds more than was understood.
    auto more = in.next(1);
    if (!more) return passUp(more);
    if (!more->empty()) return badPatch("bytes follow the target's central directory");
    return t;
}

// Where one piece of a target file's data comes from: a range of a base
// file, or the next bytes of data.
struct Piece {
    std::uint64_t at = 0;      // copy: offset in the base file; insert: position in data
    // Stays within one target file, and for a copy within one base file; readOps refuses an
    // operation that does not.
    std::uint64_t length = 0;
    std::uint32_t base = NoBase;  // NoBase: an insert
    std::uint32_t file = 0;       // index into the target's regular files with data
};

// The folders of the tree extracted from the base, reached as extraction
// reaches them: never through a link.
class BaseTree {
public:
    BaseTree(const fs::Directory& root, const std::string& shownRoot) : descent_(root, 0, shownRoot), root_(shownRoot) {}

    // Shares the folder, so that a job still waiting can open the file after the descent has moved
    // on to other folders.
    struct At {
        extract::DirRef dir;  // the folder that holds it
        std::string leaf;
        std::string where;
    };
    // The folder a base file lies in; nullopt where a folder on the way is missing or no folder.
    Result<std::optional<At>> reach(const std::string& name) {
        // For "a/b/c.txt" the descent goes through a and b, and c.txt becomes the leaf. The leaf
        // itself is not looked at; that is left to the caller.
        auto path = extractionPath(name, false, hostPaths());
        if (!path) return passUp(path);
        auto reached = descent_.to(*path, path->size() - 1,
                                   [](const extract::Descent::Step& s) -> Result<std::optional<extract::Descent::Level>> {
                                       // Looked at without following, so a link counts as no
                                       // folder and ends the descent with nullopt.
                                       auto info = s.parent.statChildNoFollowIfAny(s.name, s.where);
                                       if (!info) return passUp(info);
                                       if (!*info || !(*info)->isDir()) return std::optional<extract::Descent::Level>();
                                       auto dir = s.parent.openDir(s.name, s.where, **info);
                                       if (!dir) return passUp(dir);
                                       return extract::Descent::Level{
                                           std::make_shared<const fs::Directory>(std::move(*dir)), 0};
                                   });
        if (!reached) return passUp(reached);
        const std::string where = extract::shown(root_, *path, path->size());
        if (!*reached) return std::optional<At>();
        return std::optional<At>(At{descent_.ref(), path->back(), where});
    }
    const std::string& root() const { return root_; }

private:
    extract::Descent descent_;
    std::string root_;
};

// Jobs on workers of their own beside the thread that reads the patch: on a
// tree of many files kept as they were, reading them and giving them their
// names is the work. The caller runs a job itself when no worker started or
// enough wait, so none idles and the open files stay few.
class Jobs {
public:
    using Job = std::function<Result<>()>;
    static constexpr unsigned MostThreads = 4;
    // Few wait: each holds a file's folders open, beside the descents' own.
    static constexpr std::size_t QueuedPerThread = 4;

    Jobs() {
        const unsigned cores = std::thread::hardware_concurrency();
        // One core is left to the reading thread: 8 cores give 4 workers, 3 give 2. A single core,
        // or the 0 that stands for an unknown count, gives 1.
        const unsigned n = std::min(cores > 1 ? cores - 1 : 1u, MostThreads);
        for (unsigned i = 0; i < n; ++i) {
            auto w = Worker::start("tree reuser", Worker::Need::Optional, [this](StopToken) { return loop(); });
            // The first one that does not start ends the attempt. With none at all, run does each
            // job on the caller's thread.
            if (!w || !w->running()) break;
            workers_.push_back(std::move(*w));
        }
    }
    // Jobs still waiting are dropped, running ones end first. The flag is set under the lock so
    // that a worker cannot miss it between its test and its wait.
    ~Jobs() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        for (Worker& w : workers_) w.requestStop();
        for (Worker& w : workers_) (void)w.join();
    }
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // Queues the job, or runs it at once where no worker is there or the queue is full: with 4
    // workers 16 may wait, and a job that finds them waiting runs here. After a failure it takes
    // no more and returns that failure. A queued job's own failure shows only in a later run or in
    // drain.
    Result<> run(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (failed_) return first_.result();
            if (!workers_.empty() && queue_.size() < QueuedPerThread * workers_.size()) {
                queue_.push_back(std::move(job));
                changed_.notify_one();
                return {};
            }
        }
        // Run without the lock, so that workers go on taking jobs meanwhile. busy_ does not count
        // it, which is enough as long as the thread that calls run is the one that drains.
        Result<> r = job();
        if (!r) {
            first_.note(r.error());
            std::lock_guard lock(mutex_);
            failed_ = true;
            queue_.clear();
        }
        return r;
    }

    // Once no job runs any more: every one given ran, or the first failure.
    Result<> drain() {
        std::unique_lock lock(mutex_);
        // A failure empties the queue, so after one only the jobs already running are waited for.
        // Where nothing was queued this returns at once.
        done_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
        return first_.result();
    }

private:
    // The body of each worker. The lock is held except while a job runs.
    Result<> loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (stopping_) return {};
            Job job = std::move(queue_.front());
            queue_.pop_front();
            // Raised under the same lock as the pop. Otherwise drain could see an empty queue and
            // nobody busy while this job had yet to start.
            ++busy_;
            lock.unlock();
            Result<> r = orOutOfMemory([&] { return job(); });
            // Let go before busy_ falls: the job holds folders open, and once drain returns none
            // of them may be held by it.
            job = {};
            lock.lock();
            --busy_;
            if (!r) {
                first_.note(std::move(r.error()));
                failed_ = true;
                queue_.clear();
            }
            if (queue_.empty() && busy_ == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    // changed_ wakes workers for a job or the end; done_ wakes drain.
    std::condition_variable changed_, done_;
    std::deque<Job> queue_;
    // Jobs taken from the queue and not yet ended.
    unsigned busy_ = 0;
    bool stopping_ = false;
    // Stays set after the first failure; run then turns further jobs away.
    bool failed_ = false;
    FirstFailure first_;
    // Declared last: stopped before what their bodies use goes.
    std::vector<Worker> workers_;
};

// A file the target keeps as the tree has it, and where it is to go.
struct Reuse {
    extract::DirRef from;
    std::string leaf, fromWhere;
    extract::DirRef to;
    std::string name, where;
    extract::Stager::Meta meta;
    // Size and CRC-32 are the target entry's; the base file's bytes must match both.
    std::uint64_t size;
    std::uint32_t crc;
    // Index into section_.base, from which the name for linkedFiles_ comes.
    std::uint32_t base;
    bool link;  // a second name of it, where the file system allows
};

// One update, for one run: the streams are used up by it. It keeps references to the directory
// name, the patch and the options, which must outlive it. While jobs run, what they change beside
// the staging is the atomics and, under linkedMutex_, linkedFiles_; the rest of the state belongs
// to the reading thread.
class TreePatcher {
public:
    TreePatcher(const std::string& dir, const TreePatchStreams& patch, const TreePatchOptions& options)
        : dir_(dir), patch_(patch), options_(options) {}

    Result<TreePatchReport> run(std::vector<std::string>& notices);

private:
    Result<> readMap();
    Result<> readOps();
    Result<> checkTree();
    Result<> build();
    Result<> reuse(const zip::Entry& e, const Piece& p, const std::vector<std::string>& path);
    Result<> reuseNow(const Reuse& r);
    Result<> buildFile(const zip::Entry& e, std::size_t& next);
    Result<> copyFrom(const Piece& p, const std::function<Result<>(ByteView)>& take);
    Result<> skipDataTo(std::uint64_t position);
    Result<fs::File*> baseFile(std::uint32_t base);
    // For a base file found different while it is reached or read, after checkTree had accepted
    // it. It blames the tree, where badPatch blames the patch.
    std::unexpected<Failure> changedLocally(const std::string& where, const std::string& what) const {
        return refuse("cannot update " + dir_ + ": " + where + " was changed since it was extracted (" + what +
                      "); nothing was changed");
    }

    const std::string& dir_;
    const TreePatchStreams& patch_;
    const TreePatchOptions& options_;
    TreePatchReport report_;
    // What the jobs count, beside what the reading thread does.
    std::atomic<std::uint64_t> reused_{0}, linkedCount_{0}, jobRead_{0}, jobWritten_{0};
    TreeSection section_;
    std::optional<zip::ArchiveReader> target_;
    // By entry, folders and empty files included, where fileEnds_ goes by place in files_.
    std::vector<std::uint64_t> dataStarts_;
    // The target's regular files with data, by entry, and what builds them.
    std::vector<std::size_t> files_;
    std::vector<std::uint64_t> fileEnds_;  // where each one's data ends
    // In target order, so the pieces of one file stand together and the data positions of inserts
    // only rise. buildFile and skipDataTo rely on both.
    std::vector<Piece> pieces_;
    std::vector<bool> used_;    // by base file: whether the patch reads it
    std::vector<bool> linked_;  // by base file: whether it has a second name already
    // Goes to false with the first link that could not be made, and stays so.
    std::atomic<bool> linksWork_{true};
    std::mutex linkedMutex_;
    // Files of the tree that the run gave a second name in the new tree, and
    // the modes and times they had: the new tree sets the target's through
    // that name, which the old tree sees too.
    std::vector<extract::SharedFile> linkedFiles_;

    std::optional<fs::Directory> root_;
    std::unique_ptr<BaseTree> baseTree_;
    std::unique_ptr<Extraction> extraction_;
    extract::Stager* stager_ = nullptr;
    // The base file baseFile left open, so that successive copies from the same one open it once.
    std::uint32_t openBase_ = NoBase;
    std::optional<fs::File> openFile_;
    // How many bytes have been taken from the data stream, to compare with an insert's position.
    std::uint64_t dataAt_ = 0;
    Bytes buffer_;
    std::unique_ptr<Jobs> jobs_;
};

// Finds where each target entry's data lies in an archive that is not there: the sizes come from
// its central directory, the gaps from the map. What it fills, readOps and build go by.
Result<> TreePatcher::readMap() {
    auto section = readTreeSection(patch_.tree, patch_.head);
    if (!section) return passUp(section);
    section_ = std::move(*section);
    const std::uint64_t length = patch_.head.target.archiveLength();
    const std::uint64_t centralAt = length - section_.central.size();
    const ByteView central = section_.central;
    // Only the central directory and the end records are read; what would
    // lie before them reads as zeros, which no record there holds.
    auto reader = zip::ArchiveReader::open(length, [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<> {
        // With a target of 1000 bytes and a directory part of 200, a read of 20 bytes at 790 gets
        // ten zeros and then the first ten bytes of the part.
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::uint64_t at = offset + i;
            out[i] = at < centralAt ? 0 : central[static_cast<std::size_t>(at - centralAt)];
        }
        return {};
    });
    if (!reader) return passUp(reader);
    if (reader->refused()) return badPatch("the target's " + reader->refusal()->text);
    // The reader goes by the end records. If it found another start, centralAt would not be the
    // limit for the entries' data that the loop below takes it for.
    if (reader->centralOffset() != centralAt) {
        return badPatch("the target's central directory starts at " + std::to_string(reader->centralOffset()) +
                        ", not where the section's bytes start");
    }
    if (reader->entryCount() != section_.startGaps.size()) {
        return badPatch("it maps " + std::to_string(section_.startGaps.size()) + " target entries, the target has " +
                        std::to_string(reader->entryCount()));
    }
    std::uint64_t end = 0;
    dataStarts_.reserve(reader->entryCount());
    for (std::size_t i = 0; i < reader->entryCount(); ++i) {
        const zip::Entry e = reader->entry(i);
        const std::uint64_t gap = section_.startGaps[i];
        // The entry's header must start at or after the previous data's end, and header and name
        // must fit before its own data. With end and offset at 100 and a name of 5 bytes, the
        // 30-byte header makes 135 the earliest start, a gap of 35. Central directory order must
        // therefore be the order of the data too.
        const std::string who = "target entry \"" + zip::printableName(e.name) + "\" ";
        if (e.offset < end || gap > centralAt - end || e.offset + LocalLeast + e.name.size() > end + gap ||
            e.size > centralAt - end - gap) {
            return badPatch(who + "does not lie where the map places its data");
        }
        dataStarts_.push_back(end + gap);
        end += gap + e.size;
        // Folders and empty files need no operations; build stages them without pieces.
        if (!e.isDir() && e.size > 0) {
            files_.push_back(i);
            fileEnds_.push_back(end);
        }
    }
    section_.startGaps = {};
    target_ = std::move(*reader);
    return {};
}

// Lays the operations over the target files' data and keeps those that make such data as pieces.
// Operations and files both come in rising order, so f only moves forward.
Result<> TreePatcher::readOps() {
    const std::vector<BaseFile>& base = section_.base;
    delta::OpDecoder ops(patch_.ops, patch_.head);
    std::size_t f = 0;
    used_.assign(base.size(), false);
    for (;;) {
        if (auto r = extract::interrupted(); !r) return r;
        // Both positions are taken before next, which moves them past the operation.
        const std::uint64_t t = ops.targetPosition();
        const std::uint64_t d = ops.dataPosition();
        auto op = ops.next();
        if (!op) return passUp(op);
        if (!*op) break;
        const std::uint64_t end = t + (*op)->length;
        const auto fileStart = [&](std::size_t i) { return dataStarts_[files_[i]]; };
        const auto fileEnd = [&](std::size_t i) { return fileEnds_[i]; };
        while (f < files_.size() && fileEnd(f) <= t) ++f;
        if (f == files_.size() || fileStart(f) >= end) continue;  // headers and records: not the tree's
        // An operation must lie within one file's data. If that is 135 to 235, operations 135 to
        // 185 and 185 to 235 are fine, while 130 to 150 is refused.
        if (fileStart(f) > t || end > fileEnd(f)) {
            return badPatch("an operation spans the start or the end of target entry \"" +
                            zip::printableName(target_->entry(files_[f]).name) + "\"'s data");
        }
        Piece p;
        p.length = (*op)->length;
        p.file = static_cast<std::uint32_t>(f);
        if ((*op)->kind == delta::OpKind::Insert) {
            p.at = d;
        } else {
            const std::uint64_t from = (*op)->from;
            // Finds the first base file that starts beyond from; the one before it is the only one
            // that can hold the range. With starts 40, 200 and 500, an offset of 250 leads to the
            // second file, at 50 within it.
            auto it = std::upper_bound(base.begin(), base.end(), from,
                                       [](std::uint64_t v, const BaseFile& b) { return v < b.start; });
            if (it == base.begin() || from + p.length > std::prev(it)->start + std::prev(it)->length) {
                return badPatch("a copy into target entry \"" + zip::printableName(target_->entry(files_[f]).name) +
                                "\" does not lie inside one base file");
            }
            --it;
            p.base = static_cast<std::uint32_t>(it - base.begin());
            p.at = from - it->start;
            // checkTree looks only at files marked here, so one the patch does not read may be
            // changed or gone.
            used_[p.base] = true;
        }
        pieces_.push_back(p);
    }
    return {};
}

// Runs before anything is staged. It compares kind and size, which needs no reading; the contents
// are held against CRC-32 values later, as files are read.
Result<> TreePatcher::checkTree() {
    auto info = fs::stat(dir_);
    if (!info) return passUp(info);
    if (!info->isDir()) return fail("open " + dir_ + ": is " + fs::kindName(info->kind) + ", not a directory");
    auto root = fs::Directory::open(dir_, *info, true);
    if (!root) return passUp(root);
    root_ = std::move(*root);
    baseTree_ = std::make_unique<BaseTree>(*root_, dir_);
    for (std::size_t i = 0; i < section_.base.size(); ++i) {
        if (!used_[i]) continue;
        if (auto r = extract::interrupted(); !r) return r;
        const BaseFile& b = section_.base[i];
        auto at = baseTree_->reach(b.name);
        if (!at) return passUp(at);
        // Stays empty both where a folder on the way is missing and where the file is; either is
        // told as missing.
        std::optional<fs::FileInfo> there;
        if (*at) {
            auto looked = (*at)->dir->statChildNoFollowIfAny((*at)->leaf, (*at)->where);
            if (!looked) return passUp(looked);
            there = *looked;
        }
        const std::string where = *at ? (*at)->where : join(dir_, b.name);
        const std::string notBase = "; it is not the tree extracted from the patch's base, and nothing was changed";
        if (!there) return refuse("cannot update " + dir_ + ": " + where + " is missing" + notBase);
        if (there->kind != fs::Kind::Regular) {
            return refuse("cannot update " + dir_ + ": " + where + " is " + fs::kindName(there->kind) + notBase);
        }
        if (there->size != b.length) {
            return refuse("cannot update " + dir_ + ": " + where + " has " + std::to_string(there->size) +
                          " bytes, the patch's base " + std::to_string(b.length) + notBase);
        }
    }
    return {};
}

// The pointer holds until a call for another base file, which closes this one.
Result<fs::File*> TreePatcher::baseFile(std::uint32_t base) {
    if (openBase_ == base) return &*openFile_;
    openFile_.reset();
    // Cleared before the new file is reached, so that a failure leaves no index naming a file no
    // longer open.
    openBase_ = NoBase;
    const BaseFile& b = section_.base[base];
    auto at = baseTree_->reach(b.name);
    if (!at) return passUp(at);
    if (!*at) return changedLocally(join(dir_, b.name), "a folder on its way is gone");
    auto file = (*at)->dir->openFile((*at)->leaf, (*at)->where, false);
    if (!file) return passUp(file);
    openFile_ = std::move(*file);
    openBase_ = base;
    return &*openFile_;
}

// Hands the range to take in blocks: 2.5 MiB arrive as 1, 1 and 0.5 MiB. The bytes hold only
// during the call, as the next block overwrites buffer_.
Result<> TreePatcher::copyFrom(const Piece& p, const std::function<Result<>(ByteView)>& take) {
    auto file = baseFile(p.base);
    if (!file) return passUp(file);
    buffer_.resize(Block);
    for (std::uint64_t done = 0; done < p.length;) {
        if (auto r = extract::interrupted(); !r) return r;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(Block, p.length - done));
        auto got = (*file)->readFullAt(std::span(buffer_).first(want), p.at + done);
        if (!got) return passUp(got);
        // readOps kept the range inside the base file's length and checkTree found that size, so a
        // short read means the file has shrunk since.
        if (*got != want) return changedLocally((*file)->path(), "it is shorter than it was");
        report_.bytesRead += want;
        if (auto r = take(ByteView(buffer_).first(want)); !r) return r;
        done += want;
    }
    return {};
}

// Reads past the bytes of inserts that made headers or records, for which no piece was kept. If
// the first insert is a header of 45 bytes and the next a file's data, that piece starts at 45 and
// 45 bytes are dropped here.
Result<> TreePatcher::skipDataTo(std::uint64_t position) {
    while (dataAt_ < position) {
        auto got = patch_.data.next(static_cast<std::size_t>(std::min<std::uint64_t>(Block, position - dataAt_)));
        if (!got) return passUp(got);
        if (got->empty()) return refuse("patch: its data ends before the operations' bytes");
        dataAt_ += got->size();
    }
    return {};
}

// Settles on the reading thread what needs its state: the source folder, whether to link, and the
// place in the staging. Reading and checking the file is left to reuseNow.
Result<> TreePatcher::reuse(const zip::Entry& e, const Piece& p, const std::vector<std::string>& path) {
    const BaseFile& b = section_.base[p.base];
    auto at = baseTree_->reach(b.name);
    if (!at) return passUp(at);
    if (!*at) return changedLocally(join(dir_, b.name), "a folder on its way is gone");
    // A second name once per file: two names of one file in the new tree
    // would share what an update keeps apart.
    Reuse job{(*at)->dir, (*at)->leaf, (*at)->where, {}, {}, {}, {}, e.size, e.crc, p.base, !linked_[p.base]};
    // Set even if the link then fails. Where two target files are the same base file, the first
    // may be linked and the second is copied.
    linked_[p.base] = true;
    return stager_->placeAt(path, e, [&](const extract::DirRef& to, const std::string& name, const std::string& where,
                                         const extract::Stager::Meta& meta) -> Result<bool> {
        job.to = to;
        job.name = name;
        job.where = where;
        job.meta = meta;
        if (auto r = jobs_->run([this, job = std::move(job)] { return reuseNow(job); }); !r) return passUp(r);
        // Linked or copied, it takes its mode and time with the folders'.
        return true;
    });
}

Result<> TreePatcher::reuseNow(const Reuse& j) {
    // One for each thread, kept from job to job, so that jobs side by side do not share it.
    thread_local Bytes buffer;
    auto file = j.from->openFile(j.leaf, j.fromWhere, false);
    if (!file) return passUp(file);
    // Asked of the open file, not of its name, so that size, id, mode and time are those of the
    // file whose bytes are read.
    auto info = file->info();
    if (!info) return passUp(info);
    if (info->kind != fs::Kind::Regular || info->size != j.size) {
        return changedLocally(j.fromWhere, "it has " + std::to_string(info->size) + " bytes, the target " +
                                               std::to_string(j.size));
    }
    // Read whole, and copied as it is read where it cannot be linked.
    const auto readAll = [&](fs::File* copy) -> Result<> {
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(Block, j.size)));
        std::uint32_t crc = 0;
        for (std::uint64_t done = 0; done < j.size;) {
            if (auto r = extract::interrupted(); !r) return r;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), j.size - done));
            auto got = file->readFullAt(std::span(buffer).first(want), done);
            if (!got) return passUp(got);
            if (*got != want) return changedLocally(j.fromWhere, "it is shorter than it was");
            crc = checksum::crc32(crc, ByteView(buffer).first(want));
            if (copy) {
                if (auto r = copy->write(ByteView(buffer).first(want)); !r) return r;
            }
            done += want;
        }
        jobRead_ += j.size;
        // Catches an edit that kept the size. When copying, the staged file is already written by
        // now; the failure ends the run, and the staging is discarded.
        if (crc != j.crc) {
            return changedLocally(j.fromWhere, "its CRC-32 is " + hex32(crc) + ", the target's " + hex32(j.crc));
        }
        return {};
    };
    const auto copied = [&]() -> Result<> {
        bool exact = false;
        auto copy = extract::createStagedFile(*j.to, j.name, j.where, j.meta.perm, exact);
        if (!copy) return passUp(copy);
        if (auto r = readAll(&*copy); !r) return r;
        jobWritten_ += j.size;
        ++reused_;
        return extract::finishStagedFile(*copy, j.meta.perm, exact, *j.meta.mtime);
    };
    // Several jobs may pass this before one clears linksWork_; each of them then falls back to a
    // copy by itself.
    if (!j.link || !linksWork_) return copied();
    // A link writes no bytes, so the check is a reading of its own, done before the new tree gets
    // the name. If no link can be made, copied reads the file again, and jobRead_ counts both
    // readings.
    if (auto r = readAll(nullptr); !r) return r;
    auto linked = options_.links ? j.from->linkChild(j.leaf, *j.to, j.name, j.where) : Result<bool>(false);
    if (!linked) return passUp(linked);
    // False means no link was made, and is no failure. With links turned off in the options, the
    // first job comes this way too.
    if (!*linked) {
        // Not on this file system: every reused file is copied from here on.
        linksWork_ = false;
        return copied();
    }
    // The name made is the file just checked, not one put there since.
    auto staged = j.to->statChildNoFollowIfAny(j.name, j.where);
    if (!staged) return passUp(staged);
    // The link is made by name, and another file may have taken that name since it was opened;
    // comparing ids tells.
    if (!*staged || (*staged)->id != info->id) return changedLocally(j.fromWhere, "it was replaced while it was read");
    {
        std::lock_guard lock(linkedMutex_);
        // The mode and time were read before the link was made, so they are the old tree's own.
        linkedFiles_.push_back({section_.base[j.base].name, info->id, info->perm, info->mtime});
    }
    ++reused_;
    // A part of reused_, which counts copied files as well.
    ++linkedCount_;
    return {};
}

// Makes one file from its pieces, from next on, and leaves next at the first piece of the
// following file. It stays on the reading thread because the data stream can only be read in
// order.
Result<> TreePatcher::buildFile(const zip::Entry& e, std::size_t& next) {
    if (auto r = stager_->begin(e); !r) return r;
    std::uint32_t crc = 0;
    // Copied and inserted bytes both pass through here, so the CRC-32 covers the file as a whole.
    const auto take = [&](ByteView bytes) -> Result<> {
        crc = checksum::crc32(crc, bytes);
        report_.bytesWritten += bytes.size();
        return stager_->data(bytes);
    };
    const std::uint32_t file = pieces_[next].file;
    for (; next < pieces_.size() && pieces_[next].file == file; ++next) {
        const Piece& p = pieces_[next];
        if (p.base != NoBase) {
            if (auto r = copyFrom(p, take); !r) return r;
            continue;
        }
        if (auto r = skipDataTo(p.at); !r) return r;
        // The stream may give less than was asked for, so this goes on until the piece is
        // complete; an empty answer is the stream's end.
        for (std::uint64_t done = 0; done < p.length;) {
            auto got = patch_.data.next(static_cast<std::size_t>(std::min<std::uint64_t>(Block, p.length - done)));
            if (!got) return passUp(got);
            if (got->empty()) return refuse("patch: its data ends before the operations' bytes");
            dataAt_ += got->size();
            done += got->size();
            if (auto r = take(*got); !r) return r;
        }
    }
    // The sizes seen by checkTree do not show an edit that kept the length, and a copied range has
    // no checksum of its own. Such a change comes out here.
    if (crc != e.crc) {
        return refuse("cannot update " + dir_ + ": " + join(dir_, e.name) + " would not be the target's (its CRC-32 " +
                      hex32(crc) + ", not " + hex32(e.crc) + "): a file of the tree it is made from was changed since "
                      "it was extracted; nothing was changed");
    }
    return stager_->end(e);
}

// Goes through the entries in central directory order, which files_ and pieces_ follow too, so the
// three positions only move forward together.
Result<> TreePatcher::build() {
    linked_.assign(section_.base.size(), false);
    std::size_t next = 0;  // the first piece not yet used
    std::size_t f = 0;     // the next file with data
    for (std::size_t i = 0; i < target_->entryCount(); ++i) {
        const zip::Entry e = target_->entry(i);
        if (f < files_.size() && files_[f] == i) {
            // The operations cover every byte of the target: each file with data has its pieces.
            if (next == pieces_.size() || pieces_[next].file != f) {
                return fail("target entry \"" + zip::printableName(e.name) + "\" has no operations");
            }
            ++f;
            const Piece& p = pieces_[next];
            const BaseFile* whole = p.base == NoBase ? nullptr : &section_.base[p.base];
            const bool one = next + 1 == pieces_.size() || pieces_[next + 1].file != p.file;
            // Reused only if a single piece takes the base file from its first byte to its last.
            // For a base file of 500 bytes that is one copy of 500 at 0; a copy of 300, or two of
            // 250, goes to buildFile.
            if (whole && one && p.at == 0 && p.length == whole->length) {
                auto path = extractionPath(e.name, false, hostPaths());
                if (!path) return passUp(path);
                if (auto r = reuse(e, p, *path); !r) return r;
                ++next;
            } else {
                if (auto r = buildFile(e, next); !r) return r;
            }
            ++report_.files;
            continue;
        }
        // Only folders and empty files get here; the empty files count as files, the folders do
        // not.
        if (!e.isDir()) ++report_.files;
        if (auto r = stager_->begin(e); !r) return r;
        if (auto r = stager_->end(e); !r) return r;
    }
    return {};
}

Result<TreePatchReport> TreePatcher::run(std::vector<std::string>& notices) {
    // The patch first: a patch that does not hold changes nothing, not even leftovers.
    if (auto r = readMap(); !r) return passUp(r);
    if (auto r = readOps(); !r) return passUp(r);
    extraction_ = Extraction::prepare(dir_, ExtractMode::Replace);
    if (options_.beforeMovingIn) extraction_->beforeMovingIn(options_.beforeMovingIn);
    if (options_.asKilled) extraction_->leaveAsKilled();
    const auto told = [&] {
        notices.insert(notices.end(), extraction_->notices().begin(), extraction_->notices().end());
    };
    // From here on a failure is kept in done instead of returned at once, so that the notices
    // reach the caller either way.
    Result<> done = checkTree();
    if (done) {
        // The checker sees each target entry before staging begins, so what it refuses costs no
        // staged files.
        for (std::size_t i = 0; done && i < target_->entryCount(); ++i) {
            const zip::Entry e = target_->entry(i);
            done = extraction_->checker().begin(e);
            if (done) done = extraction_->checker().end(e);
        }
    }
    if (done) {
        auto sink = extraction_->stage();
        if (!sink) done = passUp(sink);
    }
    if (done) {
        stager_ = extraction_->stager();
        jobs_ = std::make_unique<Jobs>();
        done = orOutOfMemory([&] { return build(); });
        // Every job ends before the staging may go or move in.
        Result<> ran = jobs_->drain();
        jobs_.reset();
        // A failure of build itself comes first. If build ended well, a queued job may still have
        // failed, which shows only in what drain returned.
        if (done) done = ran;
        if (!done) extraction_->discard();
    }
    if (done) {
        // Nothing of the old tree stays open: it goes once the new one is in,
        // and a folder held open would stay behind (Windows).
        openFile_.reset();
        baseTree_.reset();
        root_.reset();
        // A failure from here on, or a kill, puts their modes and times back.
        std::sort(linkedFiles_.begin(), linkedFiles_.end(),
                  [](const extract::SharedFile& a, const extract::SharedFile& b) { return a.name < b.name; });
        extraction_->sharesWithOld(std::move(linkedFiles_));
        done = extraction_->commit();
    }
    told();
    if (!done) return passUp(done);
    // Read once the jobs have ended, so the counts are final. Until then they stay apart from
    // report_, which is not atomic and belongs to the reading thread.
    report_.reused = reused_;
    report_.linked = linkedCount_;
    report_.bytesRead += jobRead_;
    report_.bytesWritten += jobWritten_;
    return report_;
}

}  // namespace

// The patcher lives no longer than this call, so the references it keeps stay good.
Result<TreePatchReport> applyPatchToTree(const std::string& dir, const TreePatchStreams& patch,
                                         const TreePatchOptions& options, std::vector<std::string>& notices) {
    TreePatcher patcher(dir, patch, options);
    return patcher.run(notices);
}

Result<TreePatchReport> applyPatchToTree(const std::string& dir, const delta::PatchReader& patch,
                                         const TreePatchOptions& options, std::vector<std::string>& notices) {
    // A reader for each part: the map and the operations are read to their end before the first
    // byte of data is asked for. They are named variables so that they live through the call.
    delta::ChunkReader ops = patch.ops(), data = patch.data(), tree = patch.tree();
    return applyPatchToTree(dir, TreePatchStreams{patch.head(), ops, data, tree}, options, notices);
}

}  // namespace mappack
