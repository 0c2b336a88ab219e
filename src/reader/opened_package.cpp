#include "reader/opened_package.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "base/little_endian.h"
#include "base/threads.h"
#include "platform/crc32.h"
#include "zip/format.h"

namespace mappack {

namespace {

std::string entryWord(std::string_view name) { return "archive: entry \"" + zip::printableName(name) + "\": "; }

std::unexpected<Failure> changedSinceOpen(std::uint64_t at,
                                          const std::source_location& where = std::source_location::current()) {
    return refuse("the package changed after it was opened (at byte " + std::to_string(at) +
                      "): the read returns nothing",
                  where);
}

// Where a reader's blocks pass through on their way to its buffer: a small
// read reads the blocks it touches in one piece.
std::size_t scratchSize(std::size_t blockSize) { return std::max<std::size_t>(2 * blockSize, 64 << 10); }

}  // namespace

Result<std::unique_ptr<OpenedPackage>> OpenedPackage::open(const std::string& path,
                                                           std::span<const std::uint8_t, crypto::AesKeySize> key,
                                                           const Settings& settings) {
    // Kept open for reads at any time: where the host can, nobody writes it meanwhile.
    auto reader = PackageReader::open(path, true);
    if (!reader) return passUp(reader);
    return open(std::move(*reader), key, settings);
}

Result<std::unique_ptr<OpenedPackage>> OpenedPackage::open(PackageReader reader,
                                                           std::span<const std::uint8_t, crypto::AesKeySize> key,
                                                           const Settings& settings) {
    std::unique_ptr<OpenedPackage> p(new OpenedPackage(std::move(reader)));
    std::copy(key.begin(), key.end(), p->key_.mutableBytes().begin());
    const PathStyle& style = settings.style ? *settings.style : hostPaths();
    if (settings.verify) {
        auto verdict = p->reader_.pass(p->key_, settings.plain, nullptr, style, settings.digest, settings.checkBlock,
                                       settings.checkTag);
        if (!verdict) return passUp(verdict);
        // The size and nonce the pass authenticated, never a header read apart from it.
        p->layout_ = verdict->layout;
        p->record_ = std::move(verdict->record);
        zip::ArchiveReader& archive = *verdict->archive;
        p->entriesEnd_ = archive.centralOffset();
        p->dataStarts_ = archive.takeDataStarts();
        if (p->dataStarts_.size() != archive.entryCount()) return fail("read " + p->reader_.path() + ": the pass did not reach every entry");
        p->index_ = EntryIndex::takeFrom(archive);
        p->md5_ = verdict->md5;
        p->verified_ = true;
        return p;
    }
    auto layout = p->reader_.layout();
    if (!layout) return passUp(layout);
    p->layout_ = *layout;
    // Without the tag, a wrong key shows first as an archive without its end record.
    constexpr std::size_t EndSize = 22;
    if (layout->length >= EndSize) {
        std::array<std::uint8_t, EndSize> end{};
        if (auto r = p->readArchive(end, layout->length - EndSize); !r) return passUp(r);
        if (le32(end, 0) != zip::EndSig) {
            return refuse("wrong key or damaged package: the archive has no end record where it ends "
                          "(opened without checking the tag)");
        }
    }
    auto archive = p->reader_.centralRecords(p->key_, *layout, style);
    if (!archive) return passUp(archive);
    if (archive->refusal()) return std::unexpected(*archive->refusal());
    p->entriesEnd_ = archive->centralOffset();
    p->dataStarts_.assign(archive->entryCount(), 0);
    p->index_ = EntryIndex::takeFrom(*archive);
    return p;
}

Result<crypto::Md5Digest> OpenedPackage::md5() const {
    {
        std::lock_guard lock(md5Mutex_);
        if (md5_) return *md5_;
    }
    // The file is read without the lock, so that nobody waits on a read of
    // the whole file: threads that ask at once each read it.
    auto md5 = crypto::Md5::create();
    if (!md5) return passUp(md5);
    AlignedBuffer buf(PackageReader::BlockSize);
    Tools tools;
    for (std::uint64_t at = 0; at < layout_.size;) {
        const auto piece = buf.span().first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), layout_.size - at)));
        if (auto r = record_ ? readHeld(tools, piece, at) : reader_.readFull(piece, at); !r) return passUp(r);
        if (auto r = md5->update(piece); !r) return passUp(r);
        at += piece.size();
    }
    auto digest = md5->finish();
    if (!digest) return passUp(digest);
    std::lock_guard lock(md5Mutex_);
    if (!md5_) md5_ = *digest;
    return *md5_;
}

Result<> OpenedPackage::readHeld(Tools& tools, std::span<std::uint8_t> out, std::uint64_t at) const {
    const BlockRecord& record = *record_;
    if (!tools.mac) {
        auto made = record.mac();
        if (!made) return passUp(made);
        tools.mac.emplace(std::move(*made));
    }
    const std::uint64_t size = record.blockSize();
    if (at % size != 0) return fail("read " + reader_.path() + ": not at a block's start");
    auto n = reader_.readAt(out, at);
    if (!n) return passUp(n);
    if (*n < out.size()) return changedSinceOpen(at + *n);  // cut short
    for (std::size_t done = 0; done < out.size();) {
        const std::uint64_t i = (at + done) / size;
        const std::size_t length = record.blockLength(i);
        if (out.size() - done < length) return fail("read " + reader_.path() + ": not up to a block's end");
        auto same = record.holds(*tools.mac, i, ByteView(out).subspan(done, length));
        if (!same) return passUp(same);
        if (!*same) return changedSinceOpen(i * size);
        done += length;
    }
    return {};
}

Result<> OpenedPackage::readWith(Tools& tools, std::span<std::uint8_t> out, std::uint64_t offset) const {
    if (!tools.decryptor) {
        auto made = crypto::GcmRangeDecryptor::create(key_.bytes(), layout_.nonce);
        if (!made) return passUp(made);
        tools.decryptor.emplace(std::move(*made));
    }
    if (!record_) {
        if (auto r = reader_.readFull(out, SealedHeaderSize + offset); !r) return r;
        return tools.decryptor->decryptAt(offset, out, out);
    }
    // Verified: the blocks the read touches are read whole and held to the
    // open's record before anything is decrypted into out.
    const std::uint64_t size = record_->blockSize();
    const std::uint64_t begin = SealedHeaderSize + offset, end = begin + out.size();
    const std::uint64_t spanStart = begin / size * size;
    const std::uint64_t spanEnd = std::min((end + size - 1) / size * size, layout_.size);
    record_->prefetch(spanStart / size, (spanEnd - 1) / size);
    if (!tools.scratch) tools.scratch.emplace(scratchSize(record_->blockSize()));
    const auto scratch = tools.scratch->span();
    if (spanEnd - spanStart <= scratch.size()) {
        const auto blocks = scratch.first(static_cast<std::size_t>(spanEnd - spanStart));
        if (auto r = readHeld(tools, blocks, spanStart); !r) return r;
        return tools.decryptor->decryptAt(offset, ByteView(blocks).subspan(static_cast<std::size_t>(begin - spanStart), out.size()), out);
    }
    // A large read: the whole blocks within it straight into out, the ends
    // through the scratch; out is decrypted in place once all of it held.
    const std::uint64_t innerStart = (begin + size - 1) / size * size, innerEnd = end / size * size;
    auto throughScratch = [&](std::uint64_t from, std::uint64_t to) -> Result<> {
        const std::uint64_t blockAt = from / size * size;
        const auto block = scratch.first(record_->blockLength(blockAt / size));
        if (auto r = readHeld(tools, block, blockAt); !r) return r;
        std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(from - blockAt), to - from,
                    out.begin() + static_cast<std::ptrdiff_t>(from - begin));
        return {};
    };
    if (begin < innerStart) {
        if (auto r = throughScratch(begin, innerStart); !r) return r;
    }
    if (innerStart < innerEnd) {
        const auto inner = out.subspan(static_cast<std::size_t>(innerStart - begin), static_cast<std::size_t>(innerEnd - innerStart));
        if (auto r = readHeld(tools, inner, innerStart); !r) return r;
    }
    if (innerEnd < end) {
        if (auto r = throughScratch(innerEnd, end); !r) return r;
    }
    return tools.decryptor->decryptAt(offset, out, out);
}

Result<> OpenedPackage::readArchive(std::span<std::uint8_t> out, std::uint64_t offset) const {
    // Each thread starts at the slot it last took: once a few threads have
    // met, each keeps to one slot of its own, its key schedules and buffers
    // in its own core's cache, its flag written by it alone.
    thread_local std::size_t last = std::hash<std::thread::id>{}(std::this_thread::get_id());
    for (std::size_t k = 0; k < SlotCount; ++k) {
        const std::size_t at = (last + k) % SlotCount;
        Slot& slot = slots_[at];
        if (slot.busy.load(std::memory_order_relaxed) || slot.busy.exchange(true, std::memory_order_acquire)) continue;
        last = at;
        auto r = orOutOfMemory([&] { return readWith(slot.tools, out, offset); });
        slot.busy.store(false, std::memory_order_release);
        return r;
    }
    Tools own;
    return readWith(own, out, offset);
}

// Opened without verification, an entry's local header is read and held to
// its central record when the entry is first read; racing readers agree.
Result<std::uint64_t> OpenedPackage::dataStart(std::size_t i) const {
    // The compilers' atomic built-ins on the plain array the pass filled:
    // std::atomic_ref is missing from one of the standard libraries built with.
    if (const std::uint64_t known = __atomic_load_n(&dataStarts_[i], __ATOMIC_ACQUIRE)) return known;
    const IndexedEntry& e = index_[i];
    const std::string who = entryWord(index_.nameView(i));
    if (e.header > entriesEnd_ || entriesEnd_ - e.header < zip::LocalHeaderSize) {
        return refuse(who + "its local header lies past the start of the central directory");
    }
    Bytes header(zip::LocalHeaderSize);
    if (auto r = readArchive(header, e.header); !r) return passUp(r);
    const zip::Entry central = index_.centralEntry(i);
    if (le32(header, 0) != zip::LocalSig) return refuse(who + "no local header where the central directory places it");
    const std::size_t length = zip::localHeaderLength(header);
    if (length > entriesEnd_ - e.header) return refuse(who + "its local header runs into the central directory");
    header.resize(length);
    if (auto r = readArchive(std::span(header).subspan(zip::LocalHeaderSize), e.header + zip::LocalHeaderSize); !r) {
        return passUp(r);
    }
    if (auto r = zip::checkLocalHeader(header, central); !r) return passUp(r);
    const std::uint64_t start = e.header + length;
    if (e.size > entriesEnd_ - start) return refuse(who + "its data runs past the start of the central directory");
    __atomic_store_n(&dataStarts_[i], start, __ATOMIC_RELEASE);
    return start;
}

Result<std::size_t> OpenedPackage::read(std::size_t i, std::uint64_t offset, std::span<std::uint8_t> out) const {
    const IndexedEntry& e = index_[i];
    // Even a read of nothing holds the entry's local header to its record, so
    // that every read of an entry that lies is refused.
    auto start = dataStart(i);
    if (!start) return passUp(start);
    const auto n = offset >= e.size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), e.size - offset));
    const auto piece = out.first(n);
    if (n > 0) {
        if (auto r = readArchive(piece, *start + offset); !r) {
            std::fill(piece.begin(), piece.end(), std::uint8_t{0});
            return passUp(r);
        }
    }
    if (offset == 0 && n == e.size && checksum::crc32(0, piece) != e.crc) {
        std::fill(piece.begin(), piece.end(), std::uint8_t{0});
        return refuse(entryWord(index_.nameView(i)) + "its bytes do not match its CRC-32" +
                      (verified_ ? "; the package changed after it was opened" : ""));
    }
    return n;
}

}  // namespace mappack
