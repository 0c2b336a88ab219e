// A patch applied to a tree extracted from its base package: the target's
// tree is built beside it from the patch's bytes and the tree's own files,
// and takes its place in one step, as an update (-u) by the whole target
// package does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "delta/format.h"
#include "delta/patch_file.h"

namespace mappack {

struct TreePatchOptions {
    // Whether a file the target keeps unchanged may become a second name of
    // the tree's own; false takes the way of a file system that cannot link:
    // it is copied.
    bool links = true;
    // Runs once the new tree is complete and synced, just before it takes
    // dir's place; a failure there ends the run with dir as it was.
    std::function<Result<>()> beforeMovingIn;
    // For tests, a kill's stand-in: a failure of beforeMovingIn leaves the
    // staging, its mark and the shared files as a kill there would.
    bool asKilled = false;
};

// What the run did, for messages and measurements.
struct TreePatchReport {
    std::uint64_t files = 0;        // regular files of the target
    std::uint64_t reused = 0;       // of them, the tree's own file unchanged
    std::uint64_t linked = 0;       // of those, as a second name
    std::uint64_t bytesRead = 0;    // of the tree's files, to check and to copy
    std::uint64_t bytesWritten = 0; // into the new tree's files
};

// The parts of a verified patch the tree needs: its head and its three
// coded streams, each read once from its start.
struct TreePatchStreams {
    const delta::Head& head;
    delta::ChunkReader& ops;
    delta::ChunkReader& data;
    delta::ChunkReader& tree;
};

// Brings the tree at dir, extracted from the patch's base, to the patch's
// target: the same files, bytes, modes and times as an update by the target
// package gives, or a failure with dir as it was. A tree that is not the
// base's (a file the patch uses missing or of another size) is refused
// before anything is written; a file the target keeps, or builds from, that
// was changed since is refused once it is met. notices: what the update did
// another way than usual, leftovers that could not be removed.
Result<TreePatchReport> applyPatchToTree(const std::string& dir, const TreePatchStreams& patch,
                                         const TreePatchOptions& options, std::vector<std::string>& notices);
// The same from a patch file opened and verified.
Result<TreePatchReport> applyPatchToTree(const std::string& dir, const delta::PatchReader& patch,
                                         const TreePatchOptions& options, std::vector<std::string>& notices);

}  // namespace mappack
