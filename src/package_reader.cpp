/*
 * Checks a package file in one sequential pass and yields either a verdict or a failure. The
 * calling thread reads each block, queues it for MD5 on a second thread, then decrypts the
 * ciphertext in it and feeds the result to the archive reader and, if given, a plain sink. The two
 * threads share a fixed set of blocks, so the reader waits when the hasher falls behind. The
 * archive's answer counts only after the whole file is read and the tag has matched. A refusal in
 * the verdict is an answer about the package; a failure means that no answer was reached.
 */
#include "package_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive.h"
#include "threads.h"

namespace mappack {

Result<PackageReader> PackageReader::open(const std::string& path) {
    auto file = fs::File::openRead(path);
    if (!file) return passUp(file);
    return PackageReader(std::move(*file));
}

// Loops because one read may return less than asked: if 10 bytes at offset 16 yield 6, the next
// round asks for 4 at offset 22. An empty span succeeds without a read.
Result<> PackageReader::readFull(std::span<std::uint8_t> out, std::uint64_t offset) {
    for (std::size_t got = 0; got < out.size();) {
        auto n = file_.readAt(out.subspan(got), offset + got);
        if (!n) return passUp(n);
        if (*n == 0) return fail("read " + file_.path() + ": the file ended early; it changed while it was read");
        got += *n;
    }
    return {};
}

namespace {

// MD5 of the blocks handed to it, on a thread of its own: the one step that
// cannot be split runs beside the decryption instead of after it.
class BlockHasher {
public:
    static Result<std::unique_ptr<BlockHasher>> start(crypto::Md5 md5, std::size_t blockSize, std::size_t count) {
        // The thread keeps a raw pointer to this object, so it lives on the heap, where its
        // address survives moves of the owning pointer.
        std::unique_ptr<BlockHasher> h(new BlockHasher(std::move(md5), blockSize, count));
        auto thread = startThread("hasher", [p = h.get()] { p->loop(); });
        if (!thread) return passUp(thread);
        h->thread_ = std::move(*thread);
        return h;
    }
    ~BlockHasher() { stop(); }

    // A block no one uses; waits for the hasher to give one back.
    std::size_t take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !free_.empty(); });
        const std::size_t i = free_.back();
        free_.pop_back();
        return i;
    }
    std::span<std::uint8_t> block(std::size_t i) { return blocks_[i].span(); }
    void hash(std::size_t i, std::size_t len) {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(i, len);
        changed_.notify_all();
    }
    Result<crypto::Md5Digest> finish() {
        stop();
        // Read without the lock, since stop() has already joined the thread that sets it.
        if (failure_) return std::unexpected(*failure_);
        return traced(md5_.finish());
    }

private:
    BlockHasher(crypto::Md5 md5, std::size_t blockSize, std::size_t count) : md5_(std::move(md5)) {
        for (std::size_t i = 0; i < count; ++i) blocks_.emplace_back(blockSize);
        for (std::size_t i = 0; i < count; ++i) free_.push_back(i);
    }
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            // Stopping ends the loop only once the queue is empty, so finish() covers every block
            // handed over before it.
            if (queue_.empty()) return;
            const auto [i, len] = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const ByteView bytes(blocks_[i].data(), len);
            // After a failure the remaining blocks go unhashed but still return to the free list;
            // otherwise take() could wait forever.
            auto r = failure_ ? Result<>() : orOutOfMemory([&] { return md5_.update(bytes); });
            lock.lock();
            if (!r && !failure_) failure_ = std::move(r.error());
            free_.push_back(i);
            changed_.notify_all();
        }
    }
    // Runs from finish() and again from the destructor; the joinable check makes the second call,
    // or one after a failed thread start, harmless.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    crypto::Md5 md5_;
    std::vector<AlignedBuffer> blocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> free_;
    std::deque<std::pair<std::size_t, std::size_t>> queue_;
    bool stopping_ = false;
    std::optional<Failure> failure_;
    std::thread thread_;
};

}  // namespace

Result<PackageVerdict> PackageReader::pass(const SealingKey& key, ByteSink* plain, zip::EntrySink* sink) {
    PackageVerdict verdict;
    auto info = file_.info();
    if (!info) return passUp(info);
    if (info->kind != fs::Kind::Regular) {
        return fail("read " + file_.path() + ": is " + kindName(info->kind) + ", not a package file");
    }
    const std::uint64_t size = info->size;
    std::array<std::uint8_t, EncryptMagic.size() + GcmSize> header{};
    const auto headerLength = static_cast<std::size_t>(std::min<std::uint64_t>(size, header.size()));
    if (auto r = readFull(std::span(header).first(headerLength), 0); !r) return passUp(r);
    // The size test comes first, so a file of 3 bytes is refused here without its zero-filled
    // header being compared.
    if (size < EncryptMagic.size() || !std::equal(EncryptMagic.begin(), EncryptMagic.end(), header.begin())) {
        verdict.refusal = "not a package: it does not start with the signature FF AA FF BB";
        return verdict;
    }
    if (size < SealOverhead) {
        verdict.refusal = "not a package: " + std::to_string(size) + " bytes, fewer than the " +
                          std::to_string(SealOverhead) + " of an empty package";
        return verdict;
    }
    const std::uint64_t length = size - SealOverhead;
    if (length > MaxGcmMessage) {
        verdict.refusal = "not a package: too large for a GCM message";
        return verdict;
    }
    std::span<const std::uint8_t, GcmSize> nonce(header.data() + EncryptMagic.size(), GcmSize);
    constexpr std::uint64_t CipherStart = EncryptMagic.size() + GcmSize;

    // The central records first, decrypted but not yet authenticated: they
    // steer the checks, and the tag at the end vouches for them or refuses all.
    auto archive = zip::ArchiveReader::open(length, [&](std::uint64_t at, std::span<std::uint8_t> out) -> Result<> {
        // Offsets here count from the start of the ciphertext, which follows 4 signature and 12
        // nonce bytes: offset 100 is read at file offset 116.
        if (auto r = readFull(out, CipherStart + at); !r) return r;
        return crypto::gcmDecryptAt(key.bytes(), nonce, at, out, out);
    });
    if (!archive) return passUp(archive);
    archive->setSink(sink);

    auto md5 = crypto::Md5::create();
    if (!md5) return passUp(md5);
    auto decryptor = crypto::GcmDecryptor::create(key.bytes(), nonce);
    if (!decryptor) return passUp(decryptor);
    auto started = BlockHasher::start(std::move(*md5), BlockSize, BlockCount);
    if (!started) return passUp(started);
    BlockHasher& hasher = **started;
    AlignedBuffer clear(BlockSize);
    crypto::GcmTag tag{};
    const std::uint64_t tagStart = size - GcmTagSize;

    for (std::uint64_t at = 0; at < size;) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, size - at));
        const std::size_t i = hasher.take();
        const auto block = hasher.block(i).first(len);
        if (auto r = readFull(block, at); !r) return passUp(r);
        // From here the hasher may be reading the block, so this thread must not write to it;
        // decryption therefore goes to a separate buffer.
        hasher.hash(i, len);
        // The block stays the hasher's until it gives it back; reading it meanwhile is fine.
        const std::uint64_t from = std::max(at, CipherStart), to = std::min(at + len, tagStart);
        // Clips the block to its ciphertext: the first loses its 16 header bytes, and one holding
        // only tag bytes is skipped.
        if (from < to) {
            const ByteView cipher = ByteView(block).subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from));
            const auto out = clear.span().first(cipher.size());
            if (auto r = decryptor->update(cipher, out); !r) return passUp(r);
            // A refusal by the archive stops the feeding but not the loop: digest and tag still
            // need every byte, and a tag mismatch is reported in preference to it.
            if (!archive->refusal()) {
                if (auto r = archive->feed(out); !r) return passUp(r);
                if (plain && !archive->refusal()) {
                    // These bytes leave before the tag is checked, so the sink's owner must treat
                    // them as provisional until the verdict.
                    if (auto r = plain->write(out); !r) return passUp(r);
                }
            }
        }
        // The tag may straddle two blocks: if 6 of its 16 bytes end one block, they fill tag[0] to
        // tag[5] and the next block supplies the rest.
        for (std::uint64_t k = std::max(at, tagStart); k < at + len; ++k) tag[k - tagStart] = block[k - at];
        at += len;
    }
    auto digest = hasher.finish();
    if (!digest) return passUp(digest);
    // Set before the tag check, so a package refused from here on still carries the digest of the
    // whole file, header and tag included.
    verdict.md5 = *digest;
    auto authentic = decryptor->verify(tag);
    if (!authentic) return passUp(authentic);
    if (!*authentic) {
        verdict.refusal = "wrong key or damaged package: the authentication tag does not match";
        return verdict;
    }
    archive->finish();
    if (archive->refusal()) {
        verdict.refusal = *archive->refusal();
        return verdict;
    }
    if (plain) {
        if (auto r = plain->flush(); !r) return passUp(r);
    }
    verdict.archive = std::move(*archive);
    return verdict;
}

}  // namespace mappack
