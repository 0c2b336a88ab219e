// File system facilities the packager needs, with one backend per host.
// Paths are UTF-8 everywhere inside the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"

namespace mappack::fs {

enum class Kind { Regular, Directory, Symlink, NamedPipe, Socket, BlockDevice, CharDevice, Irregular };

// What an object is, for messages: "a directory", "a named pipe", ...
const char* kindName(Kind k);
// What the packager's messages call an object that cannot be written or
// archived as a file: the kind of a special file, else "not a regular file".
const char* notAFileName(Kind k);
// Pipes, sockets and devices: reading one may wait for a peer or never end.
bool isSpecial(Kind k);

// Identifies one file object regardless of the name it was reached by.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    std::uint64_t indexHigh = 0;  // where ids take 128 bits
    bool operator==(const FileId&) const = default;
};

struct FileInfo {
    Kind kind = Kind::Irregular;
    // Permission bits (0777) plus setuid 04000, setgid 02000 and sticky 01000.
    std::uint32_t perm = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // last write, Unix seconds
    FileId id;
    // Equal for one file, perhaps for two, and cheap where id is not: it
    // sorts out the files whose id is worth asking for. 0 when unknown.
    std::uint64_t idHint = 0;
    std::uint32_t owner = 0;  // user and group ids where the host has them
    std::uint32_t group = 0;
    bool isDir() const { return kind == Kind::Directory; }
};

// Whether two statuses may be of one object, judged by their id hints only.
inline bool maySameObject(const FileInfo& a, const FileInfo& b) {
    return a.idHint == 0 || b.idHint == 0 || a.idHint == b.idHint;
}

// The status look-ups: by path (stat...) or by a child's name relative to an
// open Directory (statChild...); through links or, with NoFollow, of a final
// link itself; failing when nothing has the name or, with IfAny, nullopt then.

// Status through links.
Result<FileInfo> stat(const std::string& path);
// Status without following a final link.
Result<FileInfo> statNoFollow(const std::string& path);
// The same; nullopt when nothing has the name.
Result<std::optional<FileInfo>> statNoFollowIfAny(const std::string& path);

// Removes the regular file at path, never through a link, where no run still
// holds it as its temporary (a temporary made beside a target is claimed by
// its run until it closes); false, nothing removed, where one does or nothing
// of that kind has the name.
Result<bool> removeAbandonedTemporary(const std::string& path);

// An open file. Closing happens on destruction unless close() reported first.
class File final : public ByteSink {
public:
    // Create or truncate for reading and writing, shared with other openers.
    static Result<File> create(const std::string& path);
    // Open for reading through links, shared with other openers. Never blocks:
    // opening a named pipe or a device does not wait for a peer.
    static Result<File> openRead(const std::string& path);
    // The same, except that a named pipe waits for its writer, as reading one
    // from a shell does, instead of reading as empty.
    static Result<File> openReadWaiting(const std::string& path);
    // The same for a file that is to stay as it is while it is open: where an
    // open can keep others out (Windows), nobody may open it for writing
    // meanwhile, while a file renamed over it, or its removal, leaves this one
    // as it was. Elsewhere the same as openRead.
    static Result<File> openReadKeepingWritersOut(const std::string& path);
    // Open an existing object for reading and writing, through links and
    // without truncating it; nullopt when nothing is at path. Never blocks.
    static Result<std::optional<File>> openExisting(const std::string& path);
    // Open an existing pipe or device for writing, through links, without
    // truncating it; a named pipe waits for its reader, as a shell's does.
    static Result<File> openWrite(const std::string& path);
    // Standard output, on a handle of its own, named "standard output".
    static Result<File> standardOutput();

    File() = default;
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() override;

    Result<std::size_t> read(std::span<std::uint8_t> buf);
    Result<> write(ByteView data) override;
    Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::uint64_t offset);
    // Read until buf is full or the file ends: fewer bytes than asked only at
    // its end. A single read may return less anywhere (pipes, procfs, networks).
    Result<std::size_t> readFull(std::span<std::uint8_t> buf);
    Result<std::size_t> readFullAt(std::span<std::uint8_t> buf, std::uint64_t offset);
    Result<> writeAt(ByteView data, std::uint64_t offset);
    Result<> truncate(std::uint64_t size);
    // Content (syncData) or content and metadata (sync) on stable storage. Safe
    // to call from another thread while this one writes.
    Result<> syncData() const;
    // Writes that go from memory to the device without the page cache, where
    // the file system allows; they must then be whole pages at page offsets
    // from page-aligned memory. Returns whether they are on now.
    bool setDirect(bool on);
    // Reads wait for data again: a pipe or a terminal opened without waiting
    // is then read like a file.
    Result<> setBlocking();
    Result<> sync() const;
    // HintOnly may leave id empty where learning it costs more than the
    // rest of the status together (the volume's serial, on some hosts).
    enum class Id { Exact, HintOnly };
    Result<FileInfo> info(Id wanted = Id::Exact) const;
    // Permission bits (0777; only read-only where the host has no more) and
    // the last-write time, in Unix seconds.
    Result<> setPermissions(std::uint32_t perm);
    Result<> setWriteTime(std::int64_t unixSeconds);
    // Waits for an exclusive lock that other runs' lock() calls wait for in
    // turn, held until the file is closed; readers are not kept out.
    Result<> lock();
    // Sets room aside for the first length bytes without changing the size;
    // false where the file system cannot.
    Result<bool> reserve(std::uint64_t length);
    Result<> close();
    const std::string& path() const { return path_; }

private:
    friend class Temporary;
    friend class Directory;
    friend class CallBatch;
    File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;
    std::string path_;
};

// The open file's status, its id exact wherever its hint matches one of
// others' (and only there, where an exact id costs more than the rest).
Result<FileInfo> infoAgainst(const File& f, std::span<const FileInfo> others);

// What a directory listing says of an entry; kind is set where the listing
// tells it without a further lookup.
struct DirEntry {
    std::string name;
    std::optional<Kind> kind;
};

// An open directory. Children are looked up and opened relative to it, so a
// directory swapped for a link after its lookup cannot redirect the walk.
// childPath is only the name used in messages.
class Directory {
public:
    // Opens path as a directory and checks that it is the object `looked` describes.
    static Result<Directory> open(const std::string& path, const FileInfo& looked, bool throughLink);
    Result<Directory> openDir(std::string_view name, const std::string& childPath, const FileInfo& looked) const;
    // The same for extraction, whose failures say so.
    Result<Directory> openDirForExtraction(std::string_view name, const std::string& childPath,
                                           const FileInfo& looked) const;
    Result<std::vector<DirEntry>> list() const;
    // The type of the directory's file system as the host numbers types
    // (Linux: the magic number statfs reports); 0 where the host has no such
    // number or does not tell. A child on another device is another file
    // system and not covered.
    std::uint64_t fileSystemType() const;
    // A child its listing calls a directory, opened as one and never through
    // a link; info receives what was opened. Where the host can, without a
    // lookup first: a walk makes fewer calls per folder.
    Result<Directory> openListedDir(std::string_view name, const std::string& childPath, FileInfo& info) const;
    // Status of a child, through a final link where followLink says so.
    Result<FileInfo> statChild(std::string_view name, const std::string& childPath, bool followLink) const;
    // Status of a child without following it; nullopt when nothing has the name.
    Result<std::optional<FileInfo>> statChildNoFollowIfAny(std::string_view name, const std::string& childPath) const;
    // For reading, shared, never blocking. Without followLink a link fails to open.
    Result<File> openFile(std::string_view name, const std::string& childPath, bool followLink) const;
    // A new directory (owner access only) or a new file for writing; false or
    // a failure when something, a link included, already has the name. Links
    // are never followed, and a child that does not end up in this directory
    // is removed and fails.
    Result<bool> createDir(std::string_view name, const std::string& childPath) const;
    Result<File> createFile(std::string_view name, const std::string& childPath) const;
    // The same, made with permission bits perm where the host has them; exact
    // tells whether the file has precisely those bits (the process's mask took
    // none of them), so that it needs no setPermissions.
    Result<File> createFile(std::string_view name, const std::string& childPath, std::uint32_t perm,
                            bool& exact) const;
    // A new directory with the given permission bits, as far as the host has them.
    Result<bool> createDir(std::string_view name, const std::string& childPath, std::uint32_t perm) const;
    // Removes a child that is not a directory (dir: an empty directory)
    // without following it if it is a link. A read-only file goes as POSIX
    // removes it, by the directory's permission alone.
    Result<> removeChild(std::string_view name, const std::string& childPath, bool dir) const;
    // Moves child from over child to, replacing what to names (never what it
    // points to, if it is a link). Neither may be open where the host minds.
    Result<> renameChild(std::string_view from, std::string_view to, const std::string& toPath) const;
    // How moveChild treats what already has the new name.
    enum class Move {
        Replace,    // replaced
        NoReplace,  // the move fails
        Exchange,   // both swap names in one step
    };
    // Moves child from to toName in directory to, in one step, without
    // following links. False, with nothing moved, where the host or the file
    // system cannot move that way. Nothing inside a moved directory may be
    // open where the host minds.
    Result<bool> moveChild(std::string_view from, const Directory& to, std::string_view toName,
                           const std::string& toPath, Move how) const;
    // Gives the file child from a second name, toName in directory to: one
    // object under both, so that a change of its mode or time shows under
    // either. Never follows a link and replaces nothing. False, with nothing
    // made, where the two cannot share a file (other devices, a file system
    // without such names, too many of them, a file the host will not let
    // this process link).
    Result<bool> linkChild(std::string_view from, const Directory& to, std::string_view toName,
                           const std::string& toPath) const;
    // A child that is not a link, opened to set its mode and time only.
    Result<File> openFileForAttributes(std::string_view name, const std::string& childPath) const;
    // An advisory lock on this directory, for runs that cooperate, held until
    // this object closes (or its process ends); false when another holder has
    // it. Never waits. Where locks are named objects of the host's (Windows),
    // the lock is named after name and the directory's identity, so that only
    // runs asking with the same name meet.
    Result<bool> tryLock(std::string_view name);
    // Equal for two directories exactly when children can move between them.
    Result<std::uint64_t> mountId() const;
    // Where other file systems are mounted below this directory, as paths
    // relative to it joined by "/", as far as the host tells (Linux: the
    // process's mount table); empty where it cannot.
    Result<std::vector<std::string>> mountsInside() const;
    // A new empty file that says a run made its name: it carries a bit that
    // no file extraction makes carries (POSIX: the sticky bit; Windows: the
    // system attribute), so that no package can install one. False when
    // something already has the name.
    Result<bool> createMark(std::string_view name, const std::string& childPath) const;
    // Whether the child is such a file; false when nothing has the name.
    Result<bool> isMark(std::string_view name, const std::string& childPath) const;
    // Such a file opened for writing what the run keeps in it, never
    // through a link; a failure where it is no such file.
    Result<File> openMarkForWriting(std::string_view name, const std::string& childPath) const;
    // Puts everything written so far to the file system holding this
    // directory on stable storage, in one call; where the host has no such call
    // (syncsWholeFileSystem() is false), only this directory's own entries.
    Result<> syncFileSystem() const;
    Result<> setPermissions(std::uint32_t perm) const;
    Result<> setWriteTime(std::int64_t unixSeconds) const;

    // The paths kept for messages and for what the host reaches only by name,
    // given up while the directory is not used (a walk keeps folders far above
    // it open this way at little cost) and taken back from an open ancestor's:
    // path is this directory's own, below its names under the ancestor,
    // joined by the host's separator.
    void dropPaths();
    void restorePaths(const Directory& ancestor, std::string path, std::string_view below);

    Directory() = default;
    Directory(Directory&& o) noexcept;
    Directory& operator=(Directory&& o) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

private:
    friend class CallBatch;
    // What one host's backend keeps of an open directory besides its handle,
    // defined by that backend.
    struct HostState;
    Directory(std::intptr_t handle, std::string path);
    std::intptr_t handle_ = -1;
    std::string path_;
    struct DropHostState {
        void operator()(HostState* state) const;
    };
    std::unique_ptr<HostState, DropHostState> host_;
};

// The same call on many files in one step. Where the host takes a group of
// calls in one crossing into the kernel (Linux's io_uring), a step costs one
// crossing instead of one per file; elsewhere, or where the system refuses
// the ring (old kernels, seccomp filters), each call is made on its own.
// Every result is what the single call gives. One thread at a time.
// Statuses are not among the steps: the ring hands each to a worker thread,
// and the hand-over and the wait cost more than the call itself.
class CallBatch {
public:
    // The most calls in one step.
    static constexpr std::size_t MaxCalls = 32;
    // Sets up nothing: the ring is made at the first step that it serves.
    CallBatch();
    ~CallBatch();
    CallBatch(const CallBatch&) = delete;
    CallBatch& operator=(const CallBatch&) = delete;
    // Whether steps go in one crossing: where they do not, a caller gains
    // nothing by grouping its calls.
    bool grouped();
    // dir.openFile(names[i], paths[i], false) for each i; the paths are taken.
    void openFiles(const Directory& dir, std::span<const std::string_view> names, std::span<std::string> paths,
                   std::span<Result<File>> out);
    // files[i]->read(buffers[i]) for each i.
    void reads(std::span<File* const> files, std::span<const std::span<std::uint8_t>> buffers,
               std::span<Result<std::size_t>> out);
    // Closes each file, ignoring what closing reports, as destroying it would.
    void closeAll(std::span<File> files);

private:
    struct Ring;
    std::unique_ptr<Ring> ring_;
    bool tried_ = false;  // whether the ring was asked for
};

// Creates a directory; false when something already has the name.
Result<bool> createDirectory(const std::string& path);
// How many files and directories this process may have open at once.
std::size_t openLimit();
// Whether Directory::syncFileSystem() covers the files written there; where
// it does not, each file has to be synced itself.
bool syncsWholeFileSystem();
// The permission bits a new file or directory of this process does not get
// (the umask), which extraction takes from the modes it restores, as other
// unpackers do; 0 where the host has none. Called first before any thread
// that makes files starts.
std::uint32_t creationMask();
// Removes an empty directory.
Result<> removeDirectory(const std::string& path);
// Whether a directory can be opened again from its child by "..", so that a
// walk may close the folders far above it (Windows opens nothing by "..").
bool canReopenParentByDotDot();

// The user this process acts as, where the host has user ids (else 0).
std::uint32_t currentUser();
// path with every link resolved.
Result<std::string> resolveLinks(const std::string& path);
// Removes this run's named temporary, if it has one; safe in a signal handler.
void removeTemporaryOnSignal();

// A file for new content that no one sees until it is complete: unnamed where
// the host allows, so that it vanishes with the process however that ends,
// else under a name its maker chooses that discard(), the destructor and
// removeTemporaryOnSignal() remove, and that is left only by a kill.
class Temporary {
public:
    // A new name for a temporary beside the file at the given path (or in the
    // directory a path ending in a separator names), different at each call;
    // the caller's choice, so that its temporaries are known by their names.
    using Namer = Result<std::string> (*)(const std::string& beside);

    // In target's directory, to take target's place later; ownerOnly: the
    // permission bits are to be set later, so none are granted to others meanwhile.
    static Result<Temporary> beside(const std::string& target, bool ownerOnly, Namer names);
    // In the system's directory for temporary files, owner access only: for
    // content that is only ever copied.
    static Result<Temporary> elsewhere(Namer names);
    // For data this run writes and reads back itself, in dir (empty: the
    // system's directory for temporary files), owner access only, gone once
    // closed however the process ends. Unnamed where the host allows, else
    // removed as soon as it is made, except on Windows, where it is a hidden
    // file deleted on close whose name() stays listed until then.
    static Result<Temporary> scratch(const std::string& dir, Namer names);

    Temporary() = default;
    Temporary(Temporary&& o) noexcept;
    Temporary& operator=(Temporary&& o) noexcept;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();

    File& file() { return file_; }
    // Its name while it has one, else empty.
    const std::string& name() const { return name_; }
    // Gives it existing's permission bits, owner and group (where the host
    // has them); false, and nothing changed, when the owner or group cannot be given.
    Result<bool> keepOwnership(const FileInfo& existing);
    // The content is complete and synced: whatever the host needs before the
    // file can take a name (the target's attributes, no deletion when closed).
    Result<> readyToName(const std::string& target);
    // Moves it over target in one step, naming it first if it has no name;
    // one attempt. Where it fails, inUse tells whether only another program
    // holding target open stood in the way (Windows: a scanner, an indexer, a
    // viewer), which may let go shortly.
    Result<> renameOver(const std::string& target, bool& inUse);
    Result<> close() { return file_.close(); }
    // Closes it and removes its name, if it still has one and it is still this file.
    void discard();

private:
    File file_;
    std::string name_;
    Namer names_ = nullptr;
    bool pendingDeletion_ = false;  // deleted when closed, where the host marks it so
};

// The name under which path's file is replaced: path itself, or where links and
// typed names are resolved only on request (Windows), the file the system
// means by it.
std::string replacementTarget(const std::string& path);
// Whether renaming a file over path can work, as far as the host tells
// beforehand: not over a mount point, nor over another user's file in a
// sticky directory; InUse while another program holds it open. One look.
enum class Replaceable { Yes, No, InUse };
Replaceable renameCanReplace(const std::string& path);
// Makes a rename in path's directory durable, where the host needs a step for it.
Result<> syncDirectoryOf(const std::string& path);

}  // namespace mappack::fs
