// What an update keeps beside its staging while the new tree shares files
// with the old one: those files' modes and times before the new tree's were
// set on them, so that a run killed before the new tree is in can be undone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "platform/fs.h"

namespace mappack::extract {

// A file of the old tree that the staged one has a second name of.
struct SharedFile {
    std::string name;  // below the tree, as an archive names it ("/" between elements)
    fs::FileId id;
    std::uint32_t perm = 0;
    std::int64_t mtime = 0;
    bool operator==(const SharedFile&) const = default;
};

struct Journal {
    fs::FileId tree;  // the old tree's folder, while it still has the directory's name
    std::vector<SharedFile> files;
    bool operator==(const Journal&) const = default;
};

Bytes encodeJournal(const Journal& j);
// nullopt for anything but a whole journal: an empty mark, a torn or damaged write.
std::optional<Journal> decodeJournal(ByteView bytes);

// Into the run's mark in in (which it replaces nothing of but its content),
// on stable storage before it returns.
Result<> writeJournal(const fs::Directory& in, std::string_view mark, const std::string& where, const Journal& j);
// The journal a mark holds; nullopt where it holds none or cannot be read.
std::optional<Journal> readJournal(const fs::Directory& in, std::string_view mark, const std::string& where);

// Puts the journal's modes and times back on the files of dirName in in that
// are still its files, while dirName is still the journal's tree; nothing
// once another tree has its name. Best effort: what fails stays as it is.
void restoreJournal(const fs::Directory& in, const std::string& dirName, const std::string& dirShown,
                    const Journal& j);

}  // namespace mappack::extract
