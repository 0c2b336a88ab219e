#include "reader/package_reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "base/little_endian.h"
#include "base/threads.h"
#include "core/block_pipeline.h"
#include "core/worker.h"
#include "platform/random.h"

namespace mappack {

namespace {

// Block i's nonce: its index. Every block has its own, under a key of its record's own.
std::array<std::uint8_t, GcmSize> blockNonce(std::uint64_t i) {
    std::array<std::uint8_t, GcmSize> n{};
    storeLittleEndian(std::span(n).first(8), i);
    return n;
}

// The pass hands over a piece, and waits for one, every few dozen
// microseconds: each side looks again for a while before it sleeps, as a
// sleeper's wake-up would cost the other side about as much.
constexpr int SpinLimit = 20000;  // some tens of microseconds
template <typename Ready>
void awhile(Ready ready) {
    for (int i = 0; i < SpinLimit && !ready(); ++i) {
    }
}

// A recorder's thread: optional, since the pass tags each piece itself
// where none can start. Declared last in its owner, it is stopped, woken and
// joined before anything it uses goes.
template <typename R>
Result<Worker> startRecorder(R* r) {
    return Worker::start("recorder", Worker::Need::Optional, [r](StopToken stop) { return r->loop(stop); },
                         [r] { r->wake(); });
}

// Tags the blocks of each piece a pass reads, on a thread of its own, while
// the pass decrypts the same piece and reads the next. Where no thread can
// start, the pass tags each piece itself when it gives it: slower, the same
// record.
class Recorder {
    template <typename R>
    friend Result<Worker> startRecorder(R* r);

public:
    static Result<std::unique_ptr<Recorder>> start(BlockRecord& record) {
        auto mac = record.mac();
        if (!mac) return passUp(mac);
        std::unique_ptr<Recorder> r(new Recorder(record, std::move(*mac)));
        auto thread = startRecorder(r.get());
        if (!thread) return passUp(thread);
        r->thread_ = std::move(*thread);
        return r;
    }
    // piece lies at at in the file, at a block's start; it must stay as it
    // is until waitFor() of the number returned has returned.
    std::uint64_t give(ByteView piece, std::uint64_t at) {
        if (!thread_.running()) {
            if (!failure_) {
                if (auto r = tagPiece(piece, at); !r) failure_ = r.error();
            }
            return ++given_;
        }
        std::uint64_t n = 0;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({piece, at});
            n = ++given_;
            queued_.store(n, std::memory_order_release);
            wake = recorderSleeps_;
        }
        if (wake) changed_.notify_all();
        return n;
    }
    // Waits until piece n and every one before it are tagged; the first failure stays.
    Result<> waitFor(std::uint64_t n) {
        if (thread_.running()) {
            awhile([&] { return tagged_.load(std::memory_order_acquire) >= n; });
            std::unique_lock lock(mutex_);
            passSleeps_ = true;
            changed_.wait(lock, [&] { return done_ >= n || failed_; });
            passSleeps_ = false;
            const bool failed = failed_;
            lock.unlock();
            // The recorder has ended with its failure.
            if (failed) {
                if (auto r = thread_.join(); !r) failure_ = std::move(r.error());
            }
        }
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

private:
    struct Piece {
        ByteView bytes;
        std::uint64_t at = 0;
    };
    Recorder(BlockRecord& record, crypto::Gmac mac) : record_(record), mac_(std::move(mac)) {}
    void wake() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    Result<> loop(StopToken stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty() && !stop.stop_requested()) {
                lock.unlock();
                awhile([&] { return queued_.load(std::memory_order_acquire) > taken_ || stop.stop_requested(); });
                lock.lock();
            }
            recorderSleeps_ = true;
            changed_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
            recorderSleeps_ = false;
            if (stop.stop_requested()) return {};
            const Piece piece = queue_.front();
            queue_.pop_front();
            ++taken_;
            lock.unlock();
            Result<> r = orOutOfMemory([&] { return tagPiece(piece.bytes, piece.at); });
            lock.lock();
            if (!r) {
                failed_ = true;
                if (passSleeps_) changed_.notify_all();
                return r;
            }
            ++done_;
            tagged_.store(done_, std::memory_order_release);
            if (passSleeps_) changed_.notify_all();
        }
    }
    Result<> tagPiece(ByteView piece, std::uint64_t at) { return record_.notePiece(mac_, at, piece); }

    BlockRecord& record_;
    crypto::Gmac mac_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    std::uint64_t given_ = 0;
    std::uint64_t taken_ = 0;  // the recorder's own
    std::uint64_t done_ = 0;
    bool failed_ = false;  // the recorder has ended on a failure, which joining it gives
    bool recorderSleeps_ = false;
    bool passSleeps_ = false;
    // The counts again, for the side that looks before it sleeps.
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<std::uint64_t> tagged_{0};
    // The pass's own: what it tagged itself, or what the recorder ended with.
    std::optional<Failure> failure_;
    Worker thread_;
};

// Reads a file from its start a piece at a time on a thread of its own, into
// buffers of its own, and tags each piece's blocks there, ahead of the pass
// that then decrypts the very bytes it tagged: the bytes stay in the cache
// of the core that read them, and the pass only reads them. Where no
// thread can start, next() reads and tags the piece itself.
class RecordingReader {
    template <typename R>
    friend Result<Worker> startRecorder(R* r);

public:
    using ReadFn = std::function<Result<>(std::span<std::uint8_t> out, std::uint64_t at)>;
    static constexpr std::size_t Piece = 256 << 10;
    static constexpr std::size_t Buffers = 4;

    static Result<std::unique_ptr<RecordingReader>> start(ReadFn read, BlockRecord& record) {
        auto mac = record.mac();
        if (!mac) return passUp(mac);
        const std::size_t piece = std::max(Piece, record.blockSize());
        std::unique_ptr<RecordingReader> r(new RecordingReader(std::move(read), record, std::move(*mac), piece));
        auto thread = startRecorder(r.get());
        if (!thread) return passUp(thread);
        r->thread_ = std::move(*thread);
        return r;
    }
    // The next piece of the file, read and tagged; it stays as it is until
    // the next call. The first failure stays.
    Result<std::span<std::uint8_t>> next() {
        const std::uint64_t k = handed_++;
        if (failure_) return std::unexpected(*failure_);
        if (!thread_.running()) {
            const auto piece = pieceAt(k, 0);
            if (auto r = readAndTag(piece, k); !r) return passUp(r);
            return piece;
        }
        std::unique_lock lock(mutex_);
        if (k > 0) {
            freed_ = k;  // the piece handed out before is the reader's again
            if (readerSleeps_) changed_.notify_all();
        }
        if (ready_ <= k && !failed_) {
            lock.unlock();
            awhile([&] { return readyNow_.load(std::memory_order_acquire) > k; });
            lock.lock();
            passSleeps_ = true;
            changed_.wait(lock, [&] { return ready_ > k || failed_; });
            passSleeps_ = false;
        }
        if (ready_ <= k) {
            // The reader has ended with its failure.
            lock.unlock();
            Result<> r = thread_.join();
            if (r) return fail("read ahead: the recorder ended early");
            failure_ = r.error();
            return std::unexpected(std::move(r.error()));
        }
        return pieceAt(k, k % Buffers);
    }

private:
    RecordingReader(ReadFn read, BlockRecord& record, crypto::Gmac mac, std::size_t piece)
        : read_(std::move(read)), record_(record), mac_(std::move(mac)), piece_(piece) {
        for (auto& b : buffers_) b.emplace(piece);
    }
    void wake() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    std::span<std::uint8_t> pieceAt(std::uint64_t k, std::size_t buffer) {
        const std::uint64_t at = k * piece_;
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, record_.fileSize() - std::min(at, record_.fileSize())));
        return buffers_[buffer]->span().first(length);
    }
    Result<> readAndTag(std::span<std::uint8_t> piece, std::uint64_t k) {
        const std::uint64_t at = k * piece_;
        if (auto r = read_(piece, at); !r) return r;
        return record_.notePiece(mac_, at, piece);
    }
    Result<> loop(StopToken stop) {
        const std::uint64_t pieces = (record_.fileSize() + piece_ - 1) / piece_;
        std::unique_lock lock(mutex_);
        for (std::uint64_t k = 0; k < pieces; ++k) {
            // Buffer k % Buffers is free once the pass has moved past piece k - Buffers.
            if (k >= Buffers + freed_ && !stop.stop_requested()) {
                readerSleeps_ = true;
                changed_.wait(lock, [&] { return stop.stop_requested() || k < Buffers + freed_; });
                readerSleeps_ = false;
            }
            if (stop.stop_requested()) return {};
            lock.unlock();
            Result<> r = orOutOfMemory([&] { return readAndTag(pieceAt(k, k % Buffers), k); });
            lock.lock();
            if (!r) {
                failed_ = true;
                if (passSleeps_) changed_.notify_all();
                return r;
            }
            ready_ = k + 1;
            readyNow_.store(ready_, std::memory_order_release);
            if (passSleeps_) changed_.notify_all();
        }
        return {};
    }

    ReadFn read_;
    BlockRecord& record_;
    crypto::Gmac mac_;
    const std::size_t piece_;
    std::optional<AlignedBuffer> buffers_[Buffers];
    std::uint64_t handed_ = 0;  // the pass's own
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t ready_ = 0;  // pieces read and tagged
    std::uint64_t freed_ = 0;  // pieces the pass is done with
    std::atomic<std::uint64_t> readyNow_{0};
    bool readerSleeps_ = false;
    bool passSleeps_ = false;
    bool failed_ = false;  // the reader has ended on a failure, which joining it gives
    // The pass's own: what the reader ended with, once joined.
    std::optional<Failure> failure_;
    Worker thread_;
};

// What a pass 2 that met a change says, and what comes of it for its caller.
std::unexpected<Failure> changedAfterCheck(std::uint64_t at, std::string_view outcome,
                                           const std::source_location& where = std::source_location::current()) {
    return refuse("the package changed after it was checked (at byte " + std::to_string(at) + ")" + std::string(outcome),
                  where);
}

constexpr std::string_view OutputStops = "; the output stops there";
constexpr std::string_view NothingInPlace = "; nothing of it is put in place";

}  // namespace

Result<BlockRecord> BlockRecord::make(std::uint64_t fileSize, std::size_t blockSize, std::size_t tagSize) {
    if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0 || blockSize > PackageReader::BlockSize) {
        return fail("block record: a block size of " + std::to_string(blockSize) + " bytes");
    }
    if (tagSize < 8 || tagSize > crypto::GcmTagSize) return fail("block record: tags of " + std::to_string(tagSize) + " bytes");
    BlockRecord r;
    if (auto k = platform::fillRandom(r.key_); !k) return passUp(k);
    r.fileSize_ = fileSize;
    r.blockSize_ = blockSize;
    r.tagSize_ = tagSize;
    r.tags_.resize(static_cast<std::size_t>((fileSize + blockSize - 1) / blockSize) * tagSize);
    return r;
}

BlockRecord::~BlockRecord() { crypto::secureWipe(key_); }

Result<crypto::Gmac> BlockRecord::mac() const { return crypto::Gmac::create(key_); }

Result<> BlockRecord::note(crypto::Gmac& mac, std::uint64_t i, ByteView bytes) {
    if (i >= blockCount() || bytes.size() != blockLength(i)) return fail("block record: no block " + std::to_string(i) + " of that length");
    auto tag = mac.tag(blockNonce(i), bytes);
    if (!tag) return passUp(tag);
    std::copy_n(tag->begin(), tagSize_, tags_.begin() + static_cast<std::ptrdiff_t>(i * tagSize_));
    return {};
}

Result<> BlockRecord::notePiece(crypto::Gmac& mac, std::uint64_t at, ByteView piece) {
    for (std::size_t j = 0; j < piece.size(); j += blockSize_) {
        if (auto r = note(mac, (at + j) / blockSize_, piece.subspan(j, std::min(blockSize_, piece.size() - j))); !r) {
            return r;
        }
    }
    return {};
}

Result<bool> BlockRecord::holds(crypto::Gmac& mac, std::uint64_t i, ByteView bytes) const {
    if (i >= blockCount() || bytes.size() != blockLength(i)) return false;
    auto tag = mac.tag(blockNonce(i), bytes);
    if (!tag) return passUp(tag);
    return crypto::sameTag(ByteView(*tag).first(tagSize_), ByteView(tags_).subspan(static_cast<std::size_t>(i * tagSize_), tagSize_));
}

Result<PackageReader> PackageReader::open(const std::string& path, bool keepWritersOut) {
    auto file = keepWritersOut ? fs::File::openReadKeepingWritersOut(path) : fs::File::openRead(path);
    if (!file) return passUp(file);
    return PackageReader(std::move(*file));
}

Result<std::size_t> PackageReader::readAt(std::span<std::uint8_t> out, std::uint64_t offset) {
    auto n = file_.readFullAt(out, offset);
    if (afterRead_) afterRead_(offset, out.size());
    return n;
}

Result<> PackageReader::readFull(std::span<std::uint8_t> out, std::uint64_t offset) {
    auto n = readAt(out, offset);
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
    const auto headerLength = static_cast<std::size_t>(std::min<std::uint64_t>(layout.size, header.size()));
    if (auto r = readFull(std::span(header).first(headerLength), 0); !r) return passUp(r);
    if (!startsWithSignature(ByteView(header).first(headerLength))) {
        return refuse("not a package: it does not start with the signature FF AA FF BB");
    }
    if (layout.size < SealOverhead) {
        return refuse("not a package: " + std::to_string(layout.size) + " bytes, fewer than the " +
                      std::to_string(SealOverhead) + " of an empty package");
    }
    layout.length = layout.size - SealOverhead;
    if (layout.length > MaxGcmMessage) return refuse("not a package: too large for a GCM message");
    layout.nonce = *sealedNonce(header);
    return layout;
}

Result<zip::ArchiveReader> PackageReader::centralRecords(const SealingKey& key, const SealedLayout& layout,
                                                         const PathStyle& style) {
    return zip::ArchiveReader::open(
        layout.length,
        [&](std::uint64_t at, std::span<std::uint8_t> out) -> Result<> {
            if (auto r = readFull(out, SealedHeaderSize + at); !r) return r;
            return crypto::gcmDecryptAt(key.bytes(), layout.nonce, at, out, out);
        },
        style);
}

Result<PackageVerdict> PackageReader::pass(const SealingKey& key, ByteSink* plain, zip::EntrySink* sink,
                                           const PathStyle& style, bool digest, std::size_t recordBlock,
                                           std::size_t recordTag) {
    PackageVerdict verdict;
    auto sealed = layout();
    if (!sealed) return passUp(sealed);
    verdict.layout = *sealed;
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
    if (recordBlock) {
        auto made = BlockRecord::make(size, recordBlock, recordTag);
        if (!made) return passUp(made);
        verdict.record.emplace(std::move(*made));
    }
    // The package's MD5 on a thread of its own, beside the decryption;
    // without it, one block of our own, decrypted in place.
    auto started = digest ? BlockPipeline::start({BlockSize, BlockCount}) : std::unique_ptr<BlockPipeline>();
    if (!started) return passUp(started);
    BlockPipeline* const hasher = started->get();
    AlignedBuffer clear(BlockSize);
    // The record's tags: beside the hasher, on a thread that tags each of
    // its blocks; without it, on a thread that reads the file ahead.
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<RecordingReader> ahead;
    if (verdict.record && hasher) {
        auto made = Recorder::start(*verdict.record);
        if (!made) return passUp(made);
        recorder = std::move(*made);
    } else if (verdict.record) {
        auto made = RecordingReader::start([this](std::span<std::uint8_t> out, std::uint64_t at) { return readFull(out, at); },
                                           *verdict.record);
        if (!made) return passUp(made);
        ahead = std::move(*made);
    }
    crypto::GcmTag tag{};
    const std::uint64_t tagStart = size - GcmTagSize;
    if (progress_) {
        if (auto r = progress_(0, size); !r) return passUp(r);
    }

    for (std::uint64_t at = 0; at < size;) {
        std::span<std::uint8_t> block;
        BlockPipeline::Block taken{};
        if (ahead) {
            auto got = ahead->next();
            if (!got) return passUp(got);
            block = *got;
        } else {
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, size - at));
            taken = hasher ? hasher->take() : BlockPipeline::Block{clear.span(), 0};
            block = taken.bytes.first(len);
            if (auto r = readFull(block, at); !r) {
                if (hasher) hasher->giveBack(taken);
                return passUp(r);
            }
        }
        const std::size_t len = block.size();
        // The header is read twice, for the layout and here: the nonce the
        // blocks are decrypted with must be the one this pass reads.
        if (at == 0 && (!std::equal(EncryptMagic.begin(), EncryptMagic.end(), block.begin()) ||
                        !std::equal(nonce.begin(), nonce.end(), block.begin() + EncryptMagic.size()))) {
            if (hasher) hasher->giveBack(taken);
            return fail("read " + file_.path() + ": the package changed while it was read");
        }
        if (counted_) counted_->fetch_add(len, std::memory_order_relaxed);
        const std::uint64_t given = recorder ? recorder->give(block, at) : 0;
        if (hasher) {
            if (auto r = hasher->ship(taken, len); !r) return passUp(r);
        }
        // After the hasher has the block, so that the two hashes overlap.
        if (check_) {
            if (auto r = check_->update(block); !r) return passUp(r);
        }
        // The block stays the hasher's and the recorder's until they are
        // done with it, and the reader's; reading it meanwhile is fine.
        const std::uint64_t from = std::max(at, CipherStart), to = std::min(at + len, tagStart);
        if (from < to) {
            const auto cipherAt = static_cast<std::size_t>(from - at), cipherLength = static_cast<std::size_t>(to - from);
            const ByteView cipher = ByteView(block).subspan(cipherAt, cipherLength);
            const auto out = hasher || ahead ? clear.span().first(cipher.size()) : block.subspan(cipherAt, cipherLength);
            if (auto r = decryptor->update(cipher, out); !r) return passUp(r);
            if (!archive->refused()) {
                if (auto r = archive->feed(out); !r) return passUp(r);
                if (plain && !archive->refused()) {
                    if (auto r = plain->write(out); !r) return passUp(r);
                }
            }
        }
        for (std::uint64_t k = std::max(at, tagStart); k < at + len; ++k) tag[k - tagStart] = block[k - at];
        // The hasher's blocks go back to it for other reads: tagged first.
        if (recorder) {
            if (auto r = recorder->waitFor(given); !r) return passUp(r);
        }
        at += len;
        if (progress_) {
            if (auto r = progress_(at, size); !r) return passUp(r);
        }
    }
    recorder.reset();
    ahead.reset();
    if (hasher) {
        auto md5 = hasher->finish();
        if (!md5) return passUp(md5);
        verdict.md5 = *md5;
    }
    auto authentic = decryptor->verify(tag);
    if (!authentic) return passUp(authentic);
    if (!*authentic) return refuse("wrong key or damaged package: the authentication tag does not match");
    if (check_) {
        if (auto r = check_->finish(verdict.md5); !r) return passUp(r);
    }
    if (auto r = archive->finish(); !r) return passUp(r);
    if (plain) {
        if (auto r = plain->flush(); !r) return passUp(r);
    }
    verdict.archive = std::move(*archive);
    return verdict;
}

Result<> PackageReader::releaseBlocks(const SealingKey& key, const PackageVerdict& checked, std::string_view outcome,
                                      const std::function<Result<>(ByteView clear)>& take) {
    if (!checked.record) return fail("release " + file_.path() + ": the pass made no record");
    const BlockRecord& record = *checked.record;
    const SealedLayout& sealed = checked.layout;
    const std::uint64_t size = sealed.size, tagStart = size - GcmTagSize;
    // Grown or shrunk: not the package that was checked, even where the bytes it has agree.
    auto info = file_.info();
    if (!info) return passUp(info);
    if (info->size != size) return changedAfterCheck(std::min(size, info->size), outcome);
    auto mac = record.mac();
    if (!mac) return passUp(mac);
    auto decryptor = crypto::GcmRangeDecryptor::create(key.bytes(), sealed.nonce);
    if (!decryptor) return passUp(decryptor);
    AlignedBuffer buf(record.blockSize());
    for (std::uint64_t i = 0; i < record.blockCount(); ++i) {
        const std::uint64_t at = i * record.blockSize();
        const auto block = buf.span().first(record.blockLength(i));
        auto n = readAt(block, at);
        if (!n) return passUp(n);
        if (*n < block.size()) return changedAfterCheck(at + *n, outcome);
        if (counted_) counted_->fetch_add(block.size(), std::memory_order_relaxed);
        auto same = record.holds(*mac, i, block);
        if (!same) return passUp(same);
        if (!*same) return changedAfterCheck(at, outcome);
        const std::uint64_t from = std::max<std::uint64_t>(at, SealedHeaderSize), to = std::min(at + block.size(), tagStart);
        if (from >= to) continue;
        const auto cipher = block.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from));
        if (auto r = decryptor->decryptAt(from - SealedHeaderSize, cipher, cipher); !r) return r;
        if (auto r = take(cipher); !r) return r;
    }
    return {};
}

Result<> PackageReader::release(const SealingKey& key, const PackageVerdict& checked, ByteSink& plain) {
    if (auto r = releaseBlocks(key, checked, OutputStops, [&](ByteView clear) { return plain.write(clear); }); !r) {
        return r;
    }
    return plain.flush();
}

Result<> PackageReader::release(const SealingKey& key, const PackageVerdict& checked, zip::EntrySink& sink,
                                const PathStyle& style) {
    if (!checked.record) return fail("release " + file_.path() + ": the pass made no record");
    const BlockRecord& record = *checked.record;
    const SealedLayout& sealed = checked.layout;
    auto mac = record.mac();
    if (!mac) return passUp(mac);
    // The central records again, from blocks held to the record, the last
    // one kept: they are read in order, a piece at a time.
    AlignedBuffer held(record.blockSize());
    std::uint64_t heldIndex = std::numeric_limits<std::uint64_t>::max();
    auto archive = zip::ArchiveReader::open(
        sealed.length,
        [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<> {
            for (std::size_t done = 0; done < out.size();) {
                const std::uint64_t at = SealedHeaderSize + offset + done, i = at / record.blockSize();
                const auto block = held.span().first(record.blockLength(i));
                if (i != heldIndex) {
                    heldIndex = std::numeric_limits<std::uint64_t>::max();
                    auto n = readAt(block, i * record.blockSize());
                    if (!n) return passUp(n);
                    if (*n < block.size()) return changedAfterCheck(i * record.blockSize() + *n, NothingInPlace);
                    auto same = record.holds(*mac, i, block);
                    if (!same) return passUp(same);
                    if (!*same) return changedAfterCheck(i * record.blockSize(), NothingInPlace);
                    heldIndex = i;
                }
                const auto within = static_cast<std::size_t>(at - i * record.blockSize());
                const std::size_t piece = std::min(out.size() - done, block.size() - within);
                std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(within), piece, out.begin() + static_cast<std::ptrdiff_t>(done));
                done += piece;
            }
            return crypto::gcmDecryptAt(key.bytes(), sealed.nonce, offset, out, out);
        },
        style);
    if (!archive) return passUp(archive);
    archive->setSink(&sink);
    auto fed = releaseBlocks(key, checked, NothingInPlace, [&](ByteView clear) -> Result<> {
        if (archive->refused()) return {};
        return archive->feed(clear);
    });
    if (!fed) return fed;
    return archive->finish();
}

}  // namespace mappack
