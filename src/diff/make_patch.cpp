#include "diff/make_patch.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>

#include "base/threads.h"
#include "core/worker.h"
#include "delta/patch_file.h"
#include "diff/anchors.h"
#include "reader/opened_package.h"
#include "reader/package_reader.h"
#include "platform/fs.h"

namespace mappack::diff {

namespace {

// The verified open's record of blocks stays within this many blocks (8
// bytes each): a larger package is held to larger blocks.
constexpr std::uint64_t MaxRecordBlocks = 1 << 20;

std::size_t checkBlockFor(std::uint64_t size) {
    std::size_t block = OpenedPackage::DefaultCheckBlock;
    while (block < (1 << 20) && size / block > MaxRecordBlocks) block *= 2;
    return block;
}

// Keeps the last bytes of the file the pass read: the tag it authenticated.
class TagKeeper final : public FileCheck {
public:
    Result<> update(ByteView bytes) override {
        seen_ += bytes.size();
        if (bytes.size() >= tail_.size()) {
            std::copy(bytes.end() - static_cast<std::ptrdiff_t>(tail_.size()), bytes.end(), tail_.begin());
        } else {
            std::copy(tail_.begin() + static_cast<std::ptrdiff_t>(bytes.size()), tail_.end(), tail_.begin());
            std::copy(bytes.begin(), bytes.end(), tail_.end() - static_cast<std::ptrdiff_t>(bytes.size()));
        }
        return {};
    }
    Result<> finish(const std::optional<crypto::Md5Digest>&) override { return {}; }
    const crypto::GcmTag& tag() const { return tail_; }
    std::uint64_t seen() const { return seen_; }

private:
    crypto::GcmTag tail_{};
    std::uint64_t seen_ = 0;
};

// The base's archive bytes, as the verifying pass decrypts them, into the
// anchor table. Thrown away with the table if the pass fails.
class IndexingSink final : public ByteSink {
public:
    explicit IndexingSink(AnchorTable& table) : indexer_(table) {}
    Result<> write(ByteView data) override {
        indexer_.feed(data);
        return {};
    }

private:
    AnchorIndexer indexer_;
};

// One package opened, verified, its MD5 and tag kept.
struct Side {
    std::unique_ptr<OpenedPackage> package;
    TagKeeper tag;
    delta::Identity identity;
    ArchiveSide archive;
};

// plainFor: where the archive's bytes go as the pass decrypts them, given
// the archive's length; null: nowhere.
Result<> openSide(Side& side, const SealingKey& key, const std::string& path,
                  const std::function<ByteSink*(std::uint64_t archiveLength)>& plainFor) {
    auto reader = PackageReader::open(path, true);
    if (!reader) return passUp(reader);
    // Both packages are opened at once: a refusal names the one refused.
    const auto named = [&path](const Failure& f) -> Result<> {
        if (isRefusal(f)) return failBecause(path + ": " + f.text, f);
        return std::unexpected(f);
    };
    auto layout = reader->layout();
    if (!layout) return named(layout.error());
    ByteSink* plain = plainFor ? plainFor(layout->length) : nullptr;
    reader->checkFileWith(&side.tag);
    OpenedPackage::Settings settings;
    settings.verify = true;
    settings.digest = true;
    settings.checkBlock = checkBlockFor(layout->size);
    settings.plain = plain;
    auto opened = OpenedPackage::open(std::move(*reader), key.bytes(), settings);
    if (!opened) return named(opened.error());
    side.package = std::move(*opened);
    const OpenedPackage& p = *side.package;
    if (side.tag.seen() != p.layout().size) return fail("read " + path + ": the pass did not read the whole package");
    auto md5 = p.md5();
    if (!md5) return passUp(md5);
    side.identity.size = p.layout().size;
    side.identity.nonce = p.layout().nonce;
    side.identity.tag = side.tag.tag();
    side.identity.md5 = *md5;
    ArchiveSide& a = side.archive;
    a.entries = &p.entries();
    a.centralOffset = p.centralOffset();
    a.length = p.layout().length;
    a.dataStarts = p.dataStarts();
    if (a.dataStarts.size() != a.entries->size()) return fail("read " + path + ": its entries were not all checked");
    a.read = [&p](std::uint64_t offset, std::span<std::uint8_t> out) { return p.readArchive(out, offset); };
    return {};
}

// The target's signature beside it, if any.
Result<std::optional<std::string>> signatureBeside(const std::string& targetPath) {
    const std::string path = targetPath + ".minisig";
    auto info = fs::statNoFollowIfAny(path);
    if (!info) return passUp(info);
    if (!*info) return std::optional<std::string>{};
    auto file = fs::File::openRead(path);
    if (!file) return passUp(file);
    std::string text(delta::PatchReader::MaxSignature + 1, '\0');
    auto n = file->readFull(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!n) return passUp(n);
    if (*n > delta::PatchReader::MaxSignature) {
        return refuse(path + ": a signature file of more than " + std::to_string(delta::PatchReader::MaxSignature) + " bytes");
    }
    text.resize(*n);
    return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<MakeReport> makePatch(const SealingKey& key, const std::string& basePath, const std::string& targetPath,
                             const std::string& patchPath, const MakeSettings& settings) {
    auto signature = signatureBeside(targetPath);
    if (!signature) return passUp(signature);
    delta::PatchWriter::Settings ws;
    ws.level = settings.level;
    auto writer = delta::PatchWriter::create(patchPath, key, ws);
    if (!writer) return passUp(writer);
    if (*signature) (*writer)->signature(**signature);

    // Both packages are verified at once, the target on a thread of its own;
    // the base's anchors are indexed as its pass decrypts it.
    Side base, target;
    auto targetOpen = Worker::start("target reader", Worker::Need::Optional,
                                    [&](StopToken) { return openSide(target, key, targetPath, {}); });
    if (!targetOpen) return passUp(targetOpen);
    if (!targetOpen->running()) {
        if (auto r = openSide(target, key, targetPath, {}); !r) return passUp(r);
    }
    std::optional<AnchorTable> table;
    std::optional<IndexingSink> indexing;
    auto baseOpened = orOutOfMemory([&]() -> Result<> {
        return openSide(base, key, basePath, [&](std::uint64_t length) -> ByteSink* {
            table.emplace(AnchorPlan::forBase(length, settings.indexMemory));
            indexing.emplace(*table);
            return &*indexing;
        });
    });
    auto targetOpened = targetOpen->join();
    if (!baseOpened) return passUp(baseOpened);
    if (!targetOpened) return passUp(targetOpened);

    delta::PatchWriter& out = **writer;
    {
        // Gone before the matcher's own tables are made.
        auto treeHead = treeMapHead(base.archive, target.archive);
        if (!treeHead) return passUp(treeHead);
        if (auto r = out.tree(*treeHead); !r) return passUp(r);
    }
    OpWriter ops(
        [&](const delta::Op& op) {
            if (settings.matched) settings.matched->fetch_add(op.length, std::memory_order_relaxed);
            return out.op(op);
        },
        [&](ByteView bytes) { return out.data(bytes); });
    auto stats = matchArchives(base.archive, *table, target.archive, ops, [&](ByteView bytes) { return out.tree(bytes); });
    if (!stats) return passUp(stats);
    auto md5 = out.finish(base.identity, target.identity);
    if (!md5) return passUp(md5);

    MakeReport report;
    report.head = out.head();
    report.patchMd5 = *md5;
    report.copiedBytes = ops.targetLength() - ops.dataLength();
    report.insertedBytes = ops.dataLength();
    report.stats = *stats;
    report.anchorSpacing = table->plan().spacing();
    report.indexMemory = table->memory();
    report.signature = signature->has_value();
    return report;
}

}  // namespace mappack::diff
