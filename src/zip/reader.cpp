/*
 * Checks an archive in two steps. open() reads the end records and the central directory through
 * readAt and keeps their bytes in tail_, and feed() then runs a state machine over the same
 * archive streamed from byte 0, holding local headers, data, descriptors and finally the directory
 * bytes against what was kept. The first thing wrong with the archive goes into refusal_, which
 * stops the feed loop while the calls still return success, so the verdict comes out of finish().
 * Failures of readAt or of the sink itself are returned at once instead. A sink has to be set
 * before the first feed() to see all entries, and pos_ counts the bytes taken so far.
 */
#include "zip/reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/hex.h"
#include "base/little_endian.h"
#include "base/shown.h"
#include "zip/format.h"
#include "zip/entry_rules.h"
#include "platform/crc32.h"

namespace mappack::zip {

namespace {

constexpr std::size_t LocalSize = LocalHeaderSize;
constexpr std::size_t CentralSize = 46;
constexpr std::size_t EndSize = 22;
constexpr std::size_t Zip64LocatorSize = 20;
// The record without any extensible data after it. readCentral() accepts no other length, which is
// what lets it find the zip64 records at fixed distances from the end.
constexpr std::size_t Zip64EndSize = 56;
constexpr std::size_t ReadPiece = 1 << 20;
constexpr std::size_t TailChunk = 256 << 10;
// Chunks grow to this: a large directory's chunks are then large enough
// that the allocator gives them back to the system when they are freed
// (glibc maps blocks of 32 MiB and more apart), not keeps them for itself.
constexpr std::size_t LargestTailChunk = 40 << 20;

std::string hex32(std::uint32_t v) {
    std::string s;
    appendHex(s, v, 8);
    return s;
}

std::string entryWord(const std::string& name) { return "entry \"" + printableName(name) + "\": "; }

// The extra blocks that matter here; nullopt when the blocks do not add up.
struct Extra {
    std::optional<std::uint32_t> mtime;
    // A view into the bytes given to parseExtra(), valid only as long as they are.
    std::optional<ByteView> zip64;
};
// Walks the blocks, each a 2-byte id, a 2-byte length and a body. One to three stray bytes at the
// end, or a length that runs past the field, make the whole field malformed. Blocks with other ids
// are skipped, and of two blocks with the same id the later one counts.
std::optional<Extra> parseExtra(ByteView x) {
    Extra out;
    while (!x.empty()) {
        if (x.size() < 4) return std::nullopt;
        const std::uint16_t id = le16(x, 0);
        const std::size_t len = le16(x, 2);
        if (len > x.size() - 4) return std::nullopt;
        ByteView body = x.subspan(4, len);
        // Bit 0 of the flag byte says that a modification time is present, and it is then the
        // first value after that byte. Five bytes are the flag byte and this time; further times
        // are ignored.
        if (id == ExtTimeId && len >= 5 && (body[0] & 1)) out.mtime = le32(body, 1);
        if (id == Zip64Id) out.zip64 = body;
        x = x.subspan(4 + len);
    }
    return out;
}

// A central record, checked on its own; the text says what is wrong.
std::optional<std::string> parseCentral(ByteView r, std::uint64_t cdOffset, Entry& e) {
    // The caller must pass a whole record: the name and extra field lengths read here are used
    // without a further bounds check.
    const std::size_t n = le16(r, 28), x = le16(r, 30);
    e.name.assign(reinterpret_cast<const char*>(r.data()) + CentralSize, n);
    e.versionMadeBy = le16(r, 4);
    e.flags = le16(r, 8);
    const std::uint16_t method = le16(r, 10);
    e.dosTime = le16(r, 12);
    e.dosDate = le16(r, 14);
    e.crc = le32(r, 16);
    std::uint64_t csize = le32(r, 20), usize = le32(r, 24);
    e.externalAttrs = le32(r, 38);
    e.offset = le32(r, 42);
    const std::string who = n ? entryWord(e.name) : "an entry: ";
    if (n == 0) return who + "has no name";
    if (method != 0) return who + "method " + std::to_string(method) + ", not stored";
    if (e.flags & 0x0001) return who + "is encrypted";
    if (le16(r, 34) != 0) return who + "lies on another disk";
    auto extra = parseExtra(r.subspan(CentralSize + n, x));
    if (!extra) return who + "extra field is malformed";
    e.mtime = extra->mtime;
    ByteView z = extra->zip64.value_or(ByteView{});
    // The zip64 block holds values only for the fields whose 32 bits are all ones, in this order:
    // uncompressed size, stored size, offset. With both sizes at Max32 and an offset of 100, the
    // first 16 bytes of the block give the sizes and the offset stays 100.
    for (std::uint64_t* field : {&usize, &csize, &e.offset}) {
        if (*field != Max32) continue;
        if (z.size() < 8) return who + "zip64 extra field is missing or short";
        *field = le64(z, 0);
        z = z.subspan(8);
    }
    // Stored entries are not compressed, so the two sizes must be equal, and one size is enough
    // from here on.
    if (csize != usize) return who + "stored sizes differ (" + std::to_string(csize) + " and " + std::to_string(usize) + ")";
    e.size = usize;
    if (e.isDir() && e.size != 0) return who + "is a directory with " + std::to_string(e.size) + " bytes";
    // A coarse bound only. That entries follow one another without gap or overlap is established
    // in startEntry(), when the stream position is compared with the offset.
    if (e.offset >= cdOffset || e.size > cdOffset) return who + "lies beyond the start of the central directory";
    return std::nullopt;
}

}  // namespace

std::string printableName(std::string_view name) {
    std::string s;
    for (char c : shownText(name)) {
        // The name stands in quotes.
        if (c == '"') {
            s += "\\x22";
        } else {
            s += c;
        }
    }
    return s;
}

std::int64_t extendedWriteTime(std::uint32_t low, std::uint16_t dosTime, std::uint16_t dosDate) {
    // The candidates lie 2^32 s apart, which is never a whole number of days
    // within these bounds (the time of day moves by 6:28:16 each step), so at
    // most one of them has the entry's MS-DOS time; the bounds span September
    // 1561 (before the earliest Windows file time) to May 2514.
    constexpr std::int64_t Step = std::int64_t{1} << 32;
    // Example: low 0 with dosTime 13192 (06:28:16) and dosDate 64583 (2106-02-07) fails for k = 0,
    // whose time field is 0, and matches for k = 1, giving 4294967296. The result keeps the odd
    // second that the MS-DOS time, in steps of two seconds, cannot hold.
    for (std::int64_t k : {0, -1, 1, -2, 2, -3, 3}) {
        const std::int64_t t = static_cast<std::int64_t>(low) + k * Step;
        const DosTime dos = dosTimeOf(t);
        if (dos.time == dosTime && dos.date == dosDate) return t;
    }
    // Fields some other writer set otherwise: the value as it stands.
    return low;
}

std::int64_t entryWriteTime(const Entry& e) {
    if (e.mtime) return extendedWriteTime(*e.mtime, e.dosTime, e.dosDate);
    using namespace std::chrono;
    // The date packs the years since 1980 in the top 7 bits, then 4 bits of month and 5 of day: 33
    // is 1980-01-01. A date of 0 has month 0 and day 0, so it fails ok() below.
    const year_month_day ymd{year(1980 + (e.dosDate >> 9)), month((e.dosDate >> 5) & 15), day(e.dosDate & 31)};
    if (!ymd.ok()) return 315532800;  // 1980-01-01, the earliest MS-DOS time
    // The time packs 5 bits of hours, 6 of minutes and 5 of half seconds: 13192 gives 6, 28 and 8,
    // which is 06:28:16. Values out of range, such as minute 63, are not refused but carry over
    // into the next unit.
    const auto t = sys_days(ymd) + hours(e.dosTime >> 11) + minutes((e.dosTime >> 5) & 63) + seconds(2 * (e.dosTime & 31));
    return duration_cast<seconds>(t.time_since_epoch()).count();
}

void ArchiveReader::reject(std::string text) {
    // The first refusal stands; later ones are dropped.
    if (!refusal_) refusal_ = refuse("archive: " + std::move(text)).error();
}

Result<ArchiveReader> ArchiveReader::open(std::uint64_t length, const ReadAt& readAt, const PathStyle& style) {
    ArchiveReader r;
    r.length_ = length;
    if (auto res = r.readCentral(length, readAt, style); !res) return passUp(res);
    // readCentral() reports success for a refused archive too, so the reader is handed out all the
    // same: feed() then ignores its bytes and finish() returns the refusal.
    if (r.refusal_) r.state_ = State::Done;
    return r;
}

Result<> ArchiveReader::readCentral(std::uint64_t length, const ReadAt& readAt, const PathStyle& style) {
    // Also keeps the subtractions from length below from wrapping.
    if (length < EndSize) {
        reject("too short for an end record (" + std::to_string(length) + " bytes)");
        return {};
    }
    // One read covers the zip64 end record, its locator and the end record, 56 + 20 + 22 = 98
    // bytes, or the whole archive if it is shorter.
    Bytes end(static_cast<std::size_t>(std::min<std::uint64_t>(length, EndSize + Zip64LocatorSize + Zip64EndSize)));
    if (auto res = readAt(length - end.size(), end); !res) return res;
    const ByteView eocd = ByteView(end).last(EndSize);
    if (le32(eocd, 0) != EndSig) {
        reject("no end record at the end");
        return {};
    }
    // The last field is the comment length. It must be 0, since the end record is looked for only
    // in the last 22 bytes.
    if (le16(eocd, 4) != 0 || le16(eocd, 6) != 0 || le16(eocd, 8) != le16(eocd, 10) || le16(eocd, 20) != 0) {
        reject("the end record describes a multi-disk archive or a comment");
        return {};
    }
    std::uint64_t entries = le16(eocd, 10), cdSize = le32(eocd, 12), cdOffset = le32(eocd, 16);
    std::uint64_t endStart = length - EndSize;
    // A field with all bits set says that its real value is in the zip64 end record. One such
    // field is enough for all three values to be taken from there.
    if (entries == Max16 || cdSize == Max32 || cdOffset == Max32) {
        if (end.size() < EndSize + Zip64LocatorSize + Zip64EndSize) {
            reject("the end record needs zip64 records that are not there");
            return {};
        }
        const ByteView locator = ByteView(end).subspan(Zip64EndSize, Zip64LocatorSize);
        const ByteView z = ByteView(end).first(Zip64EndSize);
        endStart = length - end.size();
        // The locator must point exactly at the 98th byte from the end, so nothing can lie between
        // the zip64 records and the end record.
        if (le32(locator, 0) != Zip64LocatorSig || le32(locator, 4) != 0 || le64(locator, 8) != endStart ||
            le32(locator, 16) != 1) {
            reject("the zip64 end locator is missing or wrong");
            return {};
        }
        // The record's own size field leaves out the signature and the field itself, 12 bytes, so
        // it must read 44. The two entry counts, for this disk and in total, must agree.
        if (le32(z, 0) != Zip64EndSig || le64(z, 4) != Zip64EndSize - 12 || le32(z, 16) != 0 || le32(z, 20) != 0 ||
            le64(z, 24) != le64(z, 32)) {
            reject("the zip64 end record is missing or wrong");
            return {};
        }
        entries = le64(z, 32);
        cdSize = le64(z, 40);
        cdOffset = le64(z, 48);
    }
    // The first test keeps the subtraction in the second from wrapping.
    if (cdOffset > endStart || cdSize != endStart - cdOffset) {
        reject("the end record places the central directory at " + std::to_string(cdOffset) + " with " +
               std::to_string(cdSize) + " bytes, which does not end where the end records begin");
        return {};
    }
    // Dividing avoids the overflow that multiplying a 64-bit count could cause. A directory of 100
    // bytes can hold at most 2 records.
    if (entries > cdSize / CentralSize) {
        reject(std::to_string(entries) + " entries cannot fit in a central directory of " + std::to_string(cdSize) +
               " bytes");
        return {};
    }
    cdOffset_ = cdOffset;

    // Records are read in pieces; only whole records are kept.
    Bytes buf;
    std::size_t at = 0;
    // The archive offset just past what buf holds; at is where the current record starts within
    // buf.
    std::uint64_t next = cdOffset;
    // Makes at least need bytes available from at on. False means the archive ends first, an error
    // that readAt failed. It may drop consumed bytes, set at to 0 and reallocate buf, so no view
    // or offset into buf may be carried across a call.
    auto fill = [&](std::size_t need) -> Result<bool> {
        if (buf.size() - at >= need) return true;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
        at = 0;
        const std::size_t missing = need - buf.size();
        if (missing > length - next) return false;
        // Reads ahead up to a whole piece, which can take in the end records as well. That is why
        // the loop below compares recordAt with endStart and does not rely on fill() alone.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(missing, ReadPiece), length - next));
        const std::size_t old = buf.size();
        buf.resize(old + want);
        if (auto res = readAt(next, std::span(buf).subspan(old)); !res) return passUp(res);
        next += want;
        return true;
    };
    std::uint64_t recordAt = cdOffset;
    for (std::uint64_t i = 0; i < entries; ++i) {
        auto got = fill(CentralSize);
        if (!got) return passUp(got);
        if (!*got || recordAt + CentralSize > endStart || le32(ByteView(buf), at) != CentralSig) {
            reject("central directory record " + std::to_string(i + 1) + " of " + std::to_string(entries) +
                   " is missing or broken");
            return {};
        }
        // The fixed part alone gives the full length, from the lengths of name, extra field and
        // comment; only then can the rest be fetched.
        const std::size_t size = CentralSize + le16(buf, at + 28) + le16(buf, at + 30) + le16(buf, at + 32);
        got = fill(size);
        if (!got) return passUp(got);
        if (!*got || recordAt + size > endStart) {
            reject("central directory record " + std::to_string(i + 1) + " runs past the central directory");
            return {};
        }
        const ByteView rec = ByteView(buf).subspan(at, size);
        Entry e;
        if (auto wrong = parseCentral(rec, cdOffset, e)) {
            reject(*wrong);
            return {};
        }
        const std::size_t nameLength = le16(rec, 28);
        if (auto r = checkEntry(e, rec.subspan(CentralSize + nameLength, le16(rec, 30)), style); !r) {
            refusal_ = std::move(r.error());
            return {};
        }
        // Copies the record out of buf, which the next fill() may overwrite.
        keepRecord(rec);
        at += size;
        recordAt += size;
    }
    // All counted records were read, yet bytes remain before the end records.
    if (recordAt != endStart) {
        reject("the central directory holds more than its " + std::to_string(entries) + " entries");
        return {};
    }
    // Has to wait until the last record is kept, because name() reads from tail_ and the rule
    // compares all entries with one another.
    if (auto r = checkPlaces(index_.size(), [this](std::size_t i) { return name(i); }, style); !r) {
        refusal_ = std::move(r.error());
        return {};
    }
    // The end records too, so that every byte past the entries can be compared as it streams by.
    auto got = fill(static_cast<std::size_t>(length - endStart));
    if (!got) return passUp(got);
    // The end records get a chunk of their own that index_ does not refer to. The chunks in order
    // now equal the archive from cdOffset_ to its end, which the comparison in feed() depends on.
    tail_.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(at),
                       buf.begin() + static_cast<std::ptrdiff_t>(at + (length - endStart)));
    // Without entries the stream begins with the central directory, so that must lie at byte 0.
    if (entries == 0) {
        if (cdOffset != 0) reject("no entries, yet " + std::to_string(cdOffset) + " bytes before the central directory");
        state_ = State::Central;
    }
    return {};
}

void ArchiveReader::keepRecord(ByteView rec) {
    // A record that does not fit opens a new chunk and is never split, so record() can return one
    // contiguous view. Staying within the capacity also means that a chunk is not reallocated as
    // it fills. Reserved sizes double from 256 KiB up to 40 MiB.
    if (tail_.empty() || tail_.back().size() + rec.size() > std::max(TailChunk, tail_.back().capacity())) {
        const std::size_t next = tail_.empty() ? TailChunk : std::min(LargestTailChunk, 2 * tail_.back().capacity());
        tail_.emplace_back();
        tail_.back().reserve(std::max(next, rec.size()));
    }
    // Chunk number and offset fit 32 bits each: a record is at most 46 + 3 * 65535 bytes, so
    // chunks stay near their reserved size.
    index_.emplace_back(static_cast<std::uint32_t>(tail_.size() - 1), static_cast<std::uint32_t>(tail_.back().size()));
    tail_.back().insert(tail_.back().end(), rec.begin(), rec.end());
}

// Frees whole chunks only, so records that share entry i's chunk stay. It must not be called
// before feed() has compared the central directory, which it does against these chunks.
void ArchiveReader::dropRecordsBefore(std::size_t i) {
    if (i >= index_.size()) return;
    // Going backwards, the walk can stop at the first empty chunk, since an earlier call emptied
    // those before it. Swapping gives the memory back, where clear() would keep the capacity; the
    // empty slots stay so that the chunk numbers in index_ still hold.
    for (std::uint32_t c = index_[i].first; c-- > 0 && !tail_[c].empty();) Bytes().swap(tail_[c]);
}

ByteView ArchiveReader::record(std::size_t i) const {
    const auto [chunk, at] = index_[i];
    ByteView c = tail_[chunk];
    const std::size_t size = CentralSize + le16(c, at + 28) + le16(c, at + 30) + le16(c, at + 32);
    return c.subspan(at, size);
}

// The view points into the kept record, so it ends when that chunk is dropped or the reader is
// destroyed.
std::string_view ArchiveReader::name(std::size_t i) const {
    const ByteView r = record(i);
    return {reinterpret_cast<const char*>(r.data()) + CentralSize, le16(r, 28)};
}

// Parses the record anew at each call and copies the name; callers that need an entry repeatedly
// do better to hold on to it.
Entry ArchiveReader::entry(std::size_t i) const {
    Entry e;
    (void)parseCentral(record(i), cdOffset_, e);  // checked when it was read
    return e;
}

// A refusal comes back as success with refusal_ set, so a caller that goes on working after this
// must test refusal_ as well as the result.
Result<> ArchiveReader::fromSink(Result<> r) {
    if (r || !isRefusal(r.error())) return r;
    if (!refusal_) refusal_ = std::move(r.error());
    state_ = State::Done;
    return {};
}

void ArchiveReader::startEntry() {
    entry_ = entry(current_);
    // Since pos_ is where the previous entry ended, equality means that the entries lie in
    // directory order, the first at byte 0, with nothing between them.
    if (pos_ != entry_.offset) {
        reject(entryWord(entry_.name) + "the central directory places its local header at " +
               std::to_string(entry_.offset) + ", but the archive has one at " + std::to_string(pos_));
    }
    // Only the fixed part can be asked for yet; feed() raises this once the name and extra field
    // lengths have arrived.
    headNeed_ = LocalSize;
    head_.clear();
}

std::size_t localHeaderLength(ByteView fixed) { return LocalSize + le16(fixed, 26) + le16(fixed, 28); }

Result<> checkLocalHeader(ByteView h, const Entry& e) {
    const std::string who = "archive: " + entryWord(e.name);
    if (h.size() < LocalSize || le32(h, 0) != LocalSig) {
        return refuse(who + "no local header where the central directory places it");
    }
    const std::size_t n = le16(h, 26);
    // A size as a 32-bit field shows it: 4294967294 stands as it is, while 4294967295 and above
    // become Max32.
    auto field32 = [](std::uint64_t v) { return v >= Max32 ? Max32 : static_cast<std::uint32_t>(v); };
    // The length tests come before memcmp, so it stays within both the header and the name.
    if (le16(h, 6) != e.flags || le16(h, 8) != 0 || le16(h, 10) != e.dosTime || le16(h, 12) != e.dosDate ||
        n != e.name.size() || h.size() != localHeaderLength(h) ||
        std::memcmp(h.data() + LocalSize, e.name.data(), n) != 0) {
        return refuse(who + "the local header does not match the central directory");
    }
    const std::uint32_t crc = le32(h, 14), csize = le32(h, 18), usize = le32(h, 22);
    const bool deferred = e.flags & FlagDataDescriptor;
    // With a data descriptor the CRC-32 and sizes may be 0 here, each on its own, because they
    // follow the data. Without one they must be equal to the central values.
    auto agrees = [&](std::uint32_t local, std::uint32_t central) { return local == central || (deferred && local == 0); };
    if (!agrees(crc, e.crc) || !agrees(csize, field32(e.size)) || !agrees(usize, field32(e.size))) {
        return refuse(who + "the local header's CRC-32 or sizes do not match the central directory");
    }
    const ByteView extraField = h.subspan(LocalSize + n);
    auto extra = parseExtra(extraField);
    // A timestamp present on only one side counts as a difference too. The two extra fields need
    // not be the same byte for byte.
    if (!extra || extra->mtime != e.mtime) {
        return refuse(who + "the local header's extra field does not match the central directory");
    }
    return checkExtraField(e, extraField);
}

Result<> ArchiveReader::headerComplete() {
    const Entry& e = entry_;
    if (auto r = checkLocalHeader(head_, e); !r) {
        refusal_ = std::move(r.error());
        return {};
    }
    // The sink hears of an entry only after its header has held. If it refuses, no data start is
    // recorded.
    if (sink_) {
        if (auto r = fromSink(sink_->begin(e)); !r || refusal_) return r;
    }
    if (dataStarts_.empty()) dataStarts_.reserve(index_.size());
    // pos_ already stands past the header. Entries complete in order, so the position in
    // dataStarts_ is the entry's index.
    dataStarts_.push_back(pos_);
    dataLeft_ = e.size;
    crc_ = 0;
    state_ = State::Data;
    head_.clear();
    return {};
}

// After the signature and the CRC-32 come the stored and the uncompressed size, of 4 bytes each at
// 8 and 12, or of 8 bytes each at 8 and 16 in the 24-byte form. Both must equal the entry's size.
void ArchiveReader::descriptorComplete() {
    const ByteView d = head_;
    const bool wide = d.size() == 24;
    if (le32(d, 0) != DescriptorSig || le32(d, 4) != entry_.crc || readLittleEndian(d, 8, wide ? 8 : 4) != entry_.size ||
        readLittleEndian(d, wide ? 16 : 12, wide ? 8 : 4) != entry_.size) {
        reject(entryWord(entry_.name) + "the data descriptor does not match the central directory");
    }
}

// Each turn first makes the moves that need no byte and only then looks whether input is left. So
// an entry that ends with a piece is finished in the same call, an empty entry passes without a
// data() call, and the archive's last byte leads to Done without another feed(). After a refusal
// the remaining bytes are ignored.
Result<> ArchiveReader::feed(ByteView bytes) {
    while (!refusal_) {
        // States that move on without taking a byte.
        if (state_ == State::LocalHeader && head_.empty() && headNeed_ == 0) {
            // An empty head_ with headNeed_ 0 means between two entries; startEntry() ends that
            // condition by asking for 30 bytes.
            if (current_ == index_.size()) {
                state_ = State::Central;
                if (pos_ != cdOffset_) {
                    reject("the central directory starts at " + std::to_string(cdOffset_) +
                           ", but the last entry ends at " + std::to_string(pos_));
                }
                continue;
            }
            startEntry();
            continue;
        }
        if (state_ == State::Data && dataLeft_ == 0) {
            if (crc_ != entry_.crc) {
                reject(entryWord(entry_.name) + "CRC-32 of its bytes is " + hex32(crc_) +
                       ", the central directory says " + hex32(entry_.crc));
                continue;
            }
            if (entry_.flags & FlagDataDescriptor) {
                state_ = State::Descriptor;
                // The sizes in the descriptor take 8 bytes from the same limit at which the 32-bit
                // fields give way to zip64.
                headNeed_ = entry_.size >= Max32 ? 24 : 16;
                continue;
            }
            state_ = State::Descriptor;
            // Without a descriptor nothing needs to be read: head_ is empty, so the next test
            // holds at once and both kinds of entry end through the same steps.
            headNeed_ = 0;
        }
        if (state_ == State::Descriptor && head_.size() == headNeed_) {
            if (headNeed_ != 0) descriptorComplete();
            if (refusal_) continue;
            if (sink_) {
                if (auto r = fromSink(sink_->end(entry_)); !r) return r;
                if (refusal_) continue;
            }
            ++current_;
            state_ = State::LocalHeader;
            head_.clear();
            headNeed_ = 0;
            continue;
        }
        if (state_ == State::Central && pos_ == length_) {
            state_ = State::Done;
            continue;
        }
        if (bytes.empty()) return {};

        switch (state_) {
            case State::LocalHeader:
            case State::Descriptor: {
                // Takes only what head_ still lacks, so a header or descriptor may be spread over
                // any number of calls.
                const std::size_t n = std::min(headNeed_ - head_.size(), bytes.size());
                head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                bytes = bytes.subspan(n);
                pos_ += n;
                // The fixed part is complete. With a name of 5 bytes and an extra field of 9,
                // headNeed_ goes from 30 to 44. The signature is tested first, so that lengths are
                // not taken from bytes that are no header.
                if (state_ == State::LocalHeader && head_.size() == LocalSize && headNeed_ == LocalSize) {
                    if (le32(ByteView(head_), 0) != LocalSig) {
                        reject(entryWord(entry_.name) + "no local header where the central directory places it");
                        continue;
                    }
                    headNeed_ = LocalSize + le16(head_, 26) + le16(head_, 28);
                }
                if (state_ == State::LocalHeader && head_.size() == headNeed_) {
                    if (auto r = headerComplete(); !r) return r;
                }
                break;
            }
            case State::Data: {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, bytes.size()));
                const ByteView piece = bytes.first(n);
                crc_ = checksum::crc32(crc_, piece);
                // The sink gets the bytes before their CRC-32 can be judged; only end() tells it
                // that they matched.
                if (sink_) {
                    if (auto r = fromSink(sink_->data(piece)); !r) return r;
                }
                bytes = bytes.subspan(n);
                dataLeft_ -= n;
                pos_ += n;
                break;
            }
            case State::Central: {
                // The limit keeps tailChunk_ within tail_, whose chunks together hold exactly the
                // bytes up to length_.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - pos_, bytes.size()));
                ByteView piece = bytes.first(n);
                while (!piece.empty()) {
                    const Bytes& chunk = tail_[tailChunk_];
                    // Compares up to the end of the piece or of the chunk, whichever comes first,
                    // since the two need not line up.
                    const std::size_t m = std::min(piece.size(), chunk.size() - tailAt_);
                    if (std::memcmp(piece.data(), chunk.data() + tailAt_, m) != 0) {
                        reject("the central directory changed while it was read");
                        break;
                    }
                    piece = piece.subspan(m);
                    tailAt_ += m;
                    if (tailAt_ == chunk.size()) {
                        ++tailChunk_;
                        tailAt_ = 0;
                    }
                }
                bytes = bytes.subspan(n);
                pos_ += n;
                break;
            }
            case State::Done:
                reject("bytes follow the end record");
                break;
        }
    }
    return {};
}

Result<> ArchiveReader::finish() {
    // Done is reached only inside feed(), so an archive that open() accepted but that was never
    // fed to its end is refused here.
    if (!refusal_ && state_ != State::Done) reject("ends early, at byte " + std::to_string(pos_));
    // Returns a copy, so refusal() still holds and a second call gives the same answer.
    if (refusal_) return std::unexpected(*refusal_);
    return {};
}

}  // namespace mappack::zip
