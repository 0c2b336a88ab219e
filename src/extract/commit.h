// The commit steps: the staged tree takes its place, by renames or an
// exchange, and what it replaced goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "extract/staging.h"
#include "extract/stager.h"
#include "platform/fs.h"

namespace mappack::extract {

// Moves a child, in one step where the file system can refuse to replace;
// elsewhere over a name found free a moment before.
Result<> moveToFreeName(const fs::Directory& from, std::string_view name, const fs::Directory& to,
                        std::string_view toName, const std::string& toPath);

// Merges a staged tree into the directory into: new names move in whole,
// files are renamed over files, folders met in both are merged in turn,
// anything else in the way is refused. stager tells the modes and times of
// the folders moved in.
Result<> mergeIn(const fs::Directory& stage, const fs::Directory& into, const Stager& stager,
                 const std::string& shownInto);

// The folder that the staging, beside it in parent, is to take the place of.
struct Place {
    const fs::Directory& parent;
    const std::string& parentShown;
    const std::string& name;
    const std::string& shown;
};

// The staging takes a name nothing has; its mark goes.
Result<> renameIn(const Place& at, Staging& staging);

// The staging takes the place of old, the tree at, held from the look until
// it has left the name (then let go): in one exchange where the file system
// has it, else by moving the old tree aside first. Then the old tree goes;
// anything else found under its name stays. What the update did another way
// than usual is told in notices.
Result<> swapIn(const Place& at, const fs::FileInfo& old, std::optional<fs::Directory>& oldHeld, Staging& staging,
                std::vector<std::string>& notices);

}  // namespace mappack::extract
