#include "cli/tree_guard.h"

#include "base/paths.h"
#include "platform/fs.h"

namespace mappack {

// The file's folders are followed up by "..", not by name, so links and
// other spellings of DIR are caught too.
Result<> notInsideTheTree(const std::string& dir, const std::string& file, const std::string& what) {
    auto tree = fs::stat(dir);
    if (!tree || !tree->isDir()) return {};  // nothing there to lose
    const PathStyle& style = hostPaths();
    // A link to the file: what would go with the tree is the file it leads to.
    auto real = fs::resolveLinks(file);
    std::string at = splitPath(style, real ? *real : file).first;
    auto here = fs::stat(at);
    // Deep enough for any real tree; a path too long to follow ends the search.
    for (int level = 0; here && level < 4096; ++level) {
        if (here->id == tree->id) {
            return fail("cannot replace " + dir + ": " + what + " " + file + " is inside it");
        }
        at = appendElement(style, at, "..");
        auto up = fs::stat(at);
        if (!up || up->id == here->id) break;  // the root is its own parent
        here = std::move(up);
    }
    return {};
}

}  // namespace mappack
