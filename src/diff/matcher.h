// The operations that rebuild the target archive from the base archive:
// each target entry against the base entry of its name, or of its size and
// CRC-32 where it moved, its records against that entry's records, and what
// changed against every anchor of the base. Both archives are read in
// pieces; nothing holds an entry whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "delta/format.h"
#include "diff/anchors.h"
#include "reader/entry_index.h"

namespace mappack::diff {

// Fills out with the archive's bytes at offset.
using ArchiveRead = std::function<Result<>(std::uint64_t offset, std::span<std::uint8_t> out)>;

// One archive as the matcher sees it: its entries in central directory
// order, where each one's data starts, and its bytes.
struct ArchiveSide {
    const EntryIndex* entries = nullptr;
    std::span<const std::uint64_t> dataStarts;  // lent by whoever holds the entries
    std::uint64_t centralOffset = 0;
    std::uint64_t length = 0;
    ArchiveRead read;
};

// Operations as they are made, joined where one continues the last, and
// counted. cut() keeps the next operation apart from the last: at the start
// and the end of an entry's data.
class OpWriter {
public:
    using OpOut = std::function<Result<>(const delta::Op&)>;
    using DataOut = std::function<Result<>(ByteView)>;
    OpWriter(OpOut ops, DataOut data) : ops_(std::move(ops)), data_(std::move(data)) {}
    Result<> copy(std::uint64_t from, std::uint64_t length);
    Result<> insert(ByteView bytes);
    Result<> cut();
    // Whether a copy from here would join the last operation.
    bool continues(std::uint64_t from) const {
        return pending_ && pending_->kind == delta::OpKind::Copy && pending_->from + pending_->length == from;
    }

    std::uint64_t opCount() const { return opCount_; }
    std::uint64_t dataLength() const { return dataLength_; }
    std::uint64_t targetLength() const { return targetLength_; }

private:
    Result<> emit();
    OpOut ops_;
    DataOut data_;
    std::optional<delta::Op> pending_;
    std::uint64_t opCount_ = 0;
    std::uint64_t dataLength_ = 0;
    std::uint64_t targetLength_ = 0;
};

struct MatchStats {
    std::uint64_t wholeEntries = 0;    // target entries that are one copy of a base entry's data
    std::uint64_t changedEntries = 0;  // target entries with data, matched block by block
    std::uint64_t candidateReads = 0;  // anchors looked up whose base bytes were compared
};

// Writes the operations for the whole target archive, and hands the target's
// central directory and end records to central as they pass (for the tree
// map). table holds the base's anchors.
Result<MatchStats> matchArchives(const ArchiveSide& base, const AnchorTable& table, const ArchiveSide& target,
                                 OpWriter& out, const std::function<Result<>(ByteView)>& central);

// The tree map's first two parts (docs/patch-format.md): the base's regular
// files and where the target's entries' data lie. The third part, the
// target's central directory, follows: its length, then its bytes.
Result<Bytes> treeMapHead(const ArchiveSide& base, const ArchiveSide& target);

}  // namespace mappack::diff
