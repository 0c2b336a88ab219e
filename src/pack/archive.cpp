#include "pack/archive.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/paths.h"
#include "pack/read_ahead.h"
#include "zip/attributes.h"

namespace mappack {

namespace {

// Large blocks keep system calls few; the exact figure only affects speed.
constexpr std::size_t CopyBufferSize = 1 << 20;

// Folders near the walk: those further above have their read-ahead withdrawn
// and, where the host can open them again by "..", are closed until the walk
// comes back to them, so depth is bounded by no descriptor limit. Windows
// opens nothing by "..", and has no such limit to meet.
constexpr std::size_t NearLevels = 16;

// Whether a file system keeps each regular file's size as the length of its
// content, by the type Linux numbers it with: disk and memory file systems,
// not procfs, sysfs, FUSE or network ones. A type the host does not tell (0)
// is not trusted.
bool sizesAreContent(std::uint64_t fileSystemType) {
    switch (fileSystemType) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0xCA451A4E:  // bcachefs
        case 0x794C7630:  // overlayfs
        case 0x4D44:      // vfat
        case 0x2011BAB0:  // exfat
        case 0x7366746E:  // ntfs3
        case 0x73717368:  // squashfs
        case 0xE0F5E1E2:  // erofs
        case 0x9660:      // iso9660
            return true;
        default:
            return false;
    }
}

// Reading a pipe or a device would wait for a peer or never end.
// Named after the caller, which found the object.
std::unexpected<Failure> specialFileFailure(const std::string& path, fs::Kind k,
                                            const std::source_location& where = std::source_location::current()) {
    return fail("archive " + path + ": is " + std::string(fs::notAFileName(k)) + ", which cannot be archived", where);
}

class TreeArchiver {
public:
    TreeArchiver(const std::string& root, zip::Writer& zw, const std::vector<fs::FileInfo>& exclude,
                 const std::vector<ExcludedName>& excludeNames, ReadAhead* readAhead, ArchiveProgress* progress)
        : root_(root), zip_(zw), exclude_(exclude), excludeNames_(excludeNames), buf_(CopyBufferSize),
          readAhead_(readAhead), progress_(progress) {}

    Result<> run() {
        const bool throughLink = endsWithSeparator(style_, root_);
        auto info = throughLink ? fs::stat(root_) : fs::statNoFollow(root_);
        if (!info) return passUp(info);
        auto rel = relativePath(style_, root_, root_);
        if (!rel) return passUp(rel);
        if (!info->isDir()) return archiveFile(nullptr, root_, root_, *rel, *info);
        auto dir = fs::Directory::open(root_, *info, throughLink);
        if (!dir) return passUp(dir);
        return walkTree(std::move(*dir), std::move(*rel), *info);
    }

    // The writer's calls, counted for the progress line.
    Result<> createEntry(zip::EntryHeader h) {
        if (auto r = zip_.createEntry(std::move(h)); !r) return r;
        if (progress_) progress_->entries.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    Result<> writeData(ByteView data) {
        if (auto r = zip_.write(data); !r) return r;
        if (progress_) progress_->bytes.fetch_add(data.size(), std::memory_order_relaxed);
        return {};
    }

private:
    // A directory being walked: its sorted listing and how far the walk is in it.
    // Its path and name are the walk's buffers cut to these lengths: a level
    // holding its own would make a deep tree cost the square of its depth.
    struct Level {
        fs::Directory dir;  // closed while the level is far above the walk
        fs::FileInfo info;  // what a reopened dir must still be
        bool closed = false;
        bool pathsDropped = false;  // where far levels stay open
        bool atRoot = false;
        std::size_t pathLength = 0;
        std::size_t relLength = 0;
        std::vector<fs::DirEntry> entries;
        // The directory's path for the read-ahead, which cannot share the buffers.
        std::string batchDir;
        // Declared last, so it is withdrawn before what it points into goes.
        std::optional<ReadAhead::Batch> batch;
        std::size_t next = 0;
        std::size_t item = 0;
    };

    // A subdirectory met by visit, for the walk to enter.
    struct Subdirectory {
        fs::Directory dir;
        fs::FileInfo info;
    };

    // Files are looked at through fs::infoAgainst: their ids are exact only
    // where the hint matches, and only there compared.
    bool excluded(const fs::FileInfo& info) const {
        return std::any_of(exclude_.begin(), exclude_.end(),
                           [&](const fs::FileInfo& x) { return fs::maySameObject(x, info) && x.id == info.id; });
    }

    bool excludedName(const fs::FileId& dir, const std::string& name) const {
        return std::any_of(excludeNames_.begin(), excludeNames_.end(),
                           [&](const ExcludedName& x) { return x.directory == dir && x.name == name; });
    }

    // Depth first on a stack of its own rather than the thread's: a tree may
    // nest deeper than a thread's stack has room for frames.
    Result<> walkTree(fs::Directory root, std::string rel, const fs::FileInfo& info) {
        std::vector<std::unique_ptr<Level>> levels;
        // Innermost first, as returning from nested calls would.
        struct Unwind {
            std::vector<std::unique_ptr<Level>>& levels;
            ~Unwind() {
                while (!levels.empty()) levels.pop_back();
            }
        } unwind{levels};
        // The path and the entry name of where the walk is.
        std::string path = root_;
        std::string name = std::move(rel);
        if (auto r = enter(levels, std::move(root), true, path, name, info); !r) return r;
        const char sep = style_.separator();
        // While exhausted levels are left one after another, the level the
        // walk resumes at is found and readied once, not once per level: a
        // chain of single folders would make that quadratic in its depth.
        bool resumeReady = false;
        while (!levels.empty()) {
            Level& l = *levels.back();
            if (l.next == l.entries.size()) {
                if (!resumeReady) {
                    if (auto r = resumeAbove(levels, path); !r) return r;
                    resumeReady = true;
                }
                levels.pop_back();
                continue;
            }
            resumeReady = false;
            const std::size_t i = l.next++;
            const fs::DirEntry& e = l.entries[i];
            if (l.atRoot) {
                path = joinPath(style_, root_, e.name);
                auto r = relativePath(style_, root_, path);
                if (!r) return passUp(r);
                name = std::move(*r);
            } else {
                // Below the root, paths are already clean: joining is appending.
                path.resize(l.pathLength);
                path += sep;
                path += e.name;
                name.resize(l.relLength);
                name += sep;
                name += e.name;
            }
            ReadAhead::Item* ahead = l.batch && e.kind == fs::Kind::Regular ? &l.batch->take(l.item++) : nullptr;
            std::optional<Subdirectory> sub;
            if (auto r = visit(l.dir, e, path, name, ahead, sub); !r) return r;
            if (sub) {
                if (auto r = enter(levels, std::move(sub->dir), false, path, name, sub->info); !r) {
                    return r;
                }
            }
        }
        return {};
    }

    // Lists a directory, writes its entry and pushes it for its children.
    Result<> enter(std::vector<std::unique_ptr<Level>>& levels, fs::Directory dir, bool atRoot,
                   const std::string& path, const std::string& rel, const fs::FileInfo& info) {
        auto entries = dir.list();
        if (!entries) return passUp(entries);
        if (!excludeNames_.empty()) {
            std::erase_if(*entries, [&](const fs::DirEntry& e) { return excludedName(info.id, e.name); });
        }
        if (auto r = createEntry(entryHeaderFor(info, rel + "/")); !r) {
            return r;
        }
        // Plain byte order: case-sensitive, and a name before its own extensions.
        std::sort(entries->begin(), entries->end(), [](const fs::DirEntry& a, const fs::DirEntry& b) {
            return a.name < b.name;
        });
        auto l = std::make_unique<Level>();
        l->dir = std::move(dir);
        l->info = info;
        l->atRoot = atRoot;
        l->pathLength = path.size();
        l->relLength = rel.size();
        l->entries = std::move(*entries);
        if (readAhead_) {
            std::vector<std::string_view> names;
            for (const fs::DirEntry& e : l->entries) {
                if (e.kind == fs::Kind::Regular) names.push_back(e.name);
            }
            if (names.size() >= 2) {
                l->batchDir = atRoot ? root_ : path;
                // One device is one file system: asked once per device met.
                if (sizesDevice_ != info.id.device) {
                    sizesDevice_ = info.id.device;
                    sizesAreContent_ = sizesAreContent(l->dir.fileSystemType());
                }
                std::optional<std::uint64_t> sizesOnDevice;
                if (sizesAreContent_) sizesOnDevice = info.id.device;
                l->batch.emplace(*readAhead_, l->dir, l->batchDir, atRoot, std::move(names), sizesOnDevice,
                                 exclude_);
            }
        }
        levels.push_back(std::move(l));
        if (levels.size() > NearLevels) {
            // The read-ahead works in the folder: withdrawn first, its files
            // are left to the walk. Each level keeping its batch would hold
            // a batch's memory and a path per level: the square of the depth.
            Level& far = *levels[levels.size() - 1 - NearLevels];
            far.batch.reset();
            std::string().swap(far.batchDir);
            if (closeFarLevels_) {
                // Moved out rather than assigned over: assignment would keep
                // the capacity of its path, the square of the depth again.
                { fs::Directory closing = std::move(far.dir); }
                far.closed = true;
            } else if (!far.atRoot) {
                // Open, but without its paths: the root keeps its own, for
                // the others to be taken back from.
                far.dir.dropPaths();
                far.pathsDropped = true;
            }
        }
        return {};
    }

    // The walk leaves the innermost level. The folders above it that have
    // nothing left are passed over without being opened again; the first one
    // that has, if it was closed, is opened again from the deepest open level
    // by "..", and only if it is still the folder that was walked. A chain of
    // single folders is then opened once per level, not twice.
    Result<> resumeAbove(std::vector<std::unique_ptr<Level>>& levels, const std::string& path) {
        std::size_t target = levels.size() - 1;
        do {
            if (target == 0) return {};
            --target;
        } while (levels[target]->next == levels[target]->entries.size());
        if (levels[target]->pathsDropped) return restorePaths(levels, target, path);
        if (!levels[target]->closed) return {};
        // Levels below a closed one with entries left stay open until it is
        // reopened, as the innermost one is.
        std::size_t from = levels.size() - 1;
        while (levels[from]->closed) {
            if (--from == target) return fail("walk: no open folder below " + levelPath(*levels[target], path));
        }
        // In steps short enough for the longest path the system takes.
        constexpr std::size_t MaxSteps = 1000;
        std::optional<fs::Directory> step;
        while (from > target) {
            const std::size_t up = std::min(from - target, MaxSteps);
            std::string dots;
            for (std::size_t i = 0; i < up; ++i) dots += i ? "/.." : "..";
            const fs::Directory& base = step ? *step : levels[from]->dir;
            Level& to = *levels[from - up];
            auto opened = base.openDir(dots, levelPath(to, path), to.info);
            if (!opened) return passUp(opened);
            step = std::move(*opened);
            from -= up;
        }
        levels[target]->dir = std::move(*step);
        levels[target]->closed = false;
        return {};
    }

    // Gives levels[target] its paths back from the nearest level above it
    // that kept them, by the names of the levels between.
    Result<> restorePaths(std::vector<std::unique_ptr<Level>>& levels, std::size_t target, const std::string& path) {
        std::size_t from = target;
        while (from > 0 && levels[from]->pathsDropped) --from;
        if (levels[from]->pathsDropped) return fail("walk: no folder above " + levelPath(*levels[target], path));
        std::string below;
        for (std::size_t j = from + 1; j <= target; ++j) {
            const Level& parent = *levels[j - 1];
            if (!below.empty()) below += style_.separator();
            below += parent.entries[parent.next - 1].name;
        }
        Level& t = *levels[target];
        t.dir.restorePaths(levels[from]->dir, levelPath(t, path), below);
        t.pathsDropped = false;
        return {};
    }

    std::string levelPath(const Level& l, const std::string& path) const {
        return l.atRoot ? root_ : path.substr(0, l.pathLength);
    }

    // sub receives a directory that is to be walked next.
    Result<> visit(const fs::Directory& dir, const fs::DirEntry& e, const std::string& path, const std::string& rel,
                   ReadAhead::Item* ahead, std::optional<Subdirectory>& sub) {
        if (ahead && ahead->opened) {
            if (excluded(ahead->info)) return {};
            if (ahead->failure) {
                // As if the walk's own read had failed: the entry is started, and the walk ends.
                if (auto r = createEntry(entryHeaderFor(ahead->info, rel)); !r) return r;
                Result<> failed = std::unexpected(std::move(*ahead->failure));
                return failed;
            }
            return copyEntry(ahead->wholeFile ? nullptr : &ahead->file, rel, ahead->info, ahead->info.size,
                                    ahead->data);
        }
        if (e.kind == fs::Kind::Regular) {
            // The listing says regular file: open it directly, refusing a link, and
            // let the open file say what it is. Anything unexpected takes the
            // general way below, which reports the object as it is now.
            if (auto in = dir.openFile(e.name, path, false)) {
                auto info = fs::infoAgainst(*in, exclude_);
                if (info && info->kind == fs::Kind::Regular) {
                    if (excluded(*info)) return {};
                    return copyEntry(&*in, rel, *info, info->size);
                }
            }
        }
        if (e.kind == fs::Kind::Directory) {
            // Likewise a folder: opened as one, never through a link.
            fs::FileInfo info;
            if (auto opened = dir.openListedDir(e.name, path, info)) {
                if (excluded(info)) return {};
                sub.emplace(std::move(*opened), info);
                return {};
            }
        }
        auto info = dir.statChild(e.name, path, false);
        if (!info) return passUp(info);
        if (excluded(*info)) return {};
        if (info->isDir()) {
            auto opened = dir.openDir(e.name, path, *info);
            if (!opened) return passUp(opened);
            sub.emplace(std::move(*opened), *info);
            return {};
        }
        return archiveFile(&dir, e.name, path, rel, *info);
    }

    // parent is null for a root that is not a directory.
    Result<> archiveFile(const fs::Directory* parent, std::string_view name, const std::string& path,
                         const std::string& rel, const fs::FileInfo& info) {
        if (fs::isSpecial(info.kind)) return specialFileFailure(path, info.kind);
        if (info.kind == fs::Kind::Symlink) {
            // Opening some devices has effects of its own: refuse before opening.
            // A dangling link is left for the open to report.
            auto target = parent ? parent->statChild(name, path, true) : fs::stat(path);
            if (target && fs::isSpecial(target->kind)) return specialFileFailure(path, target->kind);
        }
        auto in = parent ? parent->openFile(name, path, true) : fs::File::openRead(path);
        if (!in) return passUp(in);
        // Links are followed, and the object may have changed since the lookup:
        // judge what was actually opened.
        auto opened = in->info();
        if (!opened) return passUp(opened);
        if (excluded(*opened)) return {};
        if (fs::isSpecial(opened->kind)) return specialFileFailure(path, opened->kind);
        // A link followed to a file is archived as that file: an entry marked
        // as a link would make other readers write a link to its bytes. Its
        // time is the link's own, as its name is.
        const bool regular = opened->kind == fs::Kind::Regular;
        std::optional<std::uint64_t> size;
        if (regular) size = opened->size;
        fs::FileInfo header = regular ? *opened : info;
        if (info.kind == fs::Kind::Symlink) header.mtime = info.mtime;
        return copyEntry(&*in, rel, header, size);
    }

    // read: what was read from the file already; in: the file to read on, or
    // null when read is the whole content; size: what the open file reported,
    // if it is a regular file.
    Result<> copyEntry(fs::File* in, const std::string& rel, const fs::FileInfo& info,
                       std::optional<std::uint64_t> size, ByteView read = {}) {
        if (auto r = createEntry(entryHeaderFor(info, rel)); !r) return r;
        if (!read.empty()) {
            if (auto r = writeData(read); !r) return r;
        }
        if (!in) return {};
        // A file ends where a read returns nothing: on procfs, sysfs, FUSE and
        // network file systems a read may stop short of the end. Only a short
        // read that reaches the size is taken for the end without another, so
        // reads ask for one byte past it: an unchanged file ends in one short
        // read, and one that grew since its lookup reads on.
        std::uint64_t copied = read.size();
        for (;;) {
            std::size_t want = buf_.size();
            if (size && copied <= *size && *size - copied < want) want = static_cast<std::size_t>(*size - copied) + 1;
            auto n = in->read(buf_.span().first(want));
            if (!n) return passUp(n);
            if (*n == 0) break;
            if (auto r = writeData(ByteView(buf_.data(), *n)); !r) return r;
            copied += *n;
            if (size && *n < want && copied == *size) break;
        }
        return {};
    }

    const PathStyle& style_ = hostPaths();
    const std::string& root_;
    zip::Writer& zip_;
    const std::vector<fs::FileInfo>& exclude_;
    const std::vector<ExcludedName>& excludeNames_;
    AlignedBuffer buf_;
    ReadAhead* readAhead_;
    ArchiveProgress* progress_;
    // Of the file system of the last folder a batch was made for.
    std::optional<std::uint64_t> sizesDevice_;
    bool sizesAreContent_ = false;
    const bool closeFarLevels_ = fs::canReopenParentByDotDot();
};

}  // namespace


zip::EntryHeader entryHeaderFor(const fs::FileInfo& info, std::string name) {
    zip::EntryHeader h;
    h.isDir = info.isDir();
    h.flags = h.isDir ? 0 : zip::FlagDataDescriptor;
    if (zip::nameNeedsUtf8Flag(name)) h.flags |= zip::FlagUtf8;
    h.name = std::move(name);
    auto dos = zip::dosTimeOf(info.mtime);
    h.dosTime = dos.time;
    h.dosDate = dos.date;
    h.mtime = static_cast<std::uint32_t>(info.mtime);
    h.externalAttrs = zip::externalAttributesOf(info);
    return h;
}

Result<> compressDir(const std::string& dirPath, ByteSink& out, const std::vector<fs::FileInfo>& exclude,
                     const std::vector<ExcludedName>& excludeNames, ArchiveProgress* progress, ReadAhead* readAhead,
                     zip::CentralSpill* spill) {
    zip::Writer zw(out, 0, spill);
    TreeArchiver archiver(dirPath, zw, exclude, excludeNames, readAhead, progress);
    auto walked = archiver.run();
    // Finish even after a failure, so what was written is a readable archive.
    auto finished = zw.finish();
    if (!walked) return walked;
    return finished;
}

}  // namespace mappack
