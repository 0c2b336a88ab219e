// The staging folder a run writes its tree in, how it is told from a folder
// that only has such a name, and what killed runs left of theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "platform/fs.h"

namespace mappack::extract {

inline constexpr std::size_t StagingDigits = 12;
inline constexpr std::string_view OldMark = "-old";
// After a staging name: the mark beside the staging folder that tells it
// (and its old tree moved aside) from a folder that only has such a name.
inline constexpr std::string_view MarkTail = ".run";

// The mark of a staging name, whether or not it is an old tree's.
std::string markOf(std::string_view stagingName);

// Opens a staging folder a killed run left and takes its lock: nullopt when it
// is no folder, or a live run holds it.
Result<std::optional<std::pair<fs::Directory, fs::FileInfo>>> takeLeftover(const fs::Directory& in,
                                                                           std::string_view name,
                                                                           const std::string& where);

// Removes a run's mark once its folder is gone: by name, as a file system
// that keeps no such bit (FAT) still holds it.
Result<> removeMarkIn(const fs::Directory& in, std::string_view name, const std::string& shownIn);

// Removes what killed runs left in in: marked staging folders no live run
// holds, and lone marks. dirName: the folder the stagings lie beside, or
// null for those inside a directory merged into; an old tree an interrupted
// update moved aside goes back to dirName (shown as dirShown) when that is
// free. What cannot be removed is told in notices.
void removeLeftovers(const fs::Directory& in, const std::string& shownIn, const std::string* dirName,
                     const std::string& dirShown, std::vector<std::string>& notices);

// A staging folder and its owner: made locked and marked, and removed with
// its mark by remove() or, on any other way out, when destroyed. in must
// outlive it.
class Staging {
public:
    // A new one in in: inside a directory merged into, or beside the folder
    // dirName. The mark comes first, so that no folder of a run is ever
    // without one, and goes last.
    static Result<Staging> make(const fs::Directory& in, std::string shownIn, const std::string* dirName);

    Staging() = default;
    Staging(Staging&& other) noexcept;
    Staging& operator=(Staging&& other) noexcept;
    ~Staging();

    // Removes the folder it holds, then its mark (which stays should the
    // folder stay); nothing once it holds none.
    Result<> remove();

    bool holds() const { return dir_.has_value(); }
    const fs::Directory& dir() const { return *dir_; }
    const std::string& name() const { return name_; }
    const std::string& shownIn() const { return shownIn_; }
    std::string shown() const;
    // The mode the new folder would have had, made where the staging was.
    std::uint32_t perm() const { return perm_; }

    // The folder is no longer the run's to remove through this handle (it
    // took another's place); its name stays for its mark.
    void letGo() { dir_.reset(); }
    // What the run removes in its place: another folder of in, by its name.
    void hold(std::string name, fs::Directory dir) {
        name_ = std::move(name);
        dir_ = std::move(dir);
    }
    // What it holds, or its mark, now goes by name; empty: by none of the run's.
    void rename(std::string name) { name_ = std::move(name); }

private:
    const fs::Directory* in_ = nullptr;
    std::string shownIn_;
    std::string name_;
    std::optional<fs::Directory> dir_;
    std::uint32_t perm_ = 0755;
};

}  // namespace mappack::extract
