// Writes a directory tree as a zip archive of stored entries.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/progress.h"
#include "zip/writer.h"
#include "platform/fs.h"

namespace mappack {

class ReadAhead;

// Header fields of an entry built from what the host reports about the object.
zip::EntryHeader entryHeaderFor(const fs::FileInfo& info, std::string name);

// A name in a directory (known by its identity), for objects that cannot be
// looked up to learn theirs: a temporary pending deletion on Windows.
struct ExcludedName {
    fs::FileId directory;
    std::string name;
};

// Archives the tree at dirPath into out, as a finished archive on every way
// out: after a failure it holds the entries written so far. Objects with the
// identity of one in exclude (the output, a temporary beside it), and the names in
// excludeNames, are left out. Files are read ahead on readAhead's thread
// where one is given; central records past spill's threshold go to its file.
// A failure of the spill leaves the archive unfinished.
Result<> compressDir(const std::string& dirPath, ByteSink& out, const std::vector<fs::FileInfo>& exclude,
                     const std::vector<ExcludedName>& excludeNames = {}, ArchiveProgress* progress = nullptr,
                     ReadAhead* readAhead = nullptr, zip::CentralSpill* spill = nullptr);


}  // namespace mappack
