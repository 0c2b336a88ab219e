// Pass 2: the package's tree written into a staging folder, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/failure.h"
#include "extract/descent.h"
#include "extract/file_maker.h"
#include "extract/syncer.h"
#include "platform/fs.h"
#include "zip/reader.h"

namespace mappack::extract {

inline constexpr std::size_t NoNode = std::numeric_limits<std::size_t>::max();

// Writes the tree into the staging directory, a mirror of what is to be. The
// staged directories are kept as a tree of names (not a path each), so that
// memory and time stay linear however deep the package goes.
class Stager final : public zip::EntrySink {
public:
    struct Meta {
        std::uint32_t perm;
        std::optional<std::int64_t> mtime;
    };

    // shownRoot: the staging's own path, which its messages name. rootMeta:
    // the staging folder's own mode and time; rootEntryCounts: whether the
    // package's root entry sets them.
    Stager(const fs::Directory& root, std::string shownRoot, std::optional<Meta> rootMeta, bool rootEntryCounts);

    Result<> begin(const zip::Entry& e) override;
    // An entry at path below this staging's root.
    Result<> beginAt(const std::vector<std::string>& path, const zip::Entry& e);
    Result<> data(ByteView bytes) override;
    Result<> end(const zip::Entry& e) override;
    // A file entry at path whose file the caller makes itself, in the folder
    // given to it under the name given, as beginAt would have made it with
    // meta; the folder may be used on another thread until finish(). True
    // from place: the file is to get meta only in finish(), just before the
    // tree takes its place (a second name of a file that another tree still
    // shows).
    using Placer = std::function<Result<bool>(const DirRef& dir, const std::string& name, const std::string& where,
                                              const Meta& meta)>;
    Result<> placeAt(const std::vector<std::string>& path, const zip::Entry& e, const Placer& place);

    // Gives the staged directories their modes and times, each after
    // everything below it, and the files placed to get theirs late: one walk
    // down the tree of names.
    Result<> finish();

    // The staged directory name below node parent, or NoNode.
    std::size_t child(std::size_t parent, std::string_view name) const;
    const std::optional<Meta>& meta(std::size_t node) const { return nodes_[node].meta; }

private:
    struct Node {
        std::string name;
        std::size_t firstChild = NoNode;
        std::size_t nextSibling = NoNode;
        std::optional<Meta> meta;
        // Files placed in it that get their modes and times in finish().
        std::vector<std::pair<std::string, Meta>> later;
    };

    // An entry's mode less the process's mask: a package made where every
    // file is writable by all (Windows) does not extract that way.
    std::uint32_t permissions(const zip::Entry& e) const;
    static std::string key(std::size_t parent, std::string_view name);
    std::size_t nodeFor(std::size_t parent, const std::string& name);
    // The parent folders of a path below the root, made where they are missing.
    Result<> reachParent(const std::vector<std::string>& path);

    const fs::Directory& root_;
    const std::uint32_t mask_;
    std::string shownRoot_;
    bool rootEntryCounts_;
    std::vector<Node> nodes_;  // nodes_[0] is the staging directory itself
    std::unordered_map<std::string, std::size_t> index_;
    // Directories along the last entry's path, tagged with their nodes.
    Descent descent_;
    std::optional<fs::File> file_;
    bool fileExact_ = false;  // file_ has its entry's permission bits
    std::optional<SmallFile> small_;
    // Declared last: stopped first, before the directories its files go to.
    std::unique_ptr<SyncBehind> syncBehind_;
    std::unique_ptr<FileMaker> maker_;
};

// Pass 2 where folders of the directory are other mounted file systems: each
// entry goes to the staging on the file system it is to end up on.
class Router final : public zip::EntrySink {
public:
    struct Area {
        std::vector<std::string> prefix;
        Stager* stager;
    };
    // areas[0]: the directory's own, with no prefix.
    explicit Router(std::vector<Area> areas) : areas_(std::move(areas)) {}

    Result<> begin(const zip::Entry& e) override;
    Result<> data(ByteView bytes) override { return current_->data(bytes); }
    Result<> end(const zip::Entry& e) override { return current_->end(e); }

private:
    std::vector<Area> areas_;
    Stager* current_ = nullptr;
};

}  // namespace mappack::extract
