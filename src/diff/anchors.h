// Where the base's content can be found again: anchors are the places where
// a rolling hash of the last Window bytes falls below a threshold, so they
// depend on the content only and the same bytes anchor at the same places in
// both archives, wherever they moved. The base's anchors go into a table of
// fixed memory; the target is hashed byte by byte and looked up only at its
// own anchors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace mappack::diff {

// Bytes a window of the rolling hash covers: the hash of a position depends
// on these and on nothing before them.
inline constexpr std::size_t Window = 64;

// The gear table: one fixed pseudo-random word a byte value, the same in
// every build so that the same inputs give the same patch.
const std::array<std::uint64_t, 256>& gearTable();

// h after one more byte: the byte Window places back has shifted out.
inline std::uint64_t roll(std::uint64_t h, std::uint8_t byte) { return (h << 1) + gearTable()[byte]; }

// The spacing of anchors and the table's size, from the base archive's
// length and the memory the table may take.
struct AnchorPlan {
    unsigned spacingBits = 8;  // anchors lie 2^spacingBits bytes apart on average
    std::size_t slots = 0;     // a power of two

    static AnchorPlan forBase(std::uint64_t baseLength, std::size_t memory);
    std::uint64_t threshold() const { return std::uint64_t{1} << (64 - spacingBits); }
    std::uint64_t spacing() const { return std::uint64_t{1} << spacingBits; }
};

// The fingerprint of the window that ends at an anchor: the rolling hash and
// the window's CRC-32, which also covers the bytes the hash weighs least.
std::uint64_t anchorKey(std::uint64_t h, ByteView window);

// Base positions (where a window ends, in the archive) by anchor key. Full
// slots keep the first position seen for a key: content met again adds
// nothing new to find. 8 bytes a slot, half of them at most used.
class AnchorTable {
public:
    static constexpr std::uint64_t MaxPosition = (std::uint64_t{1} << 40) - 1;

    explicit AnchorTable(const AnchorPlan& plan);
    const AnchorPlan& plan() const { return plan_; }
    std::size_t memory() const { return slots_.size() * sizeof(std::uint64_t); }
    std::size_t size() const { return count_; }

    void add(std::uint64_t key, std::uint64_t position);
    // Positions that may hold the window of this key, at most out.size();
    // how many. Each must be confirmed by comparing the bytes.
    std::size_t find(std::uint64_t key, std::span<std::uint64_t> out) const;

private:
    static constexpr unsigned TagBits = 24;
    static constexpr std::size_t MaxProbes = 16;
    std::size_t slotOf(std::uint64_t key) const;
    static std::uint64_t tagOf(std::uint64_t key);

    AnchorPlan plan_;
    unsigned slotBits_ = 0;
    std::size_t count_ = 0;
    std::vector<std::uint64_t> slots_;  // position << TagBits | tag; 0 is empty
};

// Feeds a table from the base archive's bytes in order, in pieces of any size.
class AnchorIndexer {
public:
    explicit AnchorIndexer(AnchorTable& table) : table_(table) {}
    void feed(ByteView bytes);
    std::uint64_t position() const { return pos_; }

private:
    AnchorTable& table_;
    std::uint64_t h_ = 0;
    std::uint64_t pos_ = 0;
    std::uint64_t lastAdded_ = 0;
    // The last Window bytes, for a window that began in an earlier piece.
    std::array<std::uint8_t, Window> tail_{};
};

}  // namespace mappack::diff
