// What either program does to the file it writes (the package, mappack-open's
// archive): the path only ever holds what it held before or the whole new
// content, except while content is written into the output itself, where the
// file cannot be replaced by a rename.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/failure.h"
#include "platform/fs.h"

namespace mappack {

// Refuses to follow the link at name (link: its lstat) where following is how
// one user clobbers another's files: a link planted in a shared sticky
// directory by someone who owns neither it nor the directory (what
// protected_symlinks refuses).
Result<> refusePlantedLink(const std::string& name, const fs::FileInfo& link);

// A hidden name beside target (in target's directory, or in the directory a
// target ending in a separator names) that no other run picks:
// .mappack-XXXXXXXXXXXX.tmp. Its length is fixed, so that a target of the
// longest allowed name still gets a temporary beside it.
Result<std::string> temporaryNameBeside(const std::string& target);
// Removes the temporaries of killed runs beside target (named as
// temporaryNameBeside names them, and no longer held by their run): a kill
// between naming one and renaming it over its target leaves it. Returns how
// many went.
Result<std::size_t> removeAbandonedTemporariesBeside(const std::string& target);

// Another program holding the output open (a scanner, an indexer, a viewer)
// keeps it from being replaced for a moment: worth waiting for briefly.
// attempt is called again, after a pause of 20 ms that doubles up to 250 ms,
// for as long as it returns true (the output was in use) and 2 s have not
// passed since the first call. The clock and the pause are replaceable for tests.
struct Waiting {
    std::function<std::chrono::milliseconds()> now;
    std::function<void(std::chrono::milliseconds)> pause;
};
Waiting realWaiting();
void retryWhileInUse(const std::function<bool()>& attempt, const Waiting& waiting = realWaiting());

// New content for the file at a path. It goes to a temporary first; once it
// is complete, makeDurable() makes it durable where it is to stay and swap()
// puts it in the output's place, so that a success can be announced between
// the two. The output's permission bits, owner and group stay. Where a rename
// cannot replace the output, or its owner cannot be kept, makeDurable() writes
// the content into the output itself, under a lock other runs wait for, with
// room for all of it set aside first; swap() then only lets go of the lock.
// Until makeDurable() the output is untouched; dropped unfinished, nothing is
// left behind.
class Output {
public:
    // Checks what is at name (a link in a shared sticky directory is not
    // followed; anything but a regular file that can be written is refused)
    // and makes the temporary.
    static Result<Output> open(const std::string& name);

    fs::File& file() { return temp_.file(); }
    // The output as it was when opened, if there was one.
    const std::optional<fs::FileInfo>& existing() const { return existing_; }
    // The temporary's name while it has one, else empty.
    const std::string& temporaryName() const { return temp_.name(); }
    Result<> makeDurable();
    Result<> swap();

private:
    Output() = default;
    Result<> writeInPlace();

    std::string target_;
    std::optional<fs::FileInfo> existing_;
    fs::Temporary temp_;
    std::optional<fs::File> written_;  // the output, written in place and locked
    bool inPlace_ = false;
};

}  // namespace mappack
