// Writes a directory tree as a zip archive of stored entries.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"
#include "failure.h"
#include "platform/fs.h"
#include "zip_writer.h"

namespace mappack {

// Header fields of an entry built from what the host reports about the object.
zip::EntryHeader entryHeaderFor(const fs::FileInfo& info, std::string name);
std::uint32_t unixModeOf(const fs::FileInfo& info);

// Archives the tree at dirPath into out, as a finished archive on every way
// out: after a failure it holds the entries written so far. Objects whose
// identity is in exclude (the output, a temporary beside it) are left out.
Result<> compressDir(const std::string& dirPath, ByteSink& out, const std::vector<fs::FileId>& exclude);

const char* kindWord(fs::Kind k);

}  // namespace mappack
