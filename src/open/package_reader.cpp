/*
 * Takes a package apart by position: a header, the encrypted archive, then the tag in the last
 * GcmTagSize bytes. layout() works out where these lie, centralRecords() decrypts pieces of the
 * archive by offset, and pass() uses both before it streams the file in blocks through hashing,
 * decryption and the archive's own checks. release() is for after a pass that filled a list of
 * block digests; it reads the file a second time and compares each block with that list before
 * passing on the decrypted bytes.
 */
#include "open/package_reader.h"

#include <algorithm>
#include <cstring>

#include "core/block_pipeline.h"


namespace mappack {

Result<PackageReader> PackageReader::open(const std::string& path, bool keepWritersOut) {
    auto file = keepWritersOut ? fs::File::openReadKeepingWritersOut(path) : fs::File::openRead(path);
    if (!file) return passUp(file);
    return PackageReader(std::move(*file));
}

Result<> PackageReader::readFull(std::span<std::uint8_t> out, std::uint64_t offset) {
    auto n = file_.readFullAt(out, offset);
    if (!n) return passUp(n);
    if (*n < out.size()) return fail("read " + file_.path() + ": the file ended early; it changed while it was read");
    return {};
}

Result<SealedLayout> PackageReader::layout() {
    auto info = file_.info();
    if (!info) return passUp(info);
    if (info->kind != fs::Kind::Regular) {
        return fail("read " + file_.path() + ": is " + fs::kindName(info->kind) + ", not a package file");
    }
    SealedLayout layout;
    layout.size = info->size;
    SealedHeader header{};
    // A file shorter than the header is read only as far as it goes, so it is refused for its
    // signature or size instead of failing as a read that ended early.
    const auto headerLength = static_cast<std::size_t>(std::min<std::uint64_t>(layout.size, header.size()));
    if (auto r = readFull(std::span(header).first(headerLength), 0); !r) return passUp(r);
    if (!startsWithSignature(ByteView(header).first(headerLength))) {
        return refuse("not a package: it does not start with the signature FF AA FF BB");
    }
    if (layout.size < SealOverhead) {
        return refuse("not a package: " + std::to_string(layout.size) + " bytes, fewer than the " +
                      std::to_string(SealOverhead) + " of an empty package");
    }
    // The size check above keeps this from wrapping below zero. A file of exactly SealOverhead
    // bytes gets length 0 here, and the archive reader then refuses it as too short for an end
    // record.
    layout.length = layout.size - SealOverhead;
    if (layout.length > MaxGcmMessage) return refuse("not a package: too large for a GCM message");
    layout.nonce = *sealedNonce(header);
    return layout;
}

Result<zip::ArchiveReader> PackageReader::centralRecords(const SealingKey& key, const SealedLayout& layout,
                                                         const PathStyle& style) {
    // The callback adds SealedHeaderSize to turn an archive offset into a file offset, while the
    // decryption takes the archive offset itself. It refers to key and layout by reference, so it
    // must not be kept after this call.
    return zip::ArchiveReader::open(
        layout.length,
        [&](std::uint64_t at, std::span<std::uint8_t> out) -> Result<> {
            if (auto r = readFull(out, SealedHeaderSize + at); !r) return r;
            return crypto::gcmDecryptAt(key.bytes(), layout.nonce, at, out, out);
        },
        style);
}

Result<PackageVerdict> PackageReader::pass(const SealingKey& key, ByteSink* plain, zip::EntrySink* sink,
                                           const PathStyle& style, bool digest, BlockDigests* blocks) {
    PackageVerdict verdict;
    auto sealed = layout();
    if (!sealed) return passUp(sealed);
    const std::uint64_t size = sealed->size;
    const auto& nonce = sealed->nonce;
    constexpr std::uint64_t CipherStart = SealedHeaderSize;

    // The central records first, decrypted but not yet authenticated: they
    // steer the checks, and the tag at the end vouches for them or refuses all.
    auto archive = centralRecords(key, *sealed, style);
    if (!archive) return passUp(archive);
    archive->setSink(sink);

    auto decryptor = crypto::GcmDecryptor::create(key.bytes(), nonce);
    if (!decryptor) return passUp(decryptor);
    // The package's MD5 on a thread of its own, beside the decryption;
    // without it, one block of our own, decrypted in place.
    auto started = digest ? BlockPipeline::start({BlockSize, BlockCount}) : std::unique_ptr<BlockPipeline>();
    if (!started) return passUp(started);
    // Without digest, started holds a null pointer and no error, so hasher is null and each use
    // below has to test it.
    BlockPipeline* const hasher = started->get();
    // With a hasher the decrypted bytes go here, since the hasher still needs the block as it was
    // read. Without one this buffer is the block itself.
    AlignedBuffer clear(BlockSize);
    crypto::GcmTag tag{};
    const std::uint64_t tagStart = size - GcmTagSize;

    for (std::uint64_t at = 0; at < size;) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, size - at));
        const BlockPipeline::Block taken = hasher ? hasher->take() : BlockPipeline::Block{clear.span(), 0};
        const auto block = taken.bytes.first(len);
        if (auto r = readFull(block, at); !r) {
            // A block that was taken but not shipped has to be handed back on the way out.
            if (hasher) hasher->giveBack(taken);
            return passUp(r);
        }
        if (counted_) counted_->fetch_add(len, std::memory_order_relaxed);
        // The digests cover the file's raw bytes, header and tag included. They are appended in
        // file order, so blocks must come in empty for release() to find block k at index k.
        if (blocks) {
            auto d = crypto::sha256(block);
            if (!d) {
                if (hasher) hasher->giveBack(taken);
                return passUp(d);
            }
            blocks->push_back(*d);
        }
        if (hasher) {
            if (auto r = hasher->ship(taken, len); !r) return passUp(r);
        }
        // The block stays the hasher's until it gives it back; reading it meanwhile is fine.
        const std::uint64_t from = std::max(at, CipherStart), to = std::min(at + len, tagStart);
        if (from < to) {
            const auto cipherAt = static_cast<std::size_t>(from - at), cipherLength = static_cast<std::size_t>(to - from);
            const ByteView cipher = ByteView(block).subspan(cipherAt, cipherLength);
            const auto out = hasher ? clear.span().first(cipher.size()) : block.subspan(cipherAt, cipherLength);
            if (auto r = decryptor->update(cipher, out); !r) return passUp(r);
            // A refused archive does not end the loop. The decryptor must still see every
            // encrypted byte for the tag to be checked, so that a wrong key is reported as such
            // and not as a broken archive.
            if (!archive->refused()) {
                if (auto r = archive->feed(out); !r) return passUp(r);
                if (plain && !archive->refused()) {
                    if (auto r = plain->write(out); !r) return passUp(r);
                }
            }
        }
        // The tag may be split across the last two blocks, so its bytes are gathered one by one.
        // In-place decryption leaves them untouched, as it stops at tagStart.
        for (std::uint64_t k = std::max(at, tagStart); k < at + len; ++k) tag[k - tagStart] = block[k - at];
        at += len;
    }
    if (hasher) {
        auto md5 = hasher->finish();
        if (!md5) return passUp(md5);
        verdict.md5 = *md5;
    }
    auto authentic = decryptor->verify(tag);
    if (!authentic) return passUp(authentic);
    // The tag is judged before archive->finish(), so a refusal about the archive's contents is
    // only reported for a package that is authentic.
    if (!*authentic) return refuse("wrong key or damaged package: the authentication tag does not match");
    if (auto r = archive->finish(); !r) return passUp(r);
    if (plain) {
        if (auto r = plain->flush(); !r) return passUp(r);
    }
    verdict.archive = std::move(*archive);
    return verdict;
}

// Range decryption does not check the tag; the digests from the earlier pass take its place. On a
// mismatch, the blocks before it have already been written to plain, but plain is not flushed.
Result<> PackageReader::release(const SealingKey& key, const BlockDigests& blocks, ByteSink& plain) {
    auto sealed = layout();
    if (!sealed) return passUp(sealed);
    const std::uint64_t size = sealed->size, tagStart = size - GcmTagSize;
    const auto changed = [](std::uint64_t at) {
        return refuse("the package changed after it was checked (at byte " + std::to_string(at) +
                      "); the output stops there");
    };
    // Grown or shrunk by a block or more; a change within the last block shows in its digest.
    const std::uint64_t checkedBlocks = blocks.size();
    // Compares block counts, rounding up. With 3 blocks of 1048576 bytes recorded, a file now
    // 3145729 bytes long counts 4 and is refused at byte 3145728.
    if ((size + BlockSize - 1) / BlockSize != checkedBlocks) return changed(std::min(size, checkedBlocks * BlockSize));
    auto decryptor = crypto::GcmRangeDecryptor::create(key.bytes(), sealed->nonce);
    if (!decryptor) return passUp(decryptor);
    AlignedBuffer buf(BlockSize);
    for (std::uint64_t at = 0; at < size; at += BlockSize) {
        const auto block = buf.span().first(static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, size - at)));
        auto n = file_.readFullAt(block, at);
        if (!n) return passUp(n);
        if (*n < block.size()) return changed(at + *n);
        if (counted_) counted_->fetch_add(block.size(), std::memory_order_relaxed);
        auto d = crypto::sha256(block);
        if (!d) return passUp(d);
        // The digest tells only that the block differs, so the position reported is the block's
        // start.
        if (*d != blocks[at / BlockSize]) return changed(at);
        const std::uint64_t from = std::max<std::uint64_t>(at, SealedHeaderSize), to = std::min(at + block.size(), tagStart);
        // Comes after the digest check, so that a last block holding only tag bytes is still
        // compared.
        if (from >= to) continue;
        const auto cipher = block.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from));
        if (auto r = decryptor->decryptAt(from - SealedHeaderSize, cipher, cipher); !r) return r;
        if (auto r = plain.write(cipher); !r) return r;
    }
    return plain.flush();
}

}  // namespace mappack
