/*
 * Gives random access to the entries of a sealed package: opening builds an index of the archive
 * inside, and later reads decrypt just the byte ranges asked for. With verification, one full pass
 * fills the index, the data starts and, if asked, the MD5. Without it, only the central records
 * are read, and an entry's local header is checked at its first read. A read goes from read()
 * through dataStart() to readArchive(), which maps archive offsets to file offsets and decrypts in
 * place. The const methods share the decryptor slots, the data starts and the cached MD5, guarded
 * by atomics or a mutex.
 */
#include "open/opened_package.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "core/zip_format.h"

namespace mappack {

namespace {

std::string entryWord(std::string_view name) { return "archive: entry \"" + zip::printableName(name) + "\": "; }

// Little-endian: bytes 50 4B 05 06 give 0x06054B50. The last byte is widened to unsigned before
// its shift, since 0x80 or more would otherwise reach the sign bit of an int. The caller must pass
// at least four bytes.
std::uint32_t le32(ByteView b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24; }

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
    auto layout = p->reader_.layout();
    if (!layout) return passUp(layout);
    // Has to be set before the first readArchive() or md5(), which take the nonce and the file
    // size from it.
    p->layout_ = *layout;
    if (settings.verify) {
        auto verdict = p->reader_.pass(p->key_, settings.plain, nullptr, style, settings.digest);
        if (!verdict) return passUp(verdict);
        const zip::ArchiveReader& archive = *verdict->archive;
        p->index_ = EntryIndex::from(archive);
        p->entriesEnd_ = archive.centralOffset();
        p->dataStarts_ = std::make_unique<std::atomic<std::uint64_t>[]>(archive.entryCount());
        // Every start is filled in here, so dataStart() on a verified package returns at once and
        // reads no local header.
        for (std::size_t i = 0; i < archive.entryCount(); ++i) p->dataStarts_[i] = *archive.dataStart(i);
        p->md5_ = verdict->md5;
        p->verified_ = true;
        return p;
    }
    // Without the tag, a wrong key shows first as an archive without its end record.
    constexpr std::size_t EndSize = 22;
    // The end record must start exactly 22 bytes before the end: in an archive of 1000 bytes, at
    // offset 978. A shorter archive skips this test and is left to centralRecords().
    if (layout->length >= EndSize) {
        std::array<std::uint8_t, EndSize> end{};
        if (auto r = p->readArchive(end, layout->length - EndSize); !r) return passUp(r);
        if (le32(end) != zip::EndSig) {
            return refuse("wrong key or damaged package: the archive has no end record where it ends "
                          "(opened without checking the tag)");
        }
    }
    auto archive = p->reader_.centralRecords(p->key_, *layout, style);
    if (!archive) return passUp(archive);
    if (archive->refusal()) return std::unexpected(*archive->refusal());
    p->index_ = EntryIndex::from(*archive);
    p->entriesEnd_ = archive->centralOffset();
    // The elements start at zero, which dataStart() takes as "not checked yet". Zero cannot be a
    // real start, because a local header precedes the data.
    p->dataStarts_ = std::make_unique<std::atomic<std::uint64_t>[]>(archive->entryCount());
    return p;
}

Result<crypto::Md5Digest> OpenedPackage::md5() const {
    // Held for the whole computation, so that callers arriving together read the file once and the
    // later ones find the stored digest. A failure stores nothing, and the next call tries again.
    std::lock_guard lock(md5Mutex_);
    if (md5_) return *md5_;
    auto md5 = crypto::Md5::create();
    if (!md5) return passUp(md5);
    AlignedBuffer buf(PackageReader::BlockSize);
    // Hashes the package file as it lies on disk, still encrypted, not the archive inside it.
    for (std::uint64_t at = 0; at < layout_.size;) {
        const auto piece = buf.span().first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), layout_.size - at)));
        if (auto r = reader_.readFull(piece, at); !r) return passUp(r);
        if (auto r = md5->update(piece); !r) return passUp(r);
        at += piece.size();
    }
    auto digest = md5->finish();
    if (!digest) return passUp(digest);
    md5_ = *digest;
    return *digest;
}

Result<> OpenedPackage::readArchive(std::span<std::uint8_t> out, std::uint64_t offset) const {
    // The ciphertext lands in the caller's buffer and is decrypted over itself. No tag is checked
    // for such a range.
    if (auto r = reader_.readFull(out, SealedHeaderSize + offset); !r) return r;
    auto decrypt = [&](std::optional<crypto::GcmRangeDecryptor>& d) -> Result<> {
        if (!d) {
            auto made = crypto::GcmRangeDecryptor::create(key_.bytes(), layout_.nonce);
            if (!made) return passUp(made);
            d.emplace(std::move(*made));
        }
        return d->decryptAt(offset, out, out);
    };
    // Threads start at different slots, so that they seldom meet.
    const std::size_t first = std::hash<std::thread::id>{}(std::this_thread::get_id());
    for (std::size_t k = 0; k < SlotCount; ++k) {
        Slot& slot = slots_[(first + k) % SlotCount];
        // The plain load passes over a busy slot without writing to it; the exchange then claims a
        // free one. Its acquire pairs with the release below, so the new holder sees the decryptor
        // as the last one left it.
        if (slot.busy.load(std::memory_order_relaxed) || slot.busy.exchange(true, std::memory_order_acquire)) continue;
        auto r = decrypt(slot.decryptor);
        slot.busy.store(false, std::memory_order_release);
        return r;
    }
    // With every slot taken, the call makes a decryptor for itself instead of waiting.
    std::optional<crypto::GcmRangeDecryptor> own;
    return decrypt(own);
}

// Opened without verification, an entry's local header is read and held to
// its central record when the entry is first read; racing readers agree.
Result<std::uint64_t> OpenedPackage::dataStart(std::size_t i) const {
    if (const std::uint64_t known = dataStarts_[i].load(std::memory_order_acquire)) return known;
    const IndexedEntry& e = index_[i];
    const std::string who = entryWord(index_.nameView(i));
    // The first test keeps the unsigned subtraction from wrapping. With the entries ending at 100,
    // a header at 80 leaves 20 bytes, too few for the fixed part of 30.
    if (e.header > entriesEnd_ || entriesEnd_ - e.header < zip::LocalHeaderSize) {
        return refuse(who + "its local header lies past the start of the central directory");
    }
    Bytes header(zip::LocalHeaderSize);
    if (auto r = readArchive(header, e.header); !r) return passUp(r);
    const zip::Entry central = index_.centralEntry(i);
    if (le32(header) != zip::LocalSig) return refuse(who + "no local header where the central directory places it");
    const std::size_t length = zip::localHeaderLength(header);
    // This bound also keeps the subtraction in the data check below from wrapping.
    if (length > entriesEnd_ - e.header) return refuse(who + "its local header runs into the central directory");
    // Resizing keeps the fixed part already read, so only the rest is fetched: for a header of 35
    // bytes, the last 5.
    header.resize(length);
    if (auto r = readArchive(std::span(header).subspan(zip::LocalHeaderSize), e.header + zip::LocalHeaderSize); !r) {
        return passUp(r);
    }
    if (auto r = zip::checkLocalHeader(header, central); !r) return passUp(r);
    const std::uint64_t start = e.header + length;
    if (e.size > entriesEnd_ - start) return refuse(who + "its data runs past the start of the central directory");
    // Stored only after all checks have held, so a refused entry is checked again, and refused
    // again, at its next read.
    dataStarts_[i].store(start, std::memory_order_release);
    return start;
}

Result<std::size_t> OpenedPackage::read(std::size_t i, std::uint64_t offset, std::span<std::uint8_t> out) const {
    const IndexedEntry& e = index_[i];
    // Even a read of nothing holds the entry's local header to its record, so
    // that every read of an entry that lies is refused.
    auto start = dataStart(i);
    if (!start) return passUp(start);
    // Cuts the read at the entry's end: with size 10 and offset 8, a buffer of 100 gets 2 bytes.
    // An offset at or past the end gives 0, before the subtraction could wrap.
    const auto n = offset >= e.size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), e.size - offset));
    const auto piece = out.first(n);
    if (n > 0) {
        if (auto r = readArchive(piece, *start + offset); !r) return passUp(r);
    }
    // The CRC covers the whole entry, so only a single read that returns all of it can be
    // compared; partial reads go unchecked. An empty entry read at offset 0 is compared too. On a
    // mismatch the bytes are already in the caller's buffer.
    if (offset == 0 && n == e.size && crypto::crc32(0, piece) != e.crc) {
        return refuse(entryWord(index_.nameView(i)) + "its bytes do not match its CRC-32" +
                      (verified_ ? "; the package changed after it was opened" : ""));
    }
    return n;
}

}  // namespace mappack
