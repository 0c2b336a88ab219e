// mappack-patch: makes patches between packages, and applies them to a
// package or to the tree extracted from one.
#pragma once

#include <string>
#include <vector>

namespace mappack {

// The whole program; args[0] is the program token. Returns the exit status:
// 0 the run held, 1 a package or patch is refused, 2 usage, key and I/O problems.
int runPatch(const std::vector<std::string>& args);

}  // namespace mappack
