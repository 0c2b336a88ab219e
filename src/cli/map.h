// The packaging run: options, PackageMap and the outcome as an exit status.
#pragma once

#include <string>
#include <vector>

#include "base/failure.h"
#include "cli/exit_status.h"
#include "cli/flags.h"
#include "pack/signing.h"
#include "seal/seal.h"

namespace mappack {

// Archives mapDir, seals the archive and leaves the package in its place,
// signed beside it with signing; prints the package's MD5 on standard error.
Result<> PackageMap(const std::string& mapDir, const SealingKey& key, const PackageSigning* signing = nullptr);

// "panic: " block for a failure, with its trace: where it was made (function,
// file from src/ and line), what each layer it reached was doing, the worker
// thread it happened on, and main.
std::string failureBlock(const Failure& f);

// How a run that parsing stopped ends: the help, or a usage failure.
Result<MapEnd> flagsEnd(const FlagSet::Stop& stop);

// The whole program; args[0] is the program token as typed. Returns the exit status.
int runMappack(const std::vector<std::string>& args);

}  // namespace mappack
