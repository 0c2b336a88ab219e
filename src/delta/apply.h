// A patch applied to a package: base + patch -> the target package, byte for
// byte, in one streaming pass whatever the sizes. Until the rebuilt target
// has shown its tag (and MD5, and signature, when asked) the output and the
// base are as they were and nothing is left beside them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/failure.h"
#include "delta/format.h"
#include "delta/patch_file.h"
#include "reader/signature_check.h"
#include "seal/seal.h"

namespace mappack::delta {

struct ApplySettings {
    // Also hold the rebuilt package to the target's MD5 (the tag alone
    // already names the bytes under the key).
    bool md5 = false;
    // Hold the rebuilt package to the signature the patch carries, under
    // these keys, before it is put in place; null: take the signature as it
    // is. With trust, a patch that carries none is refused.
    const Trust* trust = nullptr;
    // Told the target's bytes written so far, of its size: first 0, then now
    // and then, last the size once the target has held; a failure it
    // returns (a cancel) ends the run with it, nothing written.
    std::function<Result<>(std::uint64_t done, std::uint64_t total)> progress;
};

struct Applied {
    Identity target;
    // The rebuilt package's MD5, when it was worked out (md5, or a signature
    // that names one).
    std::optional<crypto::Md5Digest> md5;
    // Where the target's signature was put beside it; empty: none.
    std::string signaturePath;
};

// One line naming what the patch is for and what base is: refused unless the
// base's size, nonce and tag are the patch's base identity.
Result<> checkBase(const Identity& wanted, const Identity& base, const std::string& patchName,
                   const std::string& baseName);

// Rebuilds the target of patch from the package at basePath into outPath
// (basePath itself to replace the base). The base is refused before anything
// is written unless it is the patch's base; a base whose own tag does not
// hold, a rebuilt target whose tag (or MD5, or signature) is not the
// target's, fail with the outputs as they were.
Result<Applied> applyToPackage(const std::string& basePath, const PatchReader& patch, const std::string& outPath,
                               const SealingKey& key, const ApplySettings& settings);

}  // namespace mappack::delta
