// What the packager never writes, refused wherever a package is read: by
// every mode of mappack-open and by the library, so that what a check passes
// is what extraction takes and what other zip readers see. The rules that
// depend on where a package is extracted take that host's path style.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "base/paths.h"
#include "zip/reader.h"

namespace mappack {

// The path elements below the extraction directory that an entry's name
// stands for, or a refusal saying why it cannot be extracted safely. "\"
// separates like "/". The root entry "./" stands for the directory itself: no elements.
Result<std::vector<std::string>> extractionPath(std::string_view name, bool isDir, const PathStyle& style);

// A package of a root that is a regular file holds one file entry, ".": the
// file itself. It is read, listed and written out like any package, but has
// no path below a directory to be extracted to.
bool isFileRootName(std::string_view name);

namespace zip {

// One entry on its own: a name extraction refuses, attributes that say link,
// special file or (for a file) directory, and an extra field that gives
// other readers another name. extra is the central record's extra field.
Result<> checkEntry(const Entry& e, ByteView extra, const PathStyle& style);
// The extra field rule alone, for local headers.
Result<> checkExtraField(const Entry& e, ByteView extra);

// All entries together, each already through checkEntry: two that land in
// one place where they are extracted (the same name twice, "a/b" and "a\b",
// a file "a" and a directory "a/", and on Windows names equal but for case
// or for bytes that are not UTF-8), a file another entry lies inside, and a
// file root "." that is not the only entry.
// Memory: a few words per entry, whatever the names.
Result<> checkPlaces(std::size_t count, const std::function<std::string_view(std::size_t)>& nameOf,
                     const PathStyle& style);

// Where an entry lands, in a form that compares equal exactly when two
// entries land in one place: the path elements joined by "/", and on Windows
// the UTF-16 units the name becomes, folded to upper case.
std::string placeKey(std::string_view name, const PathStyle& style);

}  // namespace zip
}  // namespace mappack
