// Extraction of a checked archive's entries into a directory, never outside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/paths.h"
#include "open/entry_rules.h"
#include "open/zip_reader.h"
#include "platform/fs.h"

namespace mappack {

// Refuses the first entry whose name cannot be extracted safely; writes nothing.
class NameCheck final : public zip::EntrySink {
public:
    Result<> begin(const zip::Entry& e) override;
    Result<> data(ByteView) override { return {}; }
    Result<> end(const zip::Entry&) override { return {}; }
};

// Writes the entries under a directory. Every directory on the way is opened
// relative to its parent without following links, files are created without
// following links, and anything in the way that is not a plain file or
// directory is refused. Modes and times are restored as far as the host allows.
class TreeExtractor final : public zip::EntrySink {
public:
    // Creates dir if it is missing.
    static Result<std::unique_ptr<TreeExtractor>> start(const std::string& dir);
    ~TreeExtractor() override;

    Result<> begin(const zip::Entry& e) override;
    Result<> data(ByteView bytes) override;
    Result<> end(const zip::Entry& e) override;
    // Gives directories their times and modes, deepest first, once nothing
    // more is written into them.
    Result<> finish();
    // Removes everything this extractor created, files it replaced excepted.
    void undo();

private:
    struct Pending {
        std::vector<std::string> path;
        std::uint32_t perm;
        std::int64_t mtime;
    };
    TreeExtractor() = default;
    Result<const fs::Directory*> parentOf(const std::vector<std::string>& path, std::size_t depth);
    std::string shown(const std::vector<std::string>& path, std::size_t depth) const;
    std::optional<fs::Directory> reopen(const std::vector<std::string>& path, std::size_t depth) const;

    std::string dir_;
    bool createdRoot_ = false;
    fs::Directory root_;
    // The open directories along the last entry's path, below the root.
    std::vector<std::string> openNames_;
    std::vector<fs::Directory> open_;
    std::optional<fs::File> file_;
    // Set while file_ is a temporary that is to replace an existing file.
    std::vector<std::string> filePath_;
    std::string replaces_;
    std::size_t fileCreated_ = 0;  // file_'s place in created_
    std::vector<Pending> directories_;
    struct Created {
        std::vector<std::string> path;
        bool isDir;
    };
    // What was created, in order, so that undo() can take it away again.
    std::vector<Created> created_;
};

}  // namespace mappack
