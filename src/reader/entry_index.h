// The entries of an opened package, as the library and mappack-open hand
// them out: a small fixed record each, every name in one block, and a
// look-up by name. Built from the central records, which then go.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zip/reader.h"

namespace mappack {

struct IndexedEntry {
    std::uint64_t size = 0;
    std::uint64_t header = 0;  // where the local header lies in the archive
    std::int64_t mtime = 0;    // Unix seconds of the last write, as extraction sets it
    std::size_t nameAt = 0;    // in the index's names
    std::uint32_t crc = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t flags = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t perm = 0;  // as extraction gives them, 0777 at most
    bool isDir = false;
    bool extendedTime = false;  // mtime is the extended timestamp's
};

class EntryIndex {
public:
    EntryIndex() = default;
    static EntryIndex from(const zip::ArchiveReader& archive);
    // The same, freeing the archive's central records as they are taken
    // over: the records and the index are never both whole in memory.
    static EntryIndex takeFrom(zip::ArchiveReader& archive);

    std::size_t size() const { return entries_.size(); }
    const IndexedEntry& operator[](std::size_t i) const { return entries_[i]; }
    // As stored, NUL-terminated (the entry rules refuse a NUL in a name).
    const char* name(std::size_t i) const { return names_.data() + entries_[i].nameAt; }
    std::string_view nameView(std::size_t i) const { return {name(i), entries_[i].nameLength}; }
    // The entry of that name, "/" and "\" matching each other; a directory
    // is named with its trailing "/".
    std::optional<std::size_t> find(std::string_view name) const;
    // What the central record said, for holding the local header to it.
    zip::Entry centralEntry(std::size_t i) const;

private:
    std::vector<IndexedEntry> entries_;
    std::vector<char> names_;
    template <class Archive>
    static EntryIndex build(Archive& archive);
    // Hashes of the names with "\" read as "/", each with its entry, sorted;
    // 32 bits are enough to look up by, names that share one are compared.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> byName_;
};

}  // namespace mappack
