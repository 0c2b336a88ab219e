#include "package.h"

#include <algorithm>
#include <cstring>

#include "archive.h"
#include "paths.h"
#include "read_ahead.h"
#include "threads.h"

namespace mappack {

Result<std::unique_ptr<PackageStream>> PackageStream::start(PackageSealer sealer, fs::File& out) {
    auto md5 = crypto::Md5::create();
    if (!md5) return passUp(md5);
    std::unique_ptr<PackageStream> s(new PackageStream(std::move(sealer), out, std::move(*md5)));
    // Should one not start, dropping the stream stops the ones that did.
    auto hasher = startThread("hasher", [p = s.get()] { p->hashLoop(); });
    if (!hasher) return passUp(hasher);
    s->hasher_ = std::move(*hasher);
    auto writer = startThread("writer", [p = s.get()] { p->writeLoop(); });
    if (!writer) return passUp(writer);
    s->writer_ = std::move(*writer);
    auto syncer = startThread("syncer", [p = s.get()] { p->syncLoop(); });
    if (!syncer) return passUp(syncer);
    s->syncer_ = std::move(*syncer);
    return s;
}

PackageStream::PackageStream(PackageSealer sealer, fs::File& out, crypto::Md5 md5)
    : sealer_(std::move(sealer)), out_(out), md5_(std::move(md5)), blocks_(BlockCount) {
    for (Block& b : blocks_) free_.push_back(&b);
    current_ = free_.back();
    free_.pop_back();
    auto header = sealer_.header();
    std::memcpy(current_->bytes.data(), header.data(), header.size());
    current_->len = header.size();
    sealedFrom_ = header.size();
    direct_ = out_.setDirect(true);
}

PackageStream::~PackageStream() { joinThreads(); }

Result<> PackageStream::remember(Result<> r) {
    if (!r && !failure_) failure_ = r.error();
    return r;
}

// Waits for the writer and the hasher to hand back a block, if none is free.
void PackageStream::takeFreeBlock() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    current_ = free_.back();
    free_.pop_back();
    current_->len = 0;
    sealedFrom_ = 0;
}

Result<> PackageStream::write(ByteView data) {
    if (failure_) return std::unexpected(*failure_);
    while (!data.empty()) {
        if (!current_) takeFreeBlock();
        const std::size_t n = std::min(data.size(), BlockSize - current_->len);
        std::memcpy(current_->bytes.data() + current_->len, data.data(), n);
        current_->len += n;
        archiveLength_ += n;
        data = data.subspan(n);
        if (current_->len == BlockSize) {
            if (auto r = ship(false); !r) return r;
        }
    }
    return {};
}

// Seals the current block and hands it to the writer and the hasher.
Result<> PackageStream::ship(bool last) {
    Block* b = std::exchange(current_, nullptr);
    auto giveBack = [&] {
        std::lock_guard lock(mutex_);
        free_.push_back(b);
        changed_.notify_all();
    };
    {
        // A write that failed ends the stream at its next block.
        std::lock_guard lock(mutex_);
        if (writeFailure_) {
            free_.push_back(b);
            changed_.notify_all();
            return remember(std::unexpected(*writeFailure_));
        }
    }
    std::span<std::uint8_t> plain(b->bytes.data() + sealedFrom_, b->len - sealedFrom_);
    if (auto r = remember(sealer_.sealInPlace(plain)); !r) {
        giveBack();
        return r;
    }
    if (last) {
        auto tag = sealer_.finish();
        if (!tag) {
            giveBack();
            return remember(passUp(tag));
        }
        std::memcpy(b->bytes.data() + b->len, tag->data(), tag->size());
        b->len += tag->size();
    }
    std::lock_guard lock(mutex_);
    b->users = 2;
    toWrite_.push_back(b);
    toHash_.push_back(b);
    changed_.notify_all();
    return {};
}

// Under the lock: one of the block's users is done with it.
void PackageStream::release(Block* b) {
    if (--b->users == 0) {
        free_.push_back(b);
        changed_.notify_all();
    }
}

// Under the lock: the next block of a queue, or null once the stream has
// stopped and the queue is empty.
PackageStream::Block* PackageStream::next(std::unique_lock<std::mutex>& lock, std::deque<Block*>& queue) {
    changed_.wait(lock, [&] { return !queue.empty() || noMoreBlocks_; });
    if (queue.empty()) return nullptr;
    Block* b = queue.front();
    queue.pop_front();
    return b;
}

void PackageStream::hashLoop() {
    std::unique_lock lock(mutex_);
    while (Block* b = next(lock, toHash_)) {
        lock.unlock();
        const ByteView bytes(b->bytes.data(), b->len);
        auto r = hashFailure_ ? Result<>() : orOutOfMemory([&] { return md5_.update(bytes); });
        lock.lock();
        if (!r && !hashFailure_) hashFailure_ = std::move(r.error());
        release(b);
    }
}

// Writes the blocks in order. Where the file system allows, whole blocks go
// straight from memory to the device: no copy into the page cache, whose fresh
// pages can cost more than the rest of the run together.
void PackageStream::writeLoop() {
    std::unique_lock lock(mutex_);
    while (Block* b = next(lock, toWrite_)) {
        const bool skip = writeFailure_.has_value();
        lock.unlock();
        Result<> r;
        if (!skip) {
            const ByteView bytes(b->bytes.data(), b->len);
            if (direct_ && b->len % AlignedBuffer::Alignment != 0) direct_ = out_.setDirect(false);
            r = orOutOfMemory([&] { return out_.writeAt(bytes, writeOffset_); });
            if (!r && direct_) {
                // Direct writes refused here after all: the ordinary way.
                direct_ = out_.setDirect(false);
                r = orOutOfMemory([&] { return out_.writeAt(bytes, writeOffset_); });
            }
            if (r) writeOffset_ += b->len;
        }
        lock.lock();
        if (!r && !writeFailure_) writeFailure_ = std::move(r.error());
        if (r && !skip && writeOffset_ - syncRequested_ >= SyncEvery) {
            syncRequested_ = writeOffset_;
            syncWanted_ = true;
        }
        release(b);
    }
}

void PackageStream::syncLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return syncWanted_ || stopSync_; });
        if (stopSync_) return;
        syncWanted_ = false;
        lock.unlock();
        auto r = orOutOfMemory([&] { return out_.syncData(); });
        lock.lock();
        if (!r && !syncFailure_) syncFailure_ = std::move(r.error());
    }
}

// Lets the threads finish what they were given and joins them.
void PackageStream::joinThreads() {
    if (stopped_) return;
    stopped_ = true;
    {
        std::lock_guard lock(mutex_);
        noMoreBlocks_ = true;
        stopSync_ = true;
        changed_.notify_all();
    }
    for (std::thread* t : {&hasher_, &writer_, &syncer_}) {
        if (t->joinable()) t->join();
    }
    // Whoever reads or rewrites the file next does so the ordinary way.
    if (direct_) direct_ = out_.setDirect(false);
}

Result<> PackageStream::stop() {
    joinThreads();
    if (writeFailure_) return remember(std::unexpected(*writeFailure_));
    if (hashFailure_) return remember(std::unexpected(*hashFailure_));
    if (syncFailure_) return remember(std::unexpected(*syncFailure_));
    return {};
}

Result<crypto::Md5Digest> PackageStream::finish() {
    if (failure_) return std::unexpected(*failure_);
    if (!current_) takeFreeBlock();
    if (auto r = ship(true); !r) return passUp(r);
    if (auto r = stop(); !r) return passUp(r);
    return traced(md5_.finish());
}

Result<> PackageStream::finishUntagged() {
    if (failure_) return std::unexpected(*failure_);
    if (current_) {
        if (auto r = ship(false); !r) return r;
    }
    return stop();
}

namespace {

constexpr std::size_t UnsealChunk = 1 << 20;

// Turns the untagged package in file back into the archive it seals, in place:
// each piece moves 16 bytes towards the start, after it has been read.
Result<> unsealInPlace(fs::File& file, const SealingKey& key, std::span<const std::uint8_t, GcmSize> nonce,
                       std::uint64_t length) {
    auto keystream = PackageSealer::resume(key, nonce);
    if (!keystream) return passUp(keystream);
    const std::uint64_t headerSize = EncryptMagic.size() + GcmSize;
    AlignedBuffer buf(UnsealChunk);
    for (std::uint64_t at = 0; at < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(UnsealChunk, length - at));
        std::size_t got = 0;
        while (got < want) {
            auto n = file.readAt(buf.span().subspan(got, want - got), headerSize + at + got);
            if (!n) return passUp(n);
            if (*n == 0) return fail("read " + file.path() + ": unexpected end of file");
            got += *n;
        }
        auto piece = buf.span().first(want);
        if (auto r = keystream->sealInPlace(piece); !r) return r;
        if (auto r = file.writeAt(piece, at); !r) return traced(std::move(r));
        at += want;
    }
    return traced(file.truncate(length));
}

// The directory a file name lies in, as the system takes it, and the last element.
std::pair<std::string, std::string> splitDirectory(const std::string& path) {
    const PathStyle& style = hostPaths();
    std::size_t end = path.size();
    while (end > 0 && !style.isSeparator(path[end - 1]) && !(style.windows && path[end - 1] == ':')) --end;
    // Keep "C:" (drive C's current directory) and a lone root separator whole.
    std::size_t dirEnd = end;
    if (dirEnd > 1 && style.isSeparator(path[dirEnd - 1]) && path[dirEnd - 2] != ':') --dirEnd;
    return {end == 0 ? std::string(1, '.') : path.substr(0, dirEnd), path.substr(end)};
}

// Where the package goes: the output, or where it points if it is a link, as
// writing through it would. Except where following is how one user clobbers
// another's files: a link planted in a shared sticky directory by someone who
// owns neither the link nor the directory (what protected_symlinks refuses).
Result<std::string> outputTarget(const std::string& outName) {
    auto link = fs::lstat(outName);
    if (!link || link->kind != fs::Kind::Symlink) return outName;
    auto dirInfo = fs::stat(splitDirectory(outName).first);
    if (!dirInfo) return passUp(dirInfo);
    const bool shared = (dirInfo->perm & 01000) && (dirInfo->perm & 0002);
    const std::uint32_t me = fs::currentUser();
    if (shared && link->owner != me && link->owner != dirInfo->owner) {
        return fail("open " + outName +
                    ": is a link owned by another user in a shared sticky directory; refusing to follow it");
    }
    return fs::resolveLinks(outName);
}

}  // namespace

Result<> writePackage(const std::string& mapDir, const std::string& outName, const SealingKey& key,
                      const DigestReport& report, const PackageLimits& limits, ArchiveProgress* progress) {
    auto target = outputTarget(outName);
    if (!target) return passUp(target);
    // The output is checked before anything is archived: it must be a regular
    // file that can be written, or nothing at all. Its own bytes are never archived.
    std::vector<fs::FileId> exclude;
    std::optional<fs::FileInfo> existing;
    {
        // Opened by the name given, through any link, so that messages name it.
        auto opened = fs::File::openExisting(outName);
        if (!opened) return passUp(opened);
        if (*opened) {
            auto info = (*opened)->info();
            if (!info) return passUp(info);
            if (info->kind != fs::Kind::Regular) {
                return fail("open " + outName + ": is " + kindWord(info->kind) + "; the archive needs a regular file");
            }
            existing = *info;
            exclude.push_back(info->id);
        }
    }
    auto replacement = fs::Replacement::begin(*target, existing);
    if (!replacement) return passUp(replacement);
    if (auto self = replacement->file().info(); self) exclude.push_back(self->id);
    std::vector<ExcludedName> excludeNames;
    if (const std::string& temp = replacement->temporaryName(); !temp.empty()) {
        const auto [dir, name] = splitDirectory(temp);
        if (auto d = fs::stat(dir)) excludeNames.push_back({d->id, name});
    }

    auto sealer = PackageSealer::begin(key);
    if (!sealer) return passUp(sealer);
    sealer->setLimitForTesting(limits.gcmMessage);
    const auto header = sealer->header();
    auto stream = PackageStream::start(std::move(*sealer), replacement->file());
    if (!stream) return passUp(stream);
    // Started before the walk: a run that cannot have its threads leaves the
    // output as it was, rather than the archive of a walk that never began.
    auto readAhead = ReadAhead::start();
    if (!readAhead) return passUp(readAhead);

    auto walked = compressDir(mapDir, **stream, exclude, excludeNames, progress, readAhead->get());
    readAhead->reset();
    if (!walked) {
        // Only the walk failed: the archive as far as it got replaces the output.
        // Should the stream have failed, the output simply keeps what it held.
        if (!(*stream)->finishUntagged()) return traced(std::move(walked));
        const std::uint64_t length = (*stream)->archiveLength();
        stream->reset();
        std::span<const std::uint8_t, GcmSize> nonce(header.data() + EncryptMagic.size(), GcmSize);
        if (unsealInPlace(replacement->file(), key, nonce, length)) (void)replacement->commit();
        return traced(std::move(walked));
    }
    auto digest = (*stream)->finish();
    if (!digest) return passUp(digest);
    stream->reset();
    // Reported once durable and only the swap is left: a failure before it
    // leaves no digest line for a package that never arrived.
    return traced(replacement->commit([&] { report(*digest); }));
}

}  // namespace mappack
