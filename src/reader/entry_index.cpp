/*
 * Builds a compact index of an archive's entries in one pass and answers look-ups by name from it.
 * Each entry becomes a fixed-size record pointing into a shared block of names, plus a hash and
 * entry number in a list that is sorted once all are in. A look-up searches that list by hash,
 * then compares the names themselves.
 */
#include "reader/entry_index.h"

#include <algorithm>
#include <type_traits>

#include "zip/attributes.h"

namespace mappack {

namespace {

char slashed(char c) { return c == '\\' ? '/' : c; }

// 64-bit FNV-1a, its halves XORed into 32 bits. It must treat separators as sameName does: "a\b"
// and "a/b" have to hash alike, or find would miss one.
std::uint32_t nameHash(std::string_view name) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (char c : name) h = (h ^ static_cast<unsigned char>(slashed(c))) * 0x100000001B3ULL;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return slashed(x) == slashed(y); });
}

}  // namespace

EntryIndex EntryIndex::from(const zip::ArchiveReader& archive) { return build(archive); }

EntryIndex EntryIndex::takeFrom(zip::ArchiveReader& archive) { return build(archive); }

template <class Archive>
EntryIndex EntryIndex::build(Archive& archive) {
    // A const archive is only read; a mutable one gives up its records along the way.
    constexpr bool taking = !std::is_const_v<Archive>;
    EntryIndex index;
    const std::size_t count = archive.entryCount();
    std::size_t namesSize = 0;
    for (std::size_t i = 0; i < count; ++i) namesSize += archive.name(i).size() + 1;
    index.entries_.reserve(count);
    index.names_.reserve(namesSize);
    index.byName_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const zip::Entry e = archive.entry(i);
        IndexedEntry x;
        x.size = e.size;
        x.header = e.offset;
        x.mtime = zip::entryWriteTime(e);
        x.nameAt = index.names_.size();
        x.crc = e.crc;
        x.nameLength = static_cast<std::uint16_t>(e.name.size());  // a zip name field holds at most 65,535 bytes
        x.flags = e.flags;
        x.dosTime = e.dosTime;
        x.dosDate = e.dosDate;
        x.perm = static_cast<std::uint16_t>(zip::entryPermissions(e));
        x.isDir = e.isDir();
        x.extendedTime = e.mtime.has_value();
        index.names_.insert(index.names_.end(), e.name.begin(), e.name.end());
        index.names_.push_back('\0');
        index.entries_.push_back(x);
        // A central directory holds fewer than 2^32 records of 46 bytes and more.
        index.byName_.emplace_back(nameHash(e.name), static_cast<std::uint32_t>(i));
        if constexpr (taking) {
            // Comes last in the loop, when name and fields are already copied: i = 1023 drops
            // records 0 to 1023.
            if (i % 1024 == 1023) archive.dropRecordsBefore(i + 1);
        }
    }
    // Equal hashes sort by entry number, so find returns the first of duplicate names.
    std::sort(index.byName_.begin(), index.byName_.end());
    return index;
}

std::optional<std::size_t> EntryIndex::find(std::string_view name) const {
    const std::uint32_t h = nameHash(name);
    // Entry number 0 makes this the lowest pair with hash h, so the search lands at the start of
    // its run.
    auto it = std::lower_bound(byName_.begin(), byName_.end(), std::pair<std::uint32_t, std::uint32_t>{h, 0});
    for (; it != byName_.end() && it->first == h; ++it) {
        if (sameName(nameView(it->second), name)) return it->second;
    }
    return std::nullopt;
}

zip::Entry EntryIndex::centralEntry(std::size_t i) const {
    const IndexedEntry& x = entries_[i];
    zip::Entry e;
    e.name = nameView(i);
    e.flags = x.flags;
    e.dosTime = x.dosTime;
    e.dosDate = x.dosDate;
    e.crc = x.crc;
    e.size = x.size;
    e.offset = x.header;
    // Keeps the low 32 bits: -1 becomes 0xFFFFFFFF.
    if (x.extendedTime) e.mtime = static_cast<std::uint32_t>(x.mtime);
    return e;
}

}  // namespace mappack
