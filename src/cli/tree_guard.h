// What both programs' -u check before they replace a tree.
#pragma once

#include <string>

#include "base/failure.h"

namespace mappack {

// -u removes the old tree once the new one is in: a file of the run's inside
// it (the package, the patch) would go with it. what names it in the
// message ("the package").
Result<> notInsideTheTree(const std::string& dir, const std::string& file, const std::string& what);

}  // namespace mappack
