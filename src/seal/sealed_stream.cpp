/*
 * Gathers archive bytes into blocks lent by a pipeline, encrypts each block in place and ships it
 * towards the output file. The header opens the first block, write() ships blocks as they fill,
 * and one of the two finishing calls ships what remains, with or without the tag. A failure in
 * sealing or shipping is kept and answers later calls.
 */
#include "seal/sealed_stream.h"

#include <algorithm>

#include <cstring>

namespace mappack {

Result<std::unique_ptr<SealedStream>> SealedStream::start(PackageSealer sealer, fs::File& out, Settings settings) {
    // Room for the tag after a full block.
    BlockPipeline::Settings s;
    s.blockSize = BlockSize + GcmTagSize;
    s.blockCount = settings.blockCount;
    s.out = &out;
    s.syncEvery = SyncEvery;
    s.alsoHash = std::move(settings.alsoHash);
    s.digest = settings.digest;
    auto pipeline = BlockPipeline::start(s);
    if (!pipeline) return passUp(pipeline);
    return std::unique_ptr<SealedStream>(new SealedStream(std::move(sealer), std::move(*pipeline), settings.digest));
}

SealedStream::SealedStream(PackageSealer sealer, std::unique_ptr<BlockPipeline> pipeline, bool digest)
    : sealer_(std::move(sealer)), pipeline_(std::move(pipeline)), digest_(digest) {
    takeBlock();
    const auto header = sealer_.header();
    std::memcpy(current_->bytes.data(), header.data(), header.size());
    // The header counts towards the block's length but stays plain: sealing starts after it.
    len_ = sealedFrom_ = header.size();
}

Result<> SealedStream::remember(Result<> r) {
    if (!r && !failure_) failure_ = r.error();
    return r;
}

void SealedStream::takeBlock() {
    current_ = pipeline_->take();
    len_ = 0;
    sealedFrom_ = 0;
}

Result<> SealedStream::write(ByteView data) {
    if (failure_) return std::unexpected(*failure_);
    while (!data.empty()) {
        if (!current_) takeBlock();
        // Filling stops at BlockSize, leaving the tag's room free. With 10 bytes of space left and
        // 25 given, 10 complete this block and 15 go on to the next.
        const std::size_t n = std::min(data.size(), BlockSize - len_);
        std::memcpy(current_->bytes.data() + len_, data.data(), n);
        len_ += n;
        archiveLength_ += n;
        data = data.subspan(n);
        if (len_ == BlockSize) {
            if (auto r = ship(false); !r) return r;
        }
    }
    return {};
}

// Seals the current block and hands it on.
Result<> SealedStream::ship(bool last) {
    // Needs a current block. Emptying current_ first makes the next write take a new one, even
    // after a failure.
    const BlockPipeline::Block b = *std::exchange(current_, std::nullopt);
    std::span<std::uint8_t> plain = b.bytes.subspan(sealedFrom_, len_ - sealedFrom_);
    if (auto r = remember(sealer_.sealInPlace(plain)); !r) {
        pipeline_->giveBack(b);
        return r;
    }
    if (last) {
        auto tag = sealer_.finish();
        if (!tag) {
            pipeline_->giveBack(b);
            return remember(passUp(tag));
        }
        std::memcpy(b.bytes.data() + len_, tag->data(), tag->size());
        len_ += tag->size();
        tag_ = *tag;
    }
    written_ += len_;
    return remember(pipeline_->ship(b, len_));
}

Result<SealedStream::Sealed> SealedStream::finish() {
    if (failure_) return std::unexpected(*failure_);
    // An archive that ended exactly on a full block left none current, so the tag travels in a
    // block alone.
    if (!current_) takeBlock();
    if (auto r = ship(true); !r) return passUp(r);
    Sealed out;
    out.tag = *tag_;
    out.size = written_;
    if (digest_) {
        auto md5 = pipeline_->finish();
        if (!md5) return passUp(md5);
        out.md5 = *md5;
    } else if (auto r = pipeline_->stop(); !r) {
        return passUp(r);
    }
    return out;
}

Result<> SealedStream::finishUntagged() {
    if (failure_) return std::unexpected(*failure_);
    // No current block means everything written has already been shipped.
    if (current_) {
        if (auto r = ship(false); !r) return r;
    }
    return pipeline_->stop();
}

}  // namespace mappack
