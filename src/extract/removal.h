// Removal of a tree the run made or replaced, never beyond it.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.h"
#include "platform/fs.h"

namespace mappack::extract {

// Removes name, the open directory top that info describes, from parent: one
// open directory per level, each level's entries listed once, so linear in
// the tree however deep. It never enters another file system mounted inside:
// such a folder, and the folders holding it, stay as they are, and the
// removal fails naming it. where: name's path in messages.
Result<> removeOpenTree(const fs::Directory& parent, std::string_view name, fs::Directory top, const fs::FileInfo& info,
                        const std::string& where);

}  // namespace mappack::extract
