// mappack-open: verifies, lists and extracts sealed packages.
#pragma once

#include <string>
#include <vector>

namespace mappack {

// The whole program; args[0] is the program token. Returns the exit status:
// 0 the package holds, 1 it is refused, 2 usage, key and I/O problems.
int runOpen(const std::vector<std::string>& args);

}  // namespace mappack
