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

// Archives the tree at dirPath into out. Objects whose identity is in exclude
// (the archive's own file, a temporary beside it) are left out of the walk.
Result<> archiveTree(const std::string& dirPath, ByteSink& out, const std::vector<fs::FileId>& exclude);

// Creates or truncates outName and archives dirPath into it. The file is
// finished and closed on every way out, so it always holds a complete archive
// of the entries written so far.
Result<> compressDir(const std::string& dirPath, const std::string& outName);

}  // namespace mappack
