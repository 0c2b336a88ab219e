// Making a patch on the build host, which holds the key: the base and the
// target package opened and verified at once, the base's anchors indexed as
// its bytes pass, then the target matched against the base and written as a
// patch (delta/patch_file.h).
#pragma once

#include <atomic>

#include <cstdint>
#include <string>

#include "base/failure.h"
#include "delta/format.h"
#include "diff/matcher.h"
#include "seal/seal.h"
#include "platform/crypto.h"

namespace mappack::diff {

struct MakeSettings {
    // What the base's anchor table may take; a larger base spreads its
    // anchors wider rather than taking more.
    std::size_t indexMemory = 64 << 20;
    // zlib's level for the patch's streams.
    int level = delta::ChunkWriter::DefaultLevel;
    // Where set, the target archive's bytes matched so far, for a progress line.
    std::atomic<std::uint64_t>* matched = nullptr;
};

struct MakeReport {
    delta::Head head;  // the identities and the counts
    crypto::Md5Digest patchMd5{};
    std::uint64_t copiedBytes = 0;    // of the target archive, copied from the base
    std::uint64_t insertedBytes = 0;  // of the target archive, carried by the patch
    MatchStats stats;
    std::uint64_t anchorSpacing = 0;  // the mean distance of the base's anchors
    std::size_t indexMemory = 0;      // what the anchor table took
    bool signature = false;           // the target's .minisig went into the patch
};

// Writes the patch that rebuilds targetPath from basePath at patchPath
// (through a temporary beside it; nothing is left there on failure). The
// target's signature, targetPath.minisig, goes into the patch where there is
// one; it is not verified here.
Result<MakeReport> makePatch(const SealingKey& key, const std::string& basePath, const std::string& targetPath,
                             const std::string& patchPath, const MakeSettings& settings = {});

}  // namespace mappack::diff
