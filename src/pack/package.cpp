#include "pack/package.h"

#include <algorithm>
#include <cstring>

#include "base/paths.h"
#include "pack/archive.h"

namespace mappack {

Result<std::unique_ptr<PackageStream>> PackageStream::start(PackageSealer sealer, fs::File& out) {
    // Room for the tag after a full block.
    auto pipeline = BlockPipeline::start({BlockSize + GcmTagSize, BlockCount, &out, SyncEvery});
    if (!pipeline) return passUp(pipeline);
    return std::unique_ptr<PackageStream>(new PackageStream(std::move(sealer), std::move(*pipeline)));
}

PackageStream::PackageStream(PackageSealer sealer, std::unique_ptr<BlockPipeline> pipeline)
    : sealer_(std::move(sealer)), pipeline_(std::move(pipeline)) {
    takeBlock();
    const auto header = sealer_.header();
    std::memcpy(current_->bytes.data(), header.data(), header.size());
    len_ = sealedFrom_ = header.size();
}

Result<> PackageStream::remember(Result<> r) {
    if (!r && !failure_) failure_ = r.error();
    return r;
}

void PackageStream::takeBlock() {
    current_ = pipeline_->take();
    len_ = 0;
    sealedFrom_ = 0;
}

Result<> PackageStream::write(ByteView data) {
    if (failure_) return std::unexpected(*failure_);
    while (!data.empty()) {
        if (!current_) takeBlock();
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
Result<> PackageStream::ship(bool last) {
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
    }
    return remember(pipeline_->ship(b, len_));
}

Result<crypto::Md5Digest> PackageStream::finish() {
    if (failure_) return std::unexpected(*failure_);
    if (!current_) takeBlock();
    if (auto r = ship(true); !r) return passUp(r);
    return traced(pipeline_->finish());
}

Result<> PackageStream::finishUntagged() {
    if (failure_) return std::unexpected(*failure_);
    if (current_) {
        if (auto r = ship(false); !r) return r;
    }
    return traced(pipeline_->stop());
}

namespace {

constexpr std::size_t UnsealChunk = 1 << 20;

// Turns the untagged package in file back into the archive it seals, in place:
// each piece moves 16 bytes towards the start, after it has been read. Only
// this run's own ciphertext is decrypted here, so there is no tag to check.
Result<> unsealInPlace(fs::File& file, const SealingKey& key, std::span<const std::uint8_t, GcmSize> nonce,
                       std::uint64_t length) {
    auto decryptor = crypto::GcmDecryptor::create(key.bytes(), nonce);
    if (!decryptor) return passUp(decryptor);
    AlignedBuffer buf(UnsealChunk);
    for (std::uint64_t at = 0; at < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(UnsealChunk, length - at));
        auto piece = buf.span().first(want);
        auto n = file.readFullAt(piece, SealedHeaderSize + at);
        if (!n) return passUp(n);
        if (*n < want) return fail("read " + file.path() + ": unexpected end of file");
        if (auto r = decryptor->update(piece, piece); !r) return r;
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

    auto sealer = PackageSealer::begin(key, limits.gcmMessage);
    if (!sealer) return passUp(sealer);
    const auto header = sealer->header();
    auto stream = PackageStream::start(std::move(*sealer), replacement->file());
    if (!stream) return passUp(stream);

    auto walked = compressDir(mapDir, **stream, exclude, excludeNames, progress);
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
