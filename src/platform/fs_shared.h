// Helpers the file-system backends share; not for use outside this folder.
#pragma once

#include <string>

#include "base/failure.h"

namespace mappack::fs {

// A hidden name beside target that no other run picks. Its length is fixed, so
// that a target of the longest allowed name still gets a temporary beside it.
Result<std::string> temporaryNameBeside(const std::string& target);

}  // namespace mappack::fs
