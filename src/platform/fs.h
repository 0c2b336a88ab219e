// File system facilities the packager needs, with one backend per host.
// Paths are UTF-8 everywhere inside the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"

namespace mappack::fs {

enum class Kind { Regular, Directory, Symlink, NamedPipe, Socket, BlockDevice, CharDevice, Irregular };

// What an object is, for messages: "a directory", "a named pipe", ...
const char* kindName(Kind k);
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
    std::uint32_t owner = 0;  // user and group ids where the host has them
    std::uint32_t group = 0;
    bool isDir() const { return kind == Kind::Directory; }
};

// Status without following a final link.
Result<FileInfo> lstat(const std::string& path);
// Status through links.
Result<FileInfo> stat(const std::string& path);

// An open file. Closing happens on destruction unless close() reported first.
class File final : public ByteSink {
public:
    // Create or truncate for reading and writing, shared with other openers.
    static Result<File> create(const std::string& path);
    // Open for reading through links, shared with other openers. Never blocks:
    // opening a named pipe or a device does not wait for a peer.
    static Result<File> openRead(const std::string& path);
    // The same for a file that is to stay as it is while it is open: where an
    // open can keep others out (Windows), nobody may open it for writing
    // meanwhile, while a file renamed over it, or its removal, leaves this one
    // as it was. Elsewhere the same as openRead.
    static Result<File> openReadKeepingWritersOut(const std::string& path);
    // Open an existing object for reading and writing, through links and
    // without truncating it; nullopt when nothing is at path. Never blocks.
    static Result<std::optional<File>> openExisting(const std::string& path);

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
    Result<> sync() const;
    Result<FileInfo> info() const;
    // Permission bits (0777; only read-only where the host has no more) and
    // the last-write time, in Unix seconds.
    Result<> setPermissions(std::uint32_t perm);
    Result<> setWriteTime(std::int64_t unixSeconds);
    Result<> close();
    const std::string& path() const { return path_; }

private:
    friend class Replacement;
    friend class Directory;
    File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;
    std::string path_;
};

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
    // The same, and while it is open the directory cannot be renamed or
    // removed where the host reaches children by name rather than by handle,
    // so no link can take its place.
    Result<Directory> holdDir(std::string_view name, const std::string& childPath, const FileInfo& looked) const;
    Result<std::vector<DirEntry>> list() const;
    Result<FileInfo> statChild(std::string_view name, const std::string& childPath, bool followLink) const;
    // For reading, shared, never blocking. Without followLink a link fails to open.
    Result<File> openFile(std::string_view name, const std::string& childPath, bool followLink) const;
    // A new directory (owner access only) or a new file for writing; false or
    // a failure when something, a link included, already has the name. Links
    // are never followed, and a child that does not end up in this directory
    // is removed and fails.
    Result<bool> createDir(std::string_view name, const std::string& childPath) const;
    Result<File> createFile(std::string_view name, const std::string& childPath) const;
    // Removes a child that is not a directory (dir: an empty directory)
    // without following it if it is a link.
    Result<> removeChild(std::string_view name, const std::string& childPath, bool dir) const;
    // Moves child from over child to, replacing what to names (never what it
    // points to, if it is a link). Neither may be open where the host minds.
    Result<> renameChild(std::string_view from, std::string_view to, const std::string& toPath) const;
    Result<> setPermissions(std::uint32_t perm) const;
    Result<> setWriteTime(std::int64_t unixSeconds) const;

    Directory() = default;
    Directory(Directory&& o) noexcept;
    Directory& operator=(Directory&& o) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

private:
    // POSIX: adopts a descriptor just opened (or its open's error) as the directory looked up.
    static Result<Directory> adopt(int fd, int openError, const std::string& path, const FileInfo& looked);
    Directory(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    Directory(std::intptr_t handle, std::string path, std::wstring sys)
        : handle_(handle), path_(std::move(path)), sys_(std::move(sys)) {}
    std::intptr_t handle_ = -1;
    std::string path_;
    std::wstring sys_;  // the system's form of the path, where children are reached by it
    FileId looked_;     // what the listing must still be, where it is checked then
    bool throughLink_ = false;
};

// Creates a directory; false when something already has the name.
Result<bool> createDirectory(const std::string& path);
// Removes an empty directory.
Result<> removeDirectory(const std::string& path);

// The user this process acts as, where the host has user ids (else 0).
std::uint32_t currentUser();
// path with every link resolved.
Result<std::string> resolveLinks(const std::string& path);
// Removes this run's named temporary, if it has one; safe in a signal handler.
void removeTemporaryOnSignal();

// Replaces a file in one step: content goes to a hidden temporary beside the
// target, and commit() moves it over the target, keeping the target's
// permission bits, owner and group (existing: the target as it is now).
// Until then the target is untouched; a replacement that is never committed
// leaves nothing behind. Where the move is refused, or the owner cannot be
// kept, commit() writes the content into the target itself, as a plain
// overwrite would; where no temporary can be made at all, the target is
// truncated and written directly from the start (inPlace()).
class Replacement {
public:
    static Result<Replacement> begin(const std::string& target, const std::optional<FileInfo>& existing);
    Replacement(Replacement&&) noexcept;
    Replacement& operator=(Replacement&&) = delete;
    ~Replacement();

    File& file() { return file_; }
    bool inPlace() const { return inPlace_; }
    // The temporary's name while it has one, else empty.
    const std::string& temporaryName() const { return tempPath_; }
    // beforeSwap runs once the content is durable, before the temporary gets
    // a name and the swap: it is where a success may be announced.
    Result<> commit(const std::function<void()>& beforeSwap = {});

private:
    Replacement() = default;
    void discard();
    Result<> overwriteInPlace();
    File file_;
    std::string target_;
    std::string tempPath_;  // empty while the temporary has no name
    bool committed_ = false;
    bool inPlace_ = false;
    bool overwrite_ = false;
};

}  // namespace mappack::fs
