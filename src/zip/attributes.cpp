/*
 * Turns a host file's kind and permissions into the Unix mode and MS-DOS bits of a zip entry, and
 * reads an entry's permissions back without the set-ID and sticky bits.
 */
#include "zip/attributes.h"

namespace mappack::zip {

namespace {

constexpr std::uint32_t DosReadOnly = 0x01;
constexpr std::uint32_t DosDirectory = 0x10;
constexpr unsigned HostUnix = 3;

}  // namespace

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

std::uint32_t externalAttributesOf(const fs::FileInfo& info) {
    std::uint32_t attrs = unixModeOf(info) << 16;
    if (info.isDir()) attrs |= DosDirectory;
    // The owner's write bit alone decides: 0444 is marked read-only, 0644 is not.
    if (!(info.perm & 0200)) attrs |= DosReadOnly;
    return attrs;
}

std::uint32_t entryPermissions(const Entry& e) {
    // A high half of zero counts as no stored mode, so such an entry gets the defaults below
    // instead of no permissions at all.
    if ((e.versionMadeBy >> 8) == HostUnix && (e.externalAttrs >> 16) != 0) return (e.externalAttrs >> 16) & 0777;
    const bool readOnly = e.externalAttrs & DosReadOnly;
    if (e.isDir()) return readOnly ? 0555 : 0777;
    return readOnly ? 0444 : 0666;
}

}  // namespace mappack::zip
