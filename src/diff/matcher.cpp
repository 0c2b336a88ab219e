#include "diff/matcher.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <limits>
#include <string_view>
#include <tuple>

#include "base/little_endian.h"
#include "base/threads.h"
#include "core/worker.h"
#include "zip/format.h"

namespace mappack::diff {

namespace {

// How much of the target is read at a time, and how much of the base.
constexpr std::size_t TargetPiece = 1 << 20;
constexpr std::size_t BasePiece = 1 << 20;
// Bytes waiting to be inserted are handed on once they are this many: a
// match found later reaches back no further than what still waits.
constexpr std::size_t MaxPending = 4 << 20;
// A candidate is followed this far before the best of them is chosen; the
// one that gets this far is taken at once.
constexpr std::uint64_t ProbeLength = 256 << 10;
// Candidates tried at an anchor: the one the last copy points to, and the table's.
constexpr std::size_t TableCandidates = 3;
// A copy of a record's bytes shorter than this costs more than the bytes.
constexpr std::size_t MinRecordCopy = 4;
// Nor is a copy at an entry's start worth it below this; anchored copies are
// at least a window long.
constexpr std::uint64_t MinAlignedCopy = 16;

constexpr std::size_t CentralFixed = 46;
constexpr std::size_t NoEntry = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t NoReference = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t NoPosition = std::numeric_limits<std::uint64_t>::max();

// Reads the piece a reader will probably want next on a thread of its own
// while the reader works on the last one: decrypting and checking the
// archive's bytes costs about as much as comparing them.
class Prefetch {
public:
    explicit Prefetch(const ArchiveRead& read) : read_(read) {}
    Prefetch(const Prefetch&) = delete;
    Prefetch& operator=(const Prefetch&) = delete;
    ~Prefetch() { worker_.reset(); }

    // Without a thread every read is made when it is asked for.
    Result<> start(std::string_view name) {
        auto w = Worker::start(name, Worker::Need::Optional, [this](StopToken stop) { return loop(stop); }, [this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
        if (!w) return passUp(w);
        worker_.emplace(std::move(*w));
        return {};
    }

    // Fills out from offset: from the piece read ahead where it is this one.
    Result<> read(std::uint64_t offset, std::span<std::uint8_t> out) {
        {
            std::unique_lock lock(mutex_);
            if (state_ == State::Asked && (offset_ != offset || piece_.size() != out.size())) state_ = State::Idle;
            changed_.wait(lock, [this] { return state_ == State::Idle || state_ == State::Ready; });
            if (state_ == State::Ready) {
                state_ = State::Idle;
                if (offset_ == offset && piece_.size() == out.size()) {
                    if (!result_) return std::move(result_);
                    std::copy(piece_.begin(), piece_.end(), out.begin());
                    return {};
                }
            }
        }
        return read_(offset, out);
    }

    // Reads [offset, offset + length) ahead, in place of any piece before.
    void ahead(std::uint64_t offset, std::size_t length) {
        if (!worker_ || !worker_->running() || length == 0) return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return state_ != State::Reading; });
        offset_ = offset;
        piece_.resize(length);
        state_ = State::Asked;
        changed_.notify_all();
    }

private:
    enum class State { Idle, Asked, Reading, Ready };

    Result<> loop(StopToken stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return state_ == State::Asked || stop.stop_requested(); });
            if (stop.stop_requested()) return {};
            state_ = State::Reading;
            const std::uint64_t offset = offset_;
            const std::span<std::uint8_t> into(piece_);
            lock.unlock();
            Result<> r = orOutOfMemory([&] { return read_(offset, into); });
            lock.lock();
            result_ = std::move(r);
            state_ = State::Ready;
            changed_.notify_all();
        }
    }

    const ArchiveRead& read_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Idle;
    std::uint64_t offset_ = 0;
    Bytes piece_;
    Result<> result_;
    // Declared last: stopped before the rest goes.
    std::optional<Worker> worker_;
};

// The target archive, read once from its start: bytes stay until the
// matcher lets them go, so that a match can reach back over what waits to
// be inserted.
class TargetStream {
public:
    explicit TargetStream(const ArchiveSide& side) : side_(side), ahead_(side.read) {}
    Result<> start() { return ahead_.start("target reader"); }

    // The bytes [from, to), which must lie at or after what was let go and
    // within the archive.
    Result<ByteView> view(std::uint64_t from, std::uint64_t to) {
        if (from < start_ || to > side_.length || from > to) return fail("target read out of order");
        if (to > start_ + buf_.size()) {
            // Drop what was let go, then read on: at least a piece, never past the end.
            const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep_ - start_, buf_.size()));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
            start_ = std::max(start_ + drop, keep_);
            const std::uint64_t end = start_ + buf_.size();
            const std::uint64_t until = std::min<std::uint64_t>(side_.length, std::max<std::uint64_t>(to, end + TargetPiece));
            const std::size_t old = buf_.size();
            buf_.resize(old + static_cast<std::size_t>(until - end));
            if (auto r = ahead_.read(end, std::span(buf_).subspan(old)); !r) return passUp(r);
            ahead_.ahead(until, static_cast<std::size_t>(std::min<std::uint64_t>(TargetPiece, side_.length - until)));
        }
        return ByteView(buf_).subspan(static_cast<std::size_t>(from - start_), static_cast<std::size_t>(to - from));
    }
    // Bytes before at are not asked for again.
    void letGo(std::uint64_t at) { keep_ = std::max(keep_, at); }

private:
    const ArchiveSide& side_;
    Prefetch ahead_;
    Bytes buf_;
    std::uint64_t start_ = 0;  // of buf_
    std::uint64_t keep_ = 0;
};

// The base archive, read where the matcher asks, a piece at a time: most
// asks fall in the piece read last or go on from it, and the piece after
// it is read ahead.
class BaseCache {
public:
    explicit BaseCache(const ArchiveSide& side) : side_(side), ahead_(side.read) {}
    Result<> start() { return ahead_.start("base reader"); }

    // The bytes [from, from + n), which must lie within the archive.
    Result<ByteView> view(std::uint64_t from, std::size_t n) {
        const std::uint64_t end = start_ + buf_.size();
        if (from >= start_ && from + n <= end) return ByteView(buf_).subspan(static_cast<std::size_t>(from - start_), n);
        if (from + n > side_.length) return fail("base read past its end");
        if (from >= start_ && from <= end && !buf_.empty()) {
            // Going on: keep what is still asked for, add the next piece.
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(from - start_));
            start_ = from;
            const std::uint64_t until = std::min<std::uint64_t>(side_.length, std::max<std::uint64_t>(from + n, end + BasePiece));
            const std::size_t old = buf_.size();
            buf_.resize(old + static_cast<std::size_t>(until - end));
            if (auto r = ahead_.read(end, std::span(buf_).subspan(old)); !r) {
                buf_.clear();
                return passUp(r);
            }
            aheadFrom(until);
            return ByteView(buf_).subspan(0, n);
        }
        // Elsewhere: a piece from here on; from here back where the asks go backwards.
        std::uint64_t begin = from;
        if (from < start_ && start_ - from < BasePiece) begin = from + n > BasePiece ? from + n - BasePiece : 0;
        const std::uint64_t until = std::min<std::uint64_t>(side_.length, std::max<std::uint64_t>(from + n, begin + BasePiece));
        buf_.resize(static_cast<std::size_t>(until - begin));
        start_ = begin;
        if (auto r = ahead_.read(begin, buf_); !r) {
            buf_.clear();
            return passUp(r);
        }
        aheadFrom(until);
        return ByteView(buf_).subspan(static_cast<std::size_t>(from - start_), n);
    }

private:
    void aheadFrom(std::uint64_t at) {
        ahead_.ahead(at, static_cast<std::size_t>(std::min<std::uint64_t>(BasePiece, side_.length - at)));
    }
    const ArchiveSide& side_;
    Prefetch ahead_;
    Bytes buf_;
    std::uint64_t start_ = 0;
};

// A base regular file's data, for finding which one holds a position.
struct DataRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t entry = 0;
};

// One target entry's data against the base: where a match may be, and what
// it was.
struct Match {
    std::uint64_t target = 0;  // in the target archive
    std::uint64_t base = 0;    // in the base archive
    std::uint64_t length = 0;
    std::uint64_t baseEnd = 0;  // of the base file's data it lies in
    bool probed = false;        // followed only as far as a probe goes
};

class Matcher {
public:
    Matcher(const ArchiveSide& base, const AnchorTable& table, const ArchiveSide& target, OpWriter& out)
        : base_(base), table_(table), target_(target), out_(out), stream_(target), cache_(base) {}

    Result<MatchStats> run(const std::function<Result<>(ByteView)>& central);

private:
    Result<> prepare();
    std::size_t headerReference(std::size_t t, std::size_t content);
    std::size_t contentMatch(std::size_t t) const;
    std::optional<DataRange> rangeHolding(std::uint64_t at) const;

    // Records: the target's bytes, the reference's in the base (none: inserted).
    Result<> emitRecord(ByteView t, std::optional<std::uint64_t> baseAt, std::uint64_t baseLength,
                        std::span<const std::size_t> fields);
    Result<> emitAligned(ByteView t, ByteView b, std::uint64_t baseAt);
    Result<> emitName(ByteView t, ByteView b, std::uint64_t baseAt);
    // baseAt: where the base's counterpart starts, or NoPosition.
    Result<> emitGap(std::uint64_t from, std::uint64_t to, std::uint64_t baseAt);
    Result<> emitCentral(const std::function<Result<>(ByteView)>& central);

    // Data.
    Result<> matchData(std::size_t t, std::size_t aligned);
    // How many bytes agree from t in the target and b in the base, up to
    // most. taken: the match is taken whatever its length, so the target's
    // bytes go as they are compared.
    Result<std::uint64_t> forward(std::uint64_t t, std::uint64_t b, std::uint64_t most, bool taken = false);
    Result<std::uint64_t> backward(std::uint64_t t, std::uint64_t b, std::uint64_t most);
    Result<std::optional<Match>> tryAt(std::uint64_t tEnd, std::uint64_t bEnd, std::uint64_t pending, std::uint64_t dataEnd);
    Result<> insertRange(std::uint64_t from, std::uint64_t to);

    const ArchiveSide& base_;
    const AnchorTable& table_;
    const ArchiveSide& target_;
    OpWriter& out_;
    TargetStream stream_;
    BaseCache cache_;
    MatchStats stats_;

    // Base regular files with data by where it starts: the starts, and each
    // one's entry (a central directory holds fewer than 2^32 records).
    std::vector<std::uint64_t> rangeStarts_;
    std::vector<std::uint32_t> rangeEntries_;
    // Base regular files with data by size and CRC-32, for content that moved.
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> byContent_;
    std::vector<std::uint64_t> baseCentral_;  // where each base entry's central record starts
    std::uint64_t baseEndRecords_ = 0;        // where the base's end records start
    // Each target entry's base entry for its records, NoReference for none
    // (a central directory holds fewer than 2^32 records).
    std::vector<std::uint32_t> references_;
    std::size_t lastReference_ = NoEntry;
    // The last copy inside the current entry's data: where the next bytes
    // probably come from.
    std::optional<Match> last_;
};

std::string_view nameOf(const EntryIndex& index, std::size_t i) { return index.nameView(i); }

Result<> Matcher::prepare() {
    const EntryIndex& be = *base_.entries;
    for (std::size_t i = 0; i < be.size(); ++i) {
        if (be[i].isDir || be[i].size == 0) continue;
        rangeEntries_.push_back(static_cast<std::uint32_t>(i));
        byContent_.emplace_back(be[i].size, be[i].crc, static_cast<std::uint32_t>(i));
    }
    std::stable_sort(rangeEntries_.begin(), rangeEntries_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return base_.dataStarts[a] < base_.dataStarts[b]; });
    rangeStarts_.reserve(rangeEntries_.size());
    for (const std::uint32_t i : rangeEntries_) rangeStarts_.push_back(base_.dataStarts[i]);
    std::sort(byContent_.begin(), byContent_.end());
    // Where the base's central records lie, read once from its directory.
    baseCentral_.reserve(be.size());
    std::uint64_t at = base_.centralOffset;
    for (std::size_t i = 0; i < be.size(); ++i) {
        if (base_.length - at < CentralFixed) return refuse("the base's central directory ends early");
        auto fixed = cache_.view(at, CentralFixed);
        if (!fixed) return passUp(fixed);
        if (le32(*fixed, 0) != zip::CentralSig) return refuse("the base's central directory does not hold");
        baseCentral_.push_back(at);
        at += CentralFixed + le16(*fixed, 28) + le16(*fixed, 30) + le16(*fixed, 32);
    }
    if (at > base_.length) return refuse("the base's central directory ends early");
    baseEndRecords_ = at;
    references_.assign(target_.entries->size(), NoReference);
    return {};
}

std::optional<DataRange> Matcher::rangeHolding(std::uint64_t at) const {
    auto it = std::upper_bound(rangeStarts_.begin(), rangeStarts_.end(), at);
    if (it == rangeStarts_.begin()) return std::nullopt;
    --it;
    const std::size_t entry = rangeEntries_[static_cast<std::size_t>(it - rangeStarts_.begin())];
    const DataRange range{*it, *it + (*base_.entries)[entry].size, entry};
    if (at < range.end) return range;
    return std::nullopt;
}

std::size_t Matcher::contentMatch(std::size_t t) const {
    const IndexedEntry& e = (*target_.entries)[t];
    if (e.isDir || e.size == 0) return NoEntry;
    const EntryIndex& be = *base_.entries;
    if (auto same = be.find(nameOf(*target_.entries, t))) {
        const IndexedEntry& b = be[*same];
        if (!b.isDir && b.size == e.size && b.crc == e.crc) return *same;
    }
    auto it = std::lower_bound(byContent_.begin(), byContent_.end(), std::make_tuple(e.size, e.crc, std::uint32_t{0}));
    if (it != byContent_.end() && std::get<0>(*it) == e.size && std::get<1>(*it) == e.crc) return std::get<2>(*it);
    return NoEntry;
}

std::size_t Matcher::headerReference(std::size_t t, std::size_t content) {
    std::size_t ref = NoEntry;
    if (auto same = base_.entries->find(nameOf(*target_.entries, t))) {
        ref = *same;
    } else if (content != NoEntry) {
        ref = content;
    } else {
        // A new entry's records are still most like its neighbour's.
        ref = lastReference_;
    }
    if (ref != NoEntry) lastReference_ = ref;
    return ref;
}

Result<> Matcher::emitAligned(ByteView t, ByteView b, std::uint64_t baseAt) {
    // Equal bytes at equal places are copied where the run is long enough
    // to pay; the rest is inserted.
    const std::size_t common = std::min(t.size(), b.size());
    std::size_t i = 0, insertFrom = 0;
    while (i < common) {
        if (t[i] != b[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < common && t[j] == b[j]) ++j;
        if (j - i >= MinRecordCopy || (i == insertFrom && out_.continues(baseAt + i))) {
            if (i > insertFrom) {
                if (auto r = out_.insert(t.subspan(insertFrom, i - insertFrom)); !r) return r;
            }
            if (auto r = out_.copy(baseAt + i, j - i); !r) return r;
            insertFrom = j;
        }
        i = j;
    }
    if (t.size() > insertFrom) return out_.insert(t.subspan(insertFrom));
    return {};
}

Result<> Matcher::emitName(ByteView t, ByteView b, std::uint64_t baseAt) {
    // A name keeps its start or its end when a folder above or a file in it
    // was renamed.
    std::size_t prefix = 0;
    while (prefix < t.size() && prefix < b.size() && t[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < t.size() - prefix && suffix < b.size() - prefix &&
           t[t.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
        ++suffix;
    }
    if (prefix >= MinRecordCopy || (prefix > 0 && out_.continues(baseAt))) {
        if (auto r = out_.copy(baseAt, prefix); !r) return r;
    } else {
        prefix = 0;
    }
    if (suffix < MinRecordCopy && prefix + suffix < t.size()) suffix = 0;
    if (t.size() - suffix > prefix) {
        if (auto r = out_.insert(t.subspan(prefix, t.size() - suffix - prefix)); !r) return r;
    }
    if (suffix > 0) return out_.copy(baseAt + b.size() - suffix, suffix);
    return {};
}

Result<> Matcher::emitRecord(ByteView t, std::optional<std::uint64_t> baseAt, std::uint64_t baseLength,
                             std::span<const std::size_t> fields) {
    if (!baseAt || baseLength == 0) return out_.insert(t);
    auto b = cache_.view(*baseAt, static_cast<std::size_t>(baseLength));
    if (!b) return passUp(b);
    const Bytes base(b->begin(), b->end());  // the cache may move under later views
    // fields: the lengths of the fixed part, the name, and the parts after
    // it, in the target's record and then the base's.
    const std::size_t n = fields.size() / 2;
    std::size_t tAt = 0, bAt = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t tl = fields[k], bl = fields[n + k];
        const ByteView tf = t.subspan(tAt, tl), bf = ByteView(base).subspan(bAt, bl);
        if (auto r = k == 1 ? emitName(tf, bf, *baseAt + bAt) : emitAligned(tf, bf, *baseAt + bAt); !r) return r;
        tAt += tl;
        bAt += bl;
    }
    return {};
}

Result<> Matcher::emitGap(std::uint64_t from, std::uint64_t to, std::uint64_t baseAt) {
    // A data descriptor, after an entry's data: against the one after the
    // reference's data.
    while (from < to) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 64 << 10));
        auto t = stream_.view(from, from + n);
        if (!t) return passUp(t);
        if (baseAt != NoPosition && baseAt + n <= base_.centralOffset) {
            auto b = cache_.view(baseAt, n);
            if (!b) return passUp(b);
            if (auto r = emitAligned(*t, *b, baseAt); !r) return r;
            baseAt += n;
        } else {
            if (auto r = out_.insert(*t); !r) return r;
        }
        from += n;
        stream_.letGo(from);
    }
    return {};
}

Result<> Matcher::insertRange(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, TargetPiece));
        auto t = stream_.view(from, from + n);
        if (!t) return passUp(t);
        if (auto r = out_.insert(*t); !r) return r;
        from += n;
    }
    return {};
}

Result<std::uint64_t> Matcher::forward(std::uint64_t t, std::uint64_t b, std::uint64_t most, bool taken) {
    std::uint64_t done = 0;
    while (done < most) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(most - done, 64 << 10));
        auto tv = stream_.view(t + done, t + done + n);
        if (!tv) return passUp(tv);
        auto bv = cache_.view(b + done, n);
        if (!bv) return passUp(bv);
        const auto mismatch = std::mismatch(tv->begin(), tv->end(), bv->begin());
        const auto same = static_cast<std::size_t>(mismatch.first - tv->begin());
        done += same;
        if (taken) stream_.letGo(t + done);
        if (same < n) break;
    }
    return done;
}

Result<std::uint64_t> Matcher::backward(std::uint64_t t, std::uint64_t b, std::uint64_t most) {
    std::uint64_t done = 0;
    while (done < most) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(most - done, 4 << 10));
        auto tv = stream_.view(t - done - n, t - done);
        if (!tv) return passUp(tv);
        const Bytes tb(tv->begin(), tv->end());  // the stream may read on under the base's view
        auto bv = cache_.view(b - done - n, n);
        if (!bv) return passUp(bv);
        std::size_t same = 0;
        while (same < n && tb[n - 1 - same] == (*bv)[n - 1 - same]) ++same;
        done += same;
        if (same < n) break;
    }
    return done;
}

// A match whose window ends at tEnd in the target and bEnd in the base, if
// the bytes agree: reaching back no further than pending (what waits to be
// inserted) and on no further than dataEnd, and within one base file's data.
Result<std::optional<Match>> Matcher::tryAt(std::uint64_t tEnd, std::uint64_t bEnd, std::uint64_t pending,
                                            std::uint64_t dataEnd) {
    if (bEnd < Window) return std::optional<Match>{};
    const std::optional<DataRange> range = rangeHolding(bEnd - Window);
    if (!range || bEnd > range->end) return std::optional<Match>{};
    ++stats_.candidateReads;
    auto w = stream_.view(tEnd - Window, tEnd);
    if (!w) return passUp(w);
    const Bytes window(w->begin(), w->end());
    auto bw = cache_.view(bEnd - Window, Window);
    if (!bw) return passUp(bw);
    if (!std::equal(window.begin(), window.end(), bw->begin())) return std::optional<Match>{};
    const std::uint64_t tStart = tEnd - Window, bStart = bEnd - Window;
    auto back = backward(tStart, bStart, std::min(tStart - pending, bStart - range->start));
    if (!back) return passUp(back);
    const std::uint64_t most = std::min(dataEnd - tEnd, range->end - bEnd);
    auto on = forward(tEnd, bEnd, std::min(most, ProbeLength));
    if (!on) return passUp(on);
    return Match{tStart - *back, bStart - *back, *back + Window + *on, range->end, *on == ProbeLength && most > ProbeLength};
}

Result<> Matcher::matchData(std::size_t t, std::size_t aligned) {
    const std::uint64_t start = target_.dataStarts[t];
    const std::uint64_t end = start + (*target_.entries)[t].size;
    last_.reset();
    std::uint64_t pending = start;  // the first byte not yet handed on
    std::uint64_t at = start;       // the first byte not yet hashed
    auto take = [&](const Match& m) -> Result<> {
        if (auto r = insertRange(pending, m.target); !r) return r;
        // A probe that got to its end goes on as far as the bytes agree.
        Match taken = m;
        if (m.probed) {
            const std::uint64_t t = m.target + m.length, b = m.base + m.length;
            auto on = forward(t, b, std::min(end - t, m.baseEnd - b), true);
            if (!on) return passUp(on);
            taken.length += *on;
        }
        if (auto r = out_.copy(taken.base, taken.length); !r) return r;
        pending = at = taken.target + taken.length;
        stream_.letGo(pending);
        last_ = taken;
        return {};
    };
    if (aligned != NoEntry) {
        // The same bytes where they were: at best the whole entry, confirmed
        // byte by byte whatever the CRC-32 says.
        const std::uint64_t from = base_.dataStarts[aligned];
        const std::uint64_t baseEnd = from + (*base_.entries)[aligned].size;
        const std::uint64_t most = std::min(end - start, baseEnd - from);
        auto same = forward(start, from, std::min(most, ProbeLength));
        if (!same) return passUp(same);
        Match m{start, from, *same, baseEnd, false};
        if (*same == ProbeLength && most > ProbeLength) {
            auto on = forward(start + *same, from + *same, most - *same, true);
            if (!on) return passUp(on);
            m.length += *on;
        }
        if (m.length == end - start) {
            ++stats_.wholeEntries;
            stream_.letGo(end);
            return out_.copy(from, m.length);
        }
        if (m.length >= MinAlignedCopy) {
            if (auto r = take(m); !r) return r;
        }
    }
    ++stats_.changedEntries;
    const std::uint64_t threshold = table_.plan().threshold();
    const std::uint64_t gap = table_.plan().spacing() / 4;
    std::uint64_t looked = 0;
    std::uint64_t h = 0;
    std::uint64_t hashedFrom = at;
    while (at < end) {
        if (at - pending > MaxPending) {
            // Too much waits: hand it on but for the window being hashed.
            const std::uint64_t upTo = at - Window;
            if (auto r = insertRange(pending, upTo); !r) return r;
            pending = upTo;
            stream_.letGo(pending);
        }
        const std::uint64_t pieceEnd = std::min(end, at + TargetPiece);
        auto v = stream_.view(at, pieceEnd);
        if (!v) return passUp(v);
        const std::uint8_t* p = v->data();
        const std::size_t n = v->size();
        std::optional<Match> found;
        std::size_t i = 0;
        for (; i < n; ++i) {
            h = roll(h, p[i]);
            if (h >= threshold) [[likely]] continue;
            const std::uint64_t tEnd = at + i + 1;
            if (tEnd - hashedFrom < Window || tEnd - Window < pending) continue;
            // As in the base, anchors close behind the last are passed over:
            // content of little variety would be looked up at every byte.
            if (looked != 0 && tEnd - looked < gap) continue;
            looked = tEnd;
            std::optional<Match> best;
            auto consider = [&](std::uint64_t bEnd) -> Result<bool> {
                auto m = tryAt(tEnd, bEnd, pending, end);
                if (!m) return passUp(m);
                if (*m && (!best || (*m)->length > best->length)) best = *m;
                return best && best->length >= ProbeLength;
            };
            // Where the last copy continues, or the same place in the old
            // file: the likeliest, and nothing to look up.
            std::optional<std::uint64_t> expected;
            if (last_) {
                expected = last_->base + (tEnd - last_->target);
            } else if (aligned != NoEntry) {
                expected = base_.dataStarts[aligned] + (tEnd - start);
            }
            bool enough = false;
            if (expected) {
                auto r = consider(*expected);
                if (!r) return passUp(r);
                enough = *r;
            }
            if (!enough) {
                auto w = stream_.view(tEnd - Window, tEnd);
                if (!w) return passUp(w);
                const Bytes window(w->begin(), w->end());
                std::array<std::uint64_t, TableCandidates> hits{};
                const std::size_t k = table_.find(anchorKey(h, window), hits);
                for (std::size_t c = 0; c < k && !enough; ++c) {
                    if (expected && hits[c] == *expected) continue;
                    auto r = consider(hits[c]);
                    if (!r) return passUp(r);
                    enough = *r;
                }
            }
            if (best) {
                found = best;
                break;
            }
            // The views above may have moved the stream's buffer.
            v = stream_.view(at, pieceEnd);
            if (!v) return passUp(v);
            p = v->data();
        }
        if (found) {
            if (auto r = take(*found); !r) return r;
            h = 0;
            hashedFrom = at;
            continue;
        }
        at = pieceEnd;
    }
    if (auto r = insertRange(pending, end); !r) return r;
    stream_.letGo(end);
    return {};
}

Result<> Matcher::emitCentral(const std::function<Result<>(ByteView)>& central) {
    const EntryIndex& te = *target_.entries;
    std::uint64_t at = target_.centralOffset;
    for (std::size_t i = 0; i < te.size(); ++i) {
        if (target_.length - at < CentralFixed) return refuse("the target's central directory ends early");
        auto fixed = stream_.view(at, at + CentralFixed);
        if (!fixed) return passUp(fixed);
        if (le32(*fixed, 0) != zip::CentralSig) return refuse("the target's central directory does not hold");
        const std::size_t tn = le16(*fixed, 28), tx = le16(*fixed, 30), tc = le16(*fixed, 32);
        const std::uint64_t length = CentralFixed + tn + tx + tc;
        if (target_.length - at < length) return refuse("the target's central directory ends early");
        auto record = stream_.view(at, at + length);
        if (!record) return passUp(record);
        const Bytes t(record->begin(), record->end());
        if (auto r = central(t); !r) return r;
        const std::size_t ref = references_[i] == NoReference ? NoEntry : references_[i];
        if (ref == NoEntry) {
            if (auto r = out_.insert(t); !r) return r;
        } else {
            const std::uint64_t bAt = baseCentral_[ref];
            auto bf = cache_.view(bAt, CentralFixed);
            if (!bf) return passUp(bf);
            const std::size_t bn = le16(*bf, 28), bx = le16(*bf, 30), bc = le16(*bf, 32);
            const std::array<std::size_t, 8> fields{CentralFixed, tn, tx, tc, CentralFixed, bn, bx, bc};
            if (auto r = emitRecord(t, bAt, CentralFixed + bn + bx + bc, fields); !r) return r;
        }
        at += length;
        stream_.letGo(at);
    }
    // The end records, against the base's where they are as long.
    if (at < target_.length) {
        auto tail = stream_.view(at, target_.length);
        if (!tail) return passUp(tail);
        const Bytes t(tail->begin(), tail->end());
        if (auto r = central(t); !r) return r;
        if (base_.length - baseEndRecords_ == t.size()) {
            auto b = cache_.view(baseEndRecords_, t.size());
            if (!b) return passUp(b);
            const Bytes bb(b->begin(), b->end());
            if (auto r = emitAligned(t, bb, baseEndRecords_); !r) return r;
        } else if (auto r = out_.insert(t); !r) {
            return r;
        }
    }
    return {};
}

Result<MatchStats> Matcher::run(const std::function<Result<>(ByteView)>& central) {
    if (auto r = stream_.start(); !r) return passUp(r);
    if (auto r = cache_.start(); !r) return passUp(r);
    if (auto r = prepare(); !r) return passUp(r);
    const EntryIndex& te = *target_.entries;
    std::vector<std::uint32_t> order(te.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return te[a].header < te[b].header; });
    std::uint64_t pos = 0;
    std::uint64_t gapBase = NoPosition;  // where the reference's data ended
    for (const std::size_t t : order) {
        const IndexedEntry& e = te[t];
        const std::uint64_t header = e.header, dataStart = target_.dataStarts[t];
        if (header < pos || dataStart < header || dataStart + e.size > target_.centralOffset) {
            return refuse("the target's entries overlap");
        }
        if (auto r = emitGap(pos, header, gapBase); !r) return passUp(r);
        const std::size_t content = contentMatch(t);
        const std::size_t ref = headerReference(t, content);
        references_[t] = ref == NoEntry ? NoReference : static_cast<std::uint32_t>(ref);
        // The local header, against the reference's.
        auto lh = stream_.view(header, dataStart);
        if (!lh) return passUp(lh);
        const Bytes local(lh->begin(), lh->end());
        if (local.size() < zip::LocalHeaderSize) return refuse("the target's local header is cut short");
        const std::size_t tn = le16(local, 26), tx = le16(local, 28);
        if (zip::LocalHeaderSize + tn + tx != local.size()) return refuse("the target's local header does not hold");
        if (ref == NoEntry) {
            if (auto r = out_.insert(local); !r) return passUp(r);
        } else {
            const std::uint64_t bh = (*base_.entries)[ref].header;
            const std::uint64_t bl = base_.dataStarts[ref] - bh;
            auto bf = cache_.view(bh, zip::LocalHeaderSize);
            if (!bf) return passUp(bf);
            const std::size_t bn = le16(*bf, 26), bx = le16(*bf, 28);
            if (zip::LocalHeaderSize + bn + bx != bl) return refuse("the base's local header does not hold");
            const std::array<std::size_t, 6> fields{zip::LocalHeaderSize, tn, tx, zip::LocalHeaderSize, bn, bx};
            if (auto r = emitRecord(local, bh, bl, fields); !r) return passUp(r);
        }
        stream_.letGo(dataStart);
        if (auto r = out_.cut(); !r) return passUp(r);
        if (e.size > 0) {
            std::size_t aligned = content;
            if (aligned == NoEntry && ref != NoEntry) {
                const IndexedEntry& b = (*base_.entries)[ref];
                if (!b.isDir && b.size > 0 && nameOf(*base_.entries, ref) == nameOf(te, t)) aligned = ref;
            }
            if (auto r = matchData(t, aligned); !r) return passUp(r);
            if (auto r = out_.cut(); !r) return passUp(r);
        }
        pos = dataStart + e.size;
        gapBase = NoPosition;
        if (ref != NoEntry) gapBase = base_.dataStarts[ref] + (*base_.entries)[ref].size;
    }
    if (pos > target_.centralOffset) return refuse("the target's entries overlap its central directory");
    if (auto r = emitGap(pos, target_.centralOffset, gapBase); !r) return passUp(r);
    if (auto r = emitCentral(central); !r) return passUp(r);
    if (auto r = out_.cut(); !r) return passUp(r);
    if (out_.targetLength() != target_.length) return fail("the operations do not cover the target archive");
    return stats_;
}

void appendRecordName(Bytes& out, std::string_view name, std::string_view previous) {
    std::size_t shared = 0;
    while (shared < name.size() && shared < previous.size() && name[shared] == previous[shared]) ++shared;
    delta::appendVarint(out, shared);
    delta::appendVarint(out, name.size() - shared);
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(shared), name.end());
}

}  // namespace

Result<> OpWriter::emit() {
    if (!pending_) return {};
    const delta::Op op = *pending_;
    pending_.reset();
    ++opCount_;
    return ops_(op);
}

Result<> OpWriter::copy(std::uint64_t from, std::uint64_t length) {
    if (length == 0) return {};
    targetLength_ += length;
    if (pending_ && pending_->kind == delta::OpKind::Copy && pending_->from + pending_->length == from) {
        pending_->length += length;
        return {};
    }
    if (auto r = emit(); !r) return r;
    pending_ = delta::Op{delta::OpKind::Copy, length, from};
    return {};
}

Result<> OpWriter::insert(ByteView bytes) {
    if (bytes.empty()) return {};
    targetLength_ += bytes.size();
    dataLength_ += bytes.size();
    if (auto r = data_(bytes); !r) return r;
    if (pending_ && pending_->kind == delta::OpKind::Insert) {
        pending_->length += bytes.size();
        return {};
    }
    if (auto r = emit(); !r) return r;
    pending_ = delta::Op{delta::OpKind::Insert, bytes.size(), 0};
    return {};
}

Result<> OpWriter::cut() { return emit(); }

Result<MatchStats> matchArchives(const ArchiveSide& base, const AnchorTable& table, const ArchiveSide& target,
                                 OpWriter& out, const std::function<Result<>(ByteView)>& central) {
    Matcher m(base, table, target, out);
    return orOutOfMemory([&] { return m.run(central); });
}

Result<Bytes> treeMapHead(const ArchiveSide& base, const ArchiveSide& target) {
    Bytes out;
    const EntryIndex& be = *base.entries;
    std::vector<std::uint32_t> files;  // a central directory holds fewer than 2^32 records
    for (std::size_t i = 0; i < be.size(); ++i) {
        if (!be[i].isDir) files.push_back(static_cast<std::uint32_t>(i));
    }
    std::sort(files.begin(), files.end(), [&](std::uint32_t a, std::uint32_t b) { return base.dataStarts[a] < base.dataStarts[b]; });
    delta::appendVarint(out, files.size());
    std::string_view previous;
    std::uint64_t ended = 0;
    for (const std::size_t i : files) {
        appendRecordName(out, be.nameView(i), previous);
        previous = be.nameView(i);
        delta::appendVarint(out, base.dataStarts[i] - ended);
        delta::appendVarint(out, be[i].size);
        ended = base.dataStarts[i] + be[i].size;
    }
    const EntryIndex& te = *target.entries;
    delta::appendVarint(out, te.size());
    ended = 0;
    for (std::size_t i = 0; i < te.size(); ++i) {
        if (target.dataStarts[i] < ended) return refuse("the target's central directory is not in the order of its entries");
        delta::appendVarint(out, target.dataStarts[i] - ended);
        ended = target.dataStarts[i] + te[i].size;
    }
    delta::appendVarint(out, target.length - target.centralOffset);
    return out;
}

}  // namespace mappack::diff
