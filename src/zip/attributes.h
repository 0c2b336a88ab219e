// Host attributes and an entry's, both ways: what the writer stores for a
// file the host describes, and what a reader gives the files it makes.
#pragma once

#include <cstdint>

#include "platform/fs.h"
#include "zip/reader.h"

namespace mappack::zip {

// The Unix mode of an object: its type, its permission bits and the
// set-user-ID, set-group-ID and sticky bits.
std::uint32_t unixModeOf(const fs::FileInfo& info);
// An entry's external attributes: the Unix mode in the high half, the MS-DOS
// folder and read-only bits in the low one.
std::uint32_t externalAttributesOf(const fs::FileInfo& info);
// Unix permission bits an entry's files should get, 0777 at most: the
// stored mode where a Unix host made the entry, else from the MS-DOS read-only bit.
std::uint32_t entryPermissions(const Entry& e);

}  // namespace mappack::zip
