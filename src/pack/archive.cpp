#include "pack/archive.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/paths.h"
#include "pack/read_ahead.h"

namespace mappack {

namespace {

// Large blocks keep system calls few; the exact figure only affects speed.
constexpr std::size_t CopyBufferSize = 1 << 20;

// Reading a pipe or a device would wait for a peer or never end.
std::unexpected<Failure> specialFileFailure(const std::string& path, fs::Kind k) {
    return fail("archive " + path + ": is " + std::string(kindWord(k)) + ", which cannot be archived");
}

class TreeArchiver {
public:
    TreeArchiver(const std::string& root, zip::Writer& zw, const std::vector<fs::FileId>& exclude,
                 const std::vector<ExcludedName>& excludeNames)
        : root_(root), zip_(zw), exclude_(exclude), excludeNames_(excludeNames), buf_(CopyBufferSize) {}

    Result<> run() {
        const bool throughLink = endsWithSeparator(style_, root_);
        auto info = throughLink ? fs::stat(root_) : fs::lstat(root_);
        if (!info) return passUp(info);
        auto rel = traced(relativePath(style_, root_, root_));
        if (!rel) return passUp(rel);
        if (!info->isDir()) return archiveFile(nullptr, root_, root_, *rel, *info);
        auto dir = fs::Directory::open(root_, *info, throughLink);
        if (!dir) return passUp(dir);
        return walkTree(std::move(*dir), std::move(*rel), *info);
    }

private:
    // A directory being walked: its sorted listing and how far the walk is in it.
    struct Level {
        fs::Directory dir;
        const std::string* path;  // root_, or the parent's entry in its paths
        std::string rel;
        std::vector<fs::DirEntry> entries;
        // Reserved whole: the read-ahead items point into it.
        std::vector<std::string> paths;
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

    bool excluded(const fs::FileId& id) const {
        return std::find(exclude_.begin(), exclude_.end(), id) != exclude_.end();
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
        if (auto r = enter(levels, std::move(root), root_, std::move(rel), info); !r) return r;
        while (!levels.empty()) {
            Level& l = *levels.back();
            if (l.next == l.entries.size()) {
                levels.pop_back();
                continue;
            }
            const std::size_t i = l.next++;
            const fs::DirEntry& e = l.entries[i];
            std::string childRel;
            if (l.path == &root_) {
                auto r = traced(relativePath(style_, root_, l.paths[i]));
                if (!r) return passUp(r);
                childRel = std::move(*r);
            } else {
                childRel = l.rel + style_.separator() + e.name;
            }
            ReadAhead::Item* ahead = l.batch && e.kind == fs::Kind::Regular ? &l.batch->take(l.item++) : nullptr;
            std::optional<Subdirectory> sub;
            if (auto r = visit(l.dir, e, l.paths[i], childRel, ahead, sub); !r) return r;
            if (sub) {
                if (auto r = enter(levels, std::move(sub->dir), l.paths[i], std::move(childRel), sub->info); !r) {
                    return r;
                }
            }
        }
        return {};
    }

    // Lists a directory, writes its entry and pushes it for its children.
    Result<> enter(std::vector<std::unique_ptr<Level>>& levels, fs::Directory dir, const std::string& path,
                   std::string rel, const fs::FileInfo& info) {
        auto entries = dir.list();
        if (!entries) return passUp(entries);
        if (!excludeNames_.empty()) {
            std::erase_if(*entries, [&](const fs::DirEntry& e) { return excludedName(info.id, e.name); });
        }
        if (auto r = zip_.createEntry(entryHeaderFor(info, rel + "/")); !r) {
            return traced(std::move(r));
        }
        // Plain byte order: case-sensitive, and a name before its own extensions.
        std::sort(entries->begin(), entries->end(), [](const fs::DirEntry& a, const fs::DirEntry& b) {
            return a.name < b.name;
        });
        auto l = std::make_unique<Level>(std::move(dir), &path, std::move(rel), std::move(*entries));
        const bool atRoot = &path == &root_;
        const char sep = style_.separator();
        l->paths.reserve(l->entries.size());
        std::vector<ReadAhead::Item> items;
        for (const fs::DirEntry& e : l->entries) {
            // Below the root, paths are already clean: joining is appending.
            l->paths.push_back(atRoot ? joinPath(style_, path, e.name) : path + sep + e.name);
            if (e.kind == fs::Kind::Regular) {
                items.emplace_back();
                items.back().name = e.name;
                items.back().path = &l->paths.back();
            }
        }
        if (items.size() >= 2) {
            if (!readAhead_) readAhead_.emplace();
            l->batch.emplace(*readAhead_, l->dir, std::move(items));
        }
        levels.push_back(std::move(l));
        return {};
    }

    // sub receives a directory that is to be walked next.
    Result<> visit(const fs::Directory& dir, const fs::DirEntry& e, const std::string& path, const std::string& rel,
                   ReadAhead::Item* ahead, std::optional<Subdirectory>& sub) {
        if (ahead && ahead->opened) {
            if (excluded(ahead->info.id)) return {};
            return copyEntry(ahead->wholeFile ? nullptr : &ahead->file, rel, ahead->info, true, ahead->data);
        }
        if (e.kind == fs::Kind::Regular) {
            // The listing says regular file: open it directly, refusing a link, and
            // let the open file say what it is. Anything unexpected takes the
            // general way below, which reports the object as it is now.
            if (auto in = dir.openFile(e.name, path, false)) {
                auto info = in->info();
                if (info && info->kind == fs::Kind::Regular) {
                    if (excluded(info->id)) return {};
                    return copyEntry(&*in, rel, *info, true);
                }
            }
        }
        auto info = dir.statChild(e.name, path, false);
        if (!info) return passUp(info);
        if (excluded(info->id)) return {};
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
        if (excluded(opened->id)) return {};
        if (fs::isSpecial(opened->kind)) return specialFileFailure(path, opened->kind);
        // A link followed to a file is archived as that file: an entry marked
        // as a link would make other readers write a link to its bytes.
        const bool regular = opened->kind == fs::Kind::Regular;
        return copyEntry(&*in, rel, regular ? *opened : info, regular);
    }

    // read: what was read from the file already; in: the file to read on, or
    // null when read is the whole content.
    Result<> copyEntry(fs::File* in, const std::string& rel, const fs::FileInfo& info, bool regular,
                       ByteView read = {}) {
        if (auto r = zip_.createEntry(entryHeaderFor(info, rel)); !r) return traced(std::move(r));
        if (!read.empty()) {
            if (auto r = zip_.write(read); !r) return traced(std::move(r));
        }
        if (!in) return {};
        // A regular file's short read is its end, so the first read asks for one
        // byte more than its size: a file that grew since its lookup still
        // reads on, and an unchanged small file costs one read.
        std::size_t want = info.size < buf_.size() ? static_cast<std::size_t>(info.size) + 1 : buf_.size();
        for (;;) {
            auto n = in->read(buf_.span().first(want));
            if (!n) return passUp(n);
            if (*n == 0) break;
            if (auto r = zip_.write(ByteView(buf_.data(), *n)); !r) return traced(std::move(r));
            if (regular && *n < want) break;
            want = buf_.size();
        }
        return {};
    }

    const PathStyle& style_ = hostPaths();
    const std::string& root_;
    zip::Writer& zip_;
    const std::vector<fs::FileId>& exclude_;
    const std::vector<ExcludedName>& excludeNames_;
    AlignedBuffer buf_;
    std::optional<ReadAhead> readAhead_;
};

}  // namespace

const char* kindWord(fs::Kind k) { return fs::isSpecial(k) ? fs::kindName(k) : "not a regular file"; }

std::uint32_t unixModeOf(const fs::FileInfo& info) {
    std::uint32_t type;
    switch (info.kind) {
        case fs::Kind::Socket: type = 0xC000; break;
        case fs::Kind::NamedPipe: type = 0x1000; break;
        case fs::Kind::BlockDevice: type = 0x6000; break;
        case fs::Kind::CharDevice: type = 0x2000; break;
        case fs::Kind::Symlink: type = 0xA000; break;
        case fs::Kind::Directory: type = 0x4000; break;
        default: type = 0x8000; break;
    }
    std::uint32_t mode = type | (info.perm & 0777);
    if (info.perm & 04000) mode |= 0x800;
    if (info.perm & 02000) mode |= 0x400;
    if (info.perm & 01000) mode |= 0x200;
    return mode;
}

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
    h.externalAttrs = unixModeOf(info) << 16;
    if (h.isDir) h.externalAttrs |= 0x10;
    if (!(info.perm & 0200)) h.externalAttrs |= 0x01;
    return h;
}

Result<> compressDir(const std::string& dirPath, ByteSink& out, const std::vector<fs::FileId>& exclude,
                     const std::vector<ExcludedName>& excludeNames, ArchiveProgress* progress) {
    zip::Writer zw(out);
    zw.reportTo(progress);
    TreeArchiver archiver(dirPath, zw, exclude, excludeNames);
    auto walked = archiver.run();
    // Finish even after a failure, so what was written is a readable archive.
    auto finished = zw.finish();
    if (!walked) return traced(std::move(walked));
    return traced(std::move(finished));
}

}  // namespace mappack
