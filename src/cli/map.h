// The packaging run: options, PackageMap and the outcome as an exit status.
#pragma once

#include <string>
#include <vector>

#include "base/failure.h"
#include "seal/seal.h"

namespace mappack {

// Archives mapDir, seals the archive and leaves the package in its place;
// prints the package's MD5 on standard error.
Result<> PackageMap(const std::string& mapDir, const SealingKey& key);

// "panic: " block for a failure, with its trace.
std::string failureBlock(const Failure& f);

// The whole program; args[0] is the program token as typed. Returns the exit status.
int runMappack(const std::vector<std::string>& args);

}  // namespace mappack
