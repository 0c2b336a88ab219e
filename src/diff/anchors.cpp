/*
 * Chooses positions by content and remembers them in a table of bounded size.
 * AnchorPlan::forBase() sets the spacing and slot count; AnchorIndexer::feed() rolls the hash over
 * the base in order and, where it falls below the threshold, passes the window's key and end to
 * AnchorTable::add(). find() walks the same probe path for a key and returns candidates. Lookups
 * work only if their keys come from the same gear table, window and anchorKey() as the indexed
 * ones.
 */
#include "diff/anchors.h"

#include <algorithm>
#include <bit>

#include "platform/crc32.h"

namespace mappack::diff {

namespace {

constexpr std::array<std::uint64_t, 256> makeGear() {
    // splitmix64 from a fixed seed: any well-mixed words do, as long as
    // they never change.
    std::array<std::uint64_t, 256> t{};
    std::uint64_t s = 0x6D617070'61636B31ULL;
    for (auto& v : t) {
        // Unsigned sums and products wrap modulo 2^64, which this mixing counts on.
        s += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        v = z ^ (z >> 31);
    }
    return t;
}

constexpr std::array<std::uint64_t, 256> Gear = makeGear();

// At most this share of the slots is used, so probes stay short.
constexpr std::size_t FillNumerator = 1, FillDenominator = 2;
constexpr unsigned MinSpacingBits = 8;
// 1024 slots, or 8 KiB, are taken even when the caller allows less memory.
constexpr std::size_t MinSlots = 1 << 10;

}  // namespace

const std::array<std::uint64_t, 256>& gearTable() { return Gear; }

AnchorPlan AnchorPlan::forBase(std::uint64_t baseLength, std::size_t memory) {
    AnchorPlan plan;
    // With 64 MiB this is 2^23 slots and at most 2^22 anchors. A base of 4 GiB then needs 10
    // spacing bits, as 2^32 >> 10 is the first count that fits: one anchor in 1024 bytes.
    const std::size_t maxSlots = std::max(MinSlots, std::bit_floor(memory / sizeof(std::uint64_t)));
    const std::uint64_t maxAnchors = maxSlots * FillNumerator / FillDenominator;
    // The smallest spacing whose expected anchors fit; a larger base spreads
    // them wider instead of taking more memory.
    unsigned bits = MinSpacingBits;
    while (bits < 40 && (baseLength >> bits) > maxAnchors) ++bits;
    plan.spacingBits = bits;
    const std::uint64_t expected = baseLength >> bits;
    // Both clamp bounds are powers of two, so the result is one too, as the table's mask and shift
    // require. An empty base gets MinSlots.
    plan.slots = std::clamp<std::size_t>(std::bit_ceil(static_cast<std::size_t>(expected) * FillDenominator / FillNumerator + 1),
                                         MinSlots, maxSlots);
    return plan;
}

std::uint64_t anchorKey(std::uint64_t h, ByteView window) {
    // A byte j places back enters h shifted left by j, so the oldest of the 64 leaves a single bit
    // there; the CRC makes it count fully.
    const std::uint32_t crc = checksum::crc32(0, window);
    return (static_cast<std::uint64_t>(crc) << 32) ^ (h & 0xFFFFFFFFULL) ^ (h >> 32);
}

AnchorTable::AnchorTable(const AnchorPlan& plan)
    : plan_(plan), slotBits_(static_cast<unsigned>(std::countr_zero(plan.slots))), slots_(plan.slots, 0) {}

std::size_t AnchorTable::slotOf(std::uint64_t key) const {
    // Takes the product's top bits: 1024 slots give slotBits_ 10, a shift of 54 and an index from
    // 0 to 1023.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - slotBits_));
}

std::uint64_t AnchorTable::tagOf(std::uint64_t key) {
    // Mixed differently from slotOf(), so keys sharing a slot can still be told apart by tag.
    std::uint64_t z = (key ^ (key >> 31)) * 0xD6E8FEB86659FD93ULL;
    z ^= z >> 32;
    // Never 0, so that a used slot is never read as empty.
    return (z & ((std::uint64_t{1} << TagBits) - 1)) | 1;
}

void AnchorTable::add(std::uint64_t key, std::uint64_t position) {
    // A slot leaves 40 bits for the position above the 24-bit tag; a larger one would lose its top
    // bits.
    if (position == 0 || position > MaxPosition) return;
    // Anchors past the half-full mark, or with no free slot within MaxProbes, are dropped
    // silently: matches may be missed, but none become wrong.
    if (count_ >= slots_.size() * FillNumerator / FillDenominator) return;
    const std::uint64_t tag = tagOf(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = slotOf(key);
    for (std::size_t probe = 0; probe < MaxProbes; ++probe, at = (at + 1) & mask) {
        std::uint64_t& slot = slots_[at];
        if (slot == 0) {
            slot = position << TagBits | tag;
            ++count_;
            return;
        }
        if ((slot & ((std::uint64_t{1} << TagBits) - 1)) == tag) return;  // seen already
    }
}

std::size_t AnchorTable::find(std::uint64_t key, std::span<std::uint64_t> out) const {
    const std::uint64_t tag = tagOf(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = slotOf(key), n = 0;
    for (std::size_t probe = 0; probe < MaxProbes && n < out.size(); ++probe, at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        // Nothing is ever removed, so an empty slot proves that add() put this key no further on.
        if (slot == 0) break;
        if ((slot & ((std::uint64_t{1} << TagBits) - 1)) == tag) out[n++] = slot >> TagBits;
    }
    return n;
}

void AnchorIndexer::feed(ByteView bytes) {
    const std::uint64_t threshold = table_.plan().threshold();
    // Anchors closer than this to the last one added are left out: content
    // of little variety would otherwise anchor at every byte.
    const std::uint64_t gap = table_.plan().spacing() / 4;
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::uint64_t h = h_;
    for (std::size_t i = 0; i < n; ++i) {
        h = (h << 1) + Gear[p[i]];
        if (h < threshold) [[unlikely]] {
            const std::uint64_t end = pos_ + i + 1;
            // The first window is full at end 64. With a spacing of 256 the gap is 64 bytes;
            // skipped anchors do not move lastAdded_.
            if (end < Window || end - lastAdded_ < gap) continue;
            std::array<std::uint8_t, Window> joined;
            ByteView window;
            if (i + 1 >= Window) {
                window = bytes.subspan(i + 1 - Window, Window);
            } else {
                // With i at 9, the window is the last 54 bytes of tail_ and then 10 from this
                // piece.
                const std::size_t fromTail = Window - (i + 1);
                std::copy_n(tail_.end() - static_cast<std::ptrdiff_t>(fromTail), fromTail, joined.begin());
                std::copy_n(p, i + 1, joined.begin() + fromTail);
                window = joined;
            }
            table_.add(anchorKey(h, window), end);
            lastAdded_ = end;
        }
    }
    h_ = h;
    pos_ += n;
    if (n >= Window) {
        std::copy_n(p + n - Window, Window, tail_.begin());
    } else {
        // A piece of 10 bytes drops the oldest 10, moves the other 54 to the front and appends the
        // new ones, keeping tail_ in order.
        std::copy(tail_.begin() + static_cast<std::ptrdiff_t>(n), tail_.end(), tail_.begin());
        std::copy_n(p, n, tail_.end() - static_cast<std::ptrdiff_t>(n));
    }
}

}  // namespace mappack::diff
