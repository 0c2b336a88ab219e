// Extraction of a checked archive's tree into a directory, never outside it:
// the tree is staged on the same file system and takes its place only once
// the whole package has held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/paths.h"
#include "zip/entry_rules.h"
#include "zip/reader.h"
#include "extract/journal.h"
#include "extract/staging.h"
#include "platform/fs.h"

namespace mappack {

// What a run stages, by name, and so what a killed run leaves: inside a
// directory merged into, ".mappack-open-" and 12 hexadecimal digits; beside
// a directory made or replaced, "." and its name before that, and "-old"
// after it for an old tree moved aside.
inline constexpr std::string_view StagingMark = ".mappack-open-";
bool isStagingName(std::string_view name);
// For a name beside dirName; old tells whether it is an old tree moved aside.
bool isStagingNameBeside(std::string_view name, std::string_view dirName, bool& old);
// The lock a live run holds on its staging folder, by the name every run asks for it with.
inline constexpr std::string_view StagingLock = "mappack-open";

enum class ExtractMode {
    Merge,    // -x: the package's files join what the directory holds
    Replace,  // -u: the package's tree takes the directory's place
};

namespace extract {
class Checker;
class Stager;
class Router;
}  // namespace extract

// One run of -x or -u: look, check (pass 1), stage (pass 2), then commit or discard.
class Extraction {
public:
    // Removes what killed runs left at dir (putting back a tree that an
    // interrupted update moved aside) and looks at what dir is. A failure to
    // look is told by stage(), after the package's own verdict.
    static std::unique_ptr<Extraction> prepare(const std::string& dir, ExtractMode mode);
    ~Extraction();
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    // Pass 1's sink: every name, and what dir holds in each entry's way; writes nothing.
    zip::EntrySink& checker();
    // After pass 1 held: makes the staging and returns pass 2's sink, which
    // writes the tree there and nowhere else.
    Result<zip::EntrySink*> stage();
    // After stage() in Replace mode, the sink it returned, for the files a
    // caller makes there another way (Stager::placeAt).
    extract::Stager* stager() { return stager_.get(); }
    // After pass 2 held, tag included: the staged tree takes its place and
    // the staging (or the replaced tree) goes.
    Result<> commit();
    // After pass 2 failed: the staging goes.
    void discard();
    // A last step of commit(), once the staged tree is complete and on stable
    // storage, just before it takes its place: its failure is the run's, with
    // the directory as it was.
    void beforeMovingIn(std::function<Result<>()> step) { beforeMovingIn_ = std::move(step); }
    // In Replace mode, before commit(): files of the tree being replaced
    // that the staged one shares as second names, with the modes and times
    // they have. A journal of them goes on stable storage before commit()
    // gives them the new tree's, so that a failure, or the next run after a
    // kill, puts them back while the old tree is still the directory.
    void sharesWithOld(std::vector<extract::SharedFile> files) { shared_ = std::move(files); }
    // A test's stand-in for a kill: a failure of the step before the tree
    // takes its place leaves everything as a kill there would.
    void leaveAsKilled() { leaveAsKilled_ = true; }
    // Lines to tell beside the outcome: a tree that took its place another
    // way than usual, leftovers that could not be removed.
    const std::vector<std::string>& notices() const { return notices_; }

private:
    Extraction(std::string dir, ExtractMode mode);
    void look();
    Result<zip::EntrySink*> startStaging();
    Result<> makeStaging();
    Result<> removeStaging();
    Result<> journal();
    void restoreShared();

    std::string dir_;
    ExtractMode mode_;
    std::optional<Failure> trouble_;
    // Merging into an existing directory: the staging lies inside it.
    std::optional<fs::Directory> into_;
    std::uint64_t intoMount_ = 0;
    // Making or replacing the directory: the staging lies beside it.
    std::string parentPath_;
    std::string name_;
    std::optional<fs::Directory> parent_;
    std::optional<fs::FileInfo> old_;
    // The old tree, locked from the look until it has left DIR's name: runs
    // replacing the same tree would otherwise exchange each other's.
    std::optional<fs::Directory> oldHeld_;
    extract::Staging staging_;
    std::unique_ptr<extract::Checker> checker_;
    std::unique_ptr<extract::Stager> stager_;
    // Folders of the directory where other file systems are mounted: each has a staging of its own.
    struct Mount;
    std::vector<std::unique_ptr<Mount>> mounts_;
    std::unique_ptr<extract::Router> router_;
    std::vector<std::string> notices_;
    std::function<Result<>()> beforeMovingIn_;
    std::vector<extract::SharedFile> shared_;
    bool journaled_ = false;
    bool leaveAsKilled_ = false;
};

}  // namespace mappack
