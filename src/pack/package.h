// The data path from the tree to the package file, in one pass, and what is on
// disk after each way a run can end:
//   - success: the whole package replaces the output;
//   - the walk fails before any entry (a root that is missing or cannot be
//     listed): the empty archive replaces the output;
//   - the walk fails after one: the output keeps what it held, and nothing
//     of the tree is left anywhere;
//   - anything else fails (writing, sealing, syncing): the output keeps what it held.
// A signed package's signature, <output>.minisig, is made as the package is
// written and follows it: both complete and synced, then the package in
// place, then the signature. Until the package is in place both keep what
// they held; after, a signature beside it that is not its own is refused by
// any verifier, as it covers the bytes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/block_pipeline.h"
#include "core/progress.h"
#include "pack/signing.h"
#include "seal/seal.h"
#include "seal/sealed_stream.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace mappack {

// Called with the digest once the package is complete and durable, before it
// replaces the output.
using DigestReport = std::function<void(const crypto::Md5Digest&)>;

// Archives mapDir and leaves the package at outName (see the top of this file
// for what a failure leaves); with signing, its signature beside it.
Result<> writePackage(const std::string& mapDir, const std::string& outName, const SealingKey& key,
                      const DigestReport& report, ArchiveProgress* progress = nullptr,
                      const PackageSigning* signing = nullptr);

// Where a package's signature goes: beside it, its name and ".minisig".
std::string signatureNameFor(const std::string& packageName);

}  // namespace mappack
