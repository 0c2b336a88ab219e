/*
 * Builds a zip of stored entries as a stream that is never rewound. The append functions only lay
 * out record bytes in a buffer, while Writer decides when they go to the sink and keeps offset_ in
 * step with what the sink took. Each entry goes out as local header, data and, for files, a
 * descriptor with the CRC and size learned on the way. Its central record is kept aside in chunks,
 * older ones moving to an optional CentralSpill, until finish() writes them behind the last entry,
 * followed by the end records.
 */
#include "zip/writer.h"

#include <algorithm>

#include "base/little_endian.h"
#include "platform/crc32.h"

namespace mappack::zip {

namespace {

class Record {
public:
    explicit Record(Bytes& b) : b_(b) {}
    Record& u16(std::uint16_t v) { return le(v, 2); }
    Record& u32(std::uint32_t v) { return le(v, 4); }
    Record& u64(std::uint64_t v) { return le(v, 8); }
    Record& text(std::string_view s) {
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }

private:
    Record& le(std::uint64_t v, std::size_t width) {
        appendLittleEndian(b_, v, width);
        return *this;
    }
    Bytes& b_;
};

constexpr std::uint16_t VersionMadeBy = 0x0314;  // Unix, 2.0
constexpr std::uint16_t Version20 = 20;
constexpr std::uint16_t Version45 = 45;
// Both lengths include the 4 bytes of id and length: 4 + 1 flag byte + 4 bytes of time = 9, and 4
// + three 64-bit values = 28.
constexpr std::uint16_t ExtTimeLen = 9;
constexpr std::uint16_t Zip64Len = 28;

void extendedTimestamp(Record& r, std::uint32_t mtime) {
    r.u16(ExtTimeId).u16(5);
    r.text(std::string_view("\x01", 1));
    r.u32(mtime);
}

// A size equal to Max32 counts too, because that value in a 32-bit field means the real one is in
// the Zip64 extra.
bool sizeNeedsZip64(std::uint64_t size) { return size >= Max32; }

}  // namespace

bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80, and
        // is refused; E2 82 AC gives 0x20AC, above 0x800, and passes.
        std::uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the name is refused before its missing bytes are read.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool nameNeedsUtf8Flag(std::string_view name) {
    // Names are mostly plain: one pass without early exit, which the compiler
    // vectorizes, and the UTF-8 check only for the rest. A deep tree's names
    // are long.
    // Bytes of one width throughout: a bool in the loop keeps it scalar.
    unsigned char outside = 0;
    // For '}' 0x7D - 0x20 is 0x5D and passes; '~' gives 0x5E and is marked. The backslash lies
    // inside the range, so it has its own test.
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // Below 0x20 wraps past 0x5D too.
        outside |= static_cast<unsigned char>(static_cast<unsigned char>(c - 0x20) > 0x5D) |
                   static_cast<unsigned char>(c == 0x5C);
    }
    return outside != 0 && isValidUtf8(name);
}

void appendLocalHeader(Bytes& out, const EntryHeader& h) {
    Record r(out);
    r.u32(LocalSig).u16(Version20).u16(h.flags).u16(0).u16(h.dosTime).u16(h.dosDate);
    // CRC and sizes follow in the data descriptor.
    r.u32(0).u32(0).u32(0);
    // The cast relies on createEntry having refused names over MaxNameLength.
    r.u16(static_cast<std::uint16_t>(h.name.size())).u16(ExtTimeLen);
    r.text(h.name);
    extendedTimestamp(r, h.mtime);
}

void appendDataDescriptor(Bytes& out, std::uint32_t crc, std::uint64_t size) {
    Record r(out);
    r.u32(DescriptorSig).u32(crc);
    if (sizeNeedsZip64(size)) {
        r.u64(size).u64(size);
    } else {
        r.u32(static_cast<std::uint32_t>(size)).u32(static_cast<std::uint32_t>(size));
    }
}

void appendCentralHeader(Bytes& out, const EntryHeader& h) {
    const bool zip64 = sizeNeedsZip64(h.size) || h.offset >= Max32;
    const bool bigFile = !h.isDir && sizeNeedsZip64(h.size);
    Record r(out);
    r.u32(CentralSig).u16(VersionMadeBy).u16(bigFile ? Version45 : Version20);
    r.u16(h.flags).u16(0).u16(h.dosTime).u16(h.dosDate);
    r.u32(h.crc);
    // One large value moves all three into the extra, so a small file at a large offset has Max32
    // in its size fields as well.
    const auto size32 = zip64 ? Max32 : static_cast<std::uint32_t>(h.size);
    r.u32(size32).u32(size32);
    r.u16(static_cast<std::uint16_t>(h.name.size()));
    r.u16(zip64 ? ExtTimeLen + Zip64Len : ExtTimeLen);
    r.u16(0).u16(0).u16(0);  // comment length, disk number, internal attributes
    r.u32(h.externalAttrs);
    r.u32(h.offset >= Max32 ? Max32 : static_cast<std::uint32_t>(h.offset));
    r.text(h.name);
    extendedTimestamp(r, h.mtime);
    if (zip64) r.u16(Zip64Id).u16(24).u64(h.size).u64(h.size).u64(h.offset);
}

void appendEndRecords(Bytes& out, std::uint64_t entries, std::uint64_t cdSize, std::uint64_t cdOffset) {
    const bool zip64 = entries >= Max16 || cdSize >= Max32 || cdOffset >= Max32;
    Record r(out);
    if (zip64) {
        // The Zip64 end record starts right behind the directory, and the locator has to point
        // there.
        const std::uint64_t recordOffset = cdOffset + cdSize;
        // 44 counts what follows the length field itself: two 16-bit versions, two 32-bit disk
        // numbers and four 64-bit values, 12 + 32.
        r.u32(Zip64EndSig).u64(44).u16(Version45).u16(Version45).u32(0).u32(0);
        r.u64(entries).u64(entries).u64(cdSize).u64(cdOffset);
        r.u32(Zip64LocatorSig).u32(0).u64(recordOffset).u32(1);
    }
    const auto count16 = zip64 ? Max16 : static_cast<std::uint16_t>(entries);
    r.u32(EndSig).u16(0).u16(0).u16(count16).u16(count16);
    r.u32(zip64 ? Max32 : static_cast<std::uint32_t>(cdSize));
    r.u32(zip64 ? Max32 : static_cast<std::uint32_t>(cdOffset));
    r.u16(0);
}

namespace {
// Also the spill's unit of reading back.
constexpr std::size_t CentralChunk = 256 << 10;
}  // namespace

Result<> Writer::emitScratch() {
    auto r = out_.write(scratch_);
    // Offsets count only bytes the sink took.
    if (r) offset_ += scratch_.size();
    // Emptied on failure too, or the next record would be appended to the refused bytes.
    scratch_.clear();
    return r;
}

// Keeps the first failure and hands r back, so that callers can return it directly. Later appends
// and copies then report that same failure.
Result<> CentralSpill::remember(Result<> r) {
    if (!r && !failure_) failure_ = r.error();
    return r;
}

Result<> CentralSpill::append(ByteView records) {
    if (failure_) return std::unexpected(*failure_);
    if (!file_) {
        auto made = make_();
        if (!made) return remember(passUp(made));
        file_ = *made;
    }
    if (auto r = file_->write(records); !r) return remember(std::move(r));
    size_ += records.size();
    return {};
}

Result<> CentralSpill::copyTo(ByteSink& out) {
    if (failure_) return std::unexpected(*failure_);
    // Nothing was appended, so file_ may still be null.
    if (size_ == 0) return {};
    Bytes buf(CentralChunk);
    for (std::uint64_t at = 0; at < size_;) {
        // The minimum is taken in 64 bits before narrowing. 600 KiB are read as 256, 256 and 88
        // KiB.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - at));
        auto piece = std::span(buf).first(want);
        auto n = file_->readFullAt(piece, at);
        if (!n) return remember(passUp(n));
        if (*n < want) return remember(fail("read " + file_->path() + ": unexpected end of file"));
        // A failure of the sink is not remembered: the spill's file is still whole.
        if (auto r = out.write(piece); !r) return r;
        at += want;
    }
    return {};
}

Result<> Writer::keepCentral(const EntryHeader& h) {
    // Upper bound of one record, with 46 fixed bytes: a 5-byte name needs at most 46 + 5 + 9 + 28
    // = 88.
    const std::size_t most = 46 + h.name.size() + ExtTimeLen + Zip64Len;
    // Chunks no larger than the threshold, so that a small one spills.
    const std::size_t chunk = spill_ ? std::clamp<std::size_t>(spill_->threshold(), 1, CentralChunk) : CentralChunk;
    // A record never straddles two chunks. The spill is looked at only here, and takes all chunks
    // at once, so the file holds the older records and central_ the newer ones.
    if (central_.empty() || central_.back().size() + most > chunk) {
        if (spill_ && held_ >= spill_->threshold()) {
            for (Bytes& chunk : central_) {
                if (auto r = spill_->append(chunk); !r) return r;
            }
            // Kept for the next chunks: fresh memory costs a page fault per page.
            for (Bytes& chunk : central_) {
                chunk.clear();
                spare_.push_back(std::move(chunk));
            }
            central_.clear();
            held_ = 0;
        }
        if (spare_.empty()) {
            central_.emplace_back();
        } else {
            central_.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
        // A record longer than a chunk gets a chunk of its own size.
        central_.back().reserve(std::max(chunk, most));
    }
    const std::size_t before = central_.back().size();
    appendCentralHeader(central_.back(), h);
    const std::size_t added = central_.back().size() - before;
    held_ += added;
    centralSize_ += added;
    ++entries_;
    return {};
}

Result<> Writer::closeEntry() {
    if (!fileOpen_) return {};
    // Cleared before anything can fail, so that a later call cannot list the entry twice.
    fileOpen_ = false;
    if (auto r = keepCentral(open_); !r) return r;
    appendDataDescriptor(scratch_, open_.crc, open_.size);
    return emitScratch();
}

Result<> Writer::createEntry(EntryHeader h) {
    // Checked first, so a refused name leaves the open entry as it was.
    if (h.name.size() > MaxNameLength) return fail("zip: FileHeader.Name too long");
    if (auto r = closeEntry(); !r) return r;
    h.crc = 0;
    h.size = 0;
    // Read after closeEntry, whose descriptor moves offset_. Behind a "./" entry at 0 this is 30 +
    // 2 + 9 = 41.
    h.offset = offset_;
    appendLocalHeader(scratch_, h);
    // A directory has no data and no descriptor, so its central record is final already.
    if (h.isDir) {
        if (auto r = keepCentral(h); !r) return r;
    } else {
        open_ = std::move(h);
        fileOpen_ = true;
    }
    return emitScratch();
}

Result<> Writer::write(ByteView data) {
    if (!fileOpen_) return fail("zip: write to directory");
    auto r = out_.write(data);
    if (!r) return r;
    open_.crc = checksum::crc32(open_.crc, data);
    open_.size += data.size();
    offset_ += data.size();
    return r;
}

Result<> Writer::finish() {
    if (finished_) return {};
    finished_ = true;
    if (auto r = closeEntry(); !r) return r;
    // Taken once the last descriptor is out and before the directory moves offset_ on.
    const std::uint64_t cdOffset = offset_;
    if (spill_) {
        if (auto r = spill_->copyTo(out_); !r) return r;
        offset_ += spill_->size();
    }
    for (Bytes& chunk : central_) {
        if (auto r = out_.write(chunk); !r) return r;
        offset_ += chunk.size();
        // Frees the chunk's memory at once; clear() would keep its capacity.
        Bytes().swap(chunk);
    }
    appendEndRecords(scratch_, entries_, centralSize_, cdOffset);
    if (auto r = emitScratch(); !r) return r;
    return out_.flush();
}

}  // namespace mappack::zip
