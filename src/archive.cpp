/*
 * Walks a directory tree depth first and turns what it finds into zip entries: a directory's own
 * entry comes before those of its children, names are made relative to the root, and file contents
 * are copied block by block into the zip writer. The output file is created and its identity put
 * on the exclusion list before the walk starts, so an archive written inside the tree it packs
 * does not take itself in. The first failure ends the walk, yet the zip writer is still finished.
 */
#include "archive.h"

#include <algorithm>

#include "paths.h"

namespace mappack {

namespace {

// Large blocks keep system calls few; the exact figures only affect speed.
constexpr std::size_t CopyBufferSize = 1 << 20;
constexpr std::size_t WriteBufferSize = 1 << 20;

// The default also covers directories and links, so a message built as "is " plus this word still
// reads correctly for them.
const char* kindWord(fs::Kind k) {
    switch (k) {
        case fs::Kind::NamedPipe: return "a named pipe";
        case fs::Kind::Socket: return "a socket";
        case fs::Kind::BlockDevice: return "a block device";
        case fs::Kind::CharDevice: return "a character device";
        default: return "not a regular file";
    }
}

bool isSpecial(fs::Kind k) {
    return k == fs::Kind::NamedPipe || k == fs::Kind::Socket || k == fs::Kind::BlockDevice ||
           k == fs::Kind::CharDevice;
}

// Reading a pipe or a device would wait for a peer or never end.
std::unexpected<Failure> specialFileFailure(const std::string& path, fs::Kind k) {
    return fail("archive " + path + ": is " + std::string(kindWord(k)) + ", which cannot be archived", "archiveFile");
}

class TreeArchiver {
public:
    // The root, the writer and the exclusion list are held by reference and must outlive the
    // archiver. The one copy buffer serves every file in turn, as archiveFile never recurses.
    TreeArchiver(const std::string& root, zip::Writer& zw, const std::vector<fs::FileId>& exclude)
        : root_(root), zip_(zw), exclude_(exclude), buf_(CopyBufferSize) {}

    Result<> run() {
        const PathStyle& style = hostPaths();
        // A trailing separator asks for what a link points to: "maps/" walks the target directory
        // of a link "maps", while plain "maps" is looked up as the link itself and goes to
        // archiveFile.
        auto info = endsWithSeparator(style, root_) ? fs::stat(root_) : fs::lstat(root_);
        if (!info) return passUp(info, "walk");
        return walk(root_, *info);
    }

private:
    bool excluded(const fs::FileId& id) const {
        return std::find(exclude_.begin(), exclude_.end(), id) != exclude_.end();
    }

    Result<> walk(const std::string& path, const fs::FileInfo& info) {
        if (!info.isDir()) return archiveFile(path, info);
        // The listing comes before the directory's entry, so a directory that cannot be listed
        // leaves no entry behind.
        auto names = fs::listDir(path);
        if (!names) return passUp(names, "walk");
        if (auto r = archiveDirectory(path, info); !r) return r;
        // Plain byte order: case-sensitive, and a name before its own extensions.
        std::sort(names->begin(), names->end());
        const PathStyle& style = hostPaths();
        for (const std::string& name : *names) {
            std::string child = joinPath(style, path, name);
            // Without following links, a link to a directory is not descended into, so links
            // cannot lead the walk in a circle.
            auto childInfo = fs::lstat(child);
            if (!childInfo) return passUp(childInfo, "walk");
            if (excluded(childInfo->id)) continue;
            if (auto r = walk(child, *childInfo); !r) return r;
        }
        return {};
    }

    // With root "maps", the path "maps/a/b" becomes "a/b" and the root itself becomes ".", which
    // archiveDirectory stores as "./".
    Result<std::string> relative(const std::string& path) {
        return traced(relativePath(hostPaths(), root_, path), "archiveEntry");
    }

    Result<> archiveDirectory(const std::string& path, const fs::FileInfo& info) {
        auto rel = relative(path);
        if (!rel) return passUp(rel);
        return traced(zip_.createEntry(entryHeaderFor(info, *rel + "/")), "archiveDirectory");
    }

    Result<> archiveFile(const std::string& path, const fs::FileInfo& info) {
        auto rel = relative(path);
        if (!rel) return passUp(rel);
        if (isSpecial(info.kind)) return specialFileFailure(path, info.kind);
        if (info.kind == fs::Kind::Symlink) {
            // Opening some devices has effects of its own: refuse before opening.
            // A dangling link is left for the open to report.
            if (auto target = fs::stat(path); target && isSpecial(target->kind)) {
                return specialFileFailure(path, target->kind);
            }
        }
        auto in = fs::File::openRead(path);
        if (!in) return passUp(in, "archiveFile");
        // Links are followed, and the object may have changed since the lookup:
        // judge what was actually opened.
        auto opened = in->info();
        if (!opened) return passUp(opened, "archiveFile");
        // The check in walk saw a link's own identity; this one catches a link that leads to an
        // excluded file. It must precede createEntry, or an entry would already have been started.
        if (excluded(opened->id)) return {};
        if (isSpecial(opened->kind)) return specialFileFailure(path, opened->kind);

        if (auto r = zip_.createEntry(entryHeaderFor(info, *rel)); !r) return traced(std::move(r), "archiveFile");
        for (;;) {
            auto n = in->read(buf_);
            if (!n) return passUp(n, "archiveFile");
            if (*n == 0) break;
            if (auto r = zip_.write(ByteView(buf_).first(*n)); !r) return traced(std::move(r), "archiveFile");
        }
        return {};
    }

    const std::string& root_;
    zip::Writer& zip_;
    const std::vector<fs::FileId>& exclude_;
    Bytes buf_;
};

}  // namespace

// Puts the file type above the permission bits: a regular file with 0644 gives 0x81A4, a directory
// with 0755 gives 0x41ED. The three octal tests below carry over setuid, setgid and sticky at the
// same bit values, written in hexadecimal.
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
    // A file's header is written before its contents are read, so its CRC and sizes have to follow
    // the data in a descriptor; a directory has no data.
    h.flags = h.isDir ? 0 : zip::FlagDataDescriptor;
    if (zip::nameNeedsUtf8Flag(name)) h.flags |= zip::FlagUtf8;
    // The UTF-8 test has to come before this move, which takes the text out of name.
    h.name = std::move(name);
    auto dos = zip::dosTimeOf(info.mtime);
    h.dosTime = dos.time;
    h.dosDate = dos.date;
    h.mtime = static_cast<std::uint32_t>(info.mtime);
    // The Unix mode fills the upper 16 bits and the MS-DOS attributes the low byte: a 0755
    // directory gives 0x41ED0010, and a file with 0444, lacking owner write, gives 0x81240001.
    h.externalAttrs = unixModeOf(info) << 16;
    if (h.isDir) h.externalAttrs |= 0x10;
    if (!(info.perm & 0200)) h.externalAttrs |= 0x01;
    return h;
}

Result<> archiveTree(const std::string& dirPath, ByteSink& out, const std::vector<fs::FileId>& exclude) {
    zip::Writer zw(out);
    TreeArchiver archiver(dirPath, zw, exclude);
    auto walked = archiver.run();
    // Finish even after a failure, so what was written is a readable archive.
    auto finished = zw.finish();
    // When both failed, the walk's failure is the one reported, as it came first.
    if (!walked) return walked;
    return traced(std::move(finished), "archiveTree");
}

Result<> compressDir(const std::string& dirPath, const std::string& outName) {
    auto file = fs::File::create(outName);
    if (!file) return passUp(file, "compressDir");
    auto self = file->info();
    if (!self) return passUp(self, "compressDir");
    // A pipe or a device would swallow the archive or block; only a regular file keeps it.
    if (self->kind != fs::Kind::Regular) {
        return fail("open " + outName + ": is " + kindWord(self->kind) + "; the archive needs a regular file",
                    "compressDir");
    }
    const std::vector<fs::FileId> exclude{self->id};

    BufferedSink buffered(*file, WriteBufferSize);
    auto archived = archiveTree(dirPath, buffered, exclude);
    // Closed whether or not archiving worked, and its result is kept because a write error may
    // only show up at close; an archiving failure still takes precedence.
    auto closed = file->close();
    if (!archived) return traced(std::move(archived), "compressDir");
    return traced(std::move(closed), "compressDir");
}

}  // namespace mappack
