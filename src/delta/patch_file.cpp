/*
 * Writes a patch as a sealed package and reads it back. Going out, operations, inserted bytes and
 * tree map each pass through their own chunk coder into their own spool while running totals are
 * kept. finish() holds those totals to the two identities, then sends the head, the spools and any
 * signature through a zip writer into the sealing stream and the output's temporary, and swaps
 * that into place last. Coming in, PatchReader::open() verifies the package, holds its entries to
 * the same fixed order and decodes the head; stream() then gives out readers.
 */
#include "delta/patch_file.h"

#include <chrono>
#include <cstring>

#include "base/paths.h"
#include "base/shown.h"
#include "seal/sealed_stream.h"
#include "zip/format.h"
#include "zip/writer.h"

namespace mappack::delta {

namespace {

// 1 MiB: the MD5 pass and the copy out of a spilled spool both read in pieces of this size, so
// neither needs the whole file in memory.
constexpr std::size_t ReadChunk = 1 << 20;
// A regular file, rw-r--r--, in the high half as Unix hosts read it.
constexpr std::uint32_t EntryAttributes = 0100644u << 16;

// An open zip entry as a sink.
class EntrySink final : public ByteSink {
public:
    // Holds no entry of its own: bytes go to whichever entry the writer opened last, so
    // createEntry() must come first and one sink can serve all three spools.
    explicit EntrySink(zip::Writer& w) : w_(w) {}
    Result<> write(ByteView data) override { return w_.write(data); }

private:
    zip::Writer& w_;
};

zip::EntryHeader entryHeader(std::string_view name, std::int64_t now) {
    zip::EntryHeader h;
    h.name = std::string(name);
    // Entry bytes are streamed, so their CRC and sizes are not known when the header is written;
    // this flag says they follow the data.
    h.flags = zip::FlagDataDescriptor;
    const auto dos = zip::dosTimeOf(now);
    h.dosTime = dos.time;
    h.dosDate = dos.date;
    h.mtime = static_cast<std::uint32_t>(now);
    h.externalAttrs = EntryAttributes;
    return h;
}

std::int64_t secondsNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Without the MD5 this reads just the two ends of the file. Nothing is decrypted, and the tag is
// taken as it stands, not checked.
Result<Identity> readIdentity(fs::File& file, bool withMd5) {
    auto info = file.info(fs::File::Id::HintOnly);
    if (!info) return passUp(info);
    Identity id;
    id.size = info->size;
    SealedHeader header{};
    // Comes before the reads because the tag's offset is subtracted from the size, which would
    // wrap for a file shorter than the tag.
    if (id.size < SealOverhead) return refuse(file.path() + " is not a package: it is " + std::to_string(id.size) + " bytes long");
    auto n = file.readFullAt(header, 0);
    if (!n) return passUp(n);
    auto nonce = sealedNonce(ByteView(header.data(), *n));
    if (!nonce) return refuse(file.path() + " is not a package: it does not start with the package signature");
    id.nonce = *nonce;
    n = file.readFullAt(id.tag, id.size - GcmTagSize);
    if (!n) return passUp(n);
    if (*n != id.tag.size()) return fail("read " + file.path() + ": unexpected end of file");
    if (!withMd5) return id;
    auto md5 = crypto::Md5::create();
    if (!md5) return passUp(md5);
    AlignedBuffer buf(ReadChunk);
    for (std::uint64_t at = 0; at < id.size;) {
        // The last piece is cut to what is left: a file of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5
        // MiB.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), id.size - at));
        auto got = file.readFullAt(buf.span().first(want), at);
        if (!got) return passUp(got);
        // The size was taken once at the start and is part of the identity, so a digest over fewer
        // bytes would not belong to it.
        if (*got != want) return fail("read " + file.path() + ": the file shrank while it was read");
        if (auto r = md5->update(buf.span().first(want)); !r) return passUp(r);
        at += want;
    }
    auto digest = md5->finish();
    if (!digest) return passUp(digest);
    id.md5 = *digest;
    return id;
}

// ---- spool

Result<> Spool::write(ByteView data) {
    // Reaching the bound exactly still stays in memory. With a bound of 4 MiB and 3 MiB held, a
    // write of 2 MiB spills: the file gets the 3 held, then the 2 new. Once spilled, even a small
    // write goes to the file, or the order would be lost.
    if (!spilled_ && held_.size() + data.size() <= memory_) {
        held_.insert(held_.end(), data.begin(), data.end());
        size_ += data.size();
        return {};
    }
    if (!spilled_) {
        auto made = fs::Temporary::scratch(splitPath(hostPaths(), beside_).first, temporaryNameBeside);
        // The folder beside the output may not take a scratch file, so the second try names no
        // folder; only when both fail does the write fail.
        if (!made) made = fs::Temporary::scratch("", temporaryNameBeside);
        if (!made) return passUp(made);
        file_ = std::move(*made);
        spilled_ = true;
        if (auto r = file_.file().write(held_); !r) return r;
        // Swapping with an empty buffer gives the memory back; clear() would keep the capacity
        // allocated.
        Bytes().swap(held_);
    }
    if (auto r = file_.file().write(data); !r) return r;
    size_ += data.size();
    return {};
}

// Reads by explicit offset from 0 and changes nothing in the spool, so it does not depend on where
// the last write ended.
Result<> Spool::copyTo(ByteSink& out) {
    if (!spilled_) return out.write(held_);
    AlignedBuffer buf(ReadChunk);
    for (std::uint64_t at = 0; at < size_;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - at));
        auto n = file_.file().readFullAt(buf.span().first(want), at);
        if (!n) return passUp(n);
        if (*n != want) return fail("read " + file_.file().path() + ": unexpected end of file");
        if (auto r = out.write(buf.span().first(want)); !r) return r;
        at += want;
    }
    return {};
}

// ---- writer

PatchWriter::PatchWriter(Output output, const SealingKey& key, const std::string& outName, const Settings& settings)
    : output_(std::move(output)),
      key_(key),
      opsSpool_(settings.spoolMemory, outName),
      dataSpool_(settings.spoolMemory, outName),
      treeSpool_(settings.spoolMemory, outName),
      opsOut_(opsSpool_, settings.level),
      dataOut_(dataSpool_, settings.level),
      treeOut_(treeSpool_, settings.level) {}

Result<std::unique_ptr<PatchWriter>> PatchWriter::create(const std::string& outName, const SealingKey& key,
                                                         const Settings& settings) {
    // As applying does: what a killed run left beside the patch goes first.
    (void)removeAbandonedTemporariesBeside(outName);
    auto output = Output::open(outName);
    if (!output) return passUp(output);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<PatchWriter>(new PatchWriter(std::move(*output), key, outName, settings));
}

Result<> PatchWriter::op(const Op& op) {
    // The first failed write is kept and returned by each later call, finish() included, so a
    // stream with a gap in it cannot become a patch.
    if (failure_) return std::unexpected(*failure_);
    // Refused operations return before any total changes. Holding both length and offset below
    // 2^62 keeps their sum below 2^63, so the end of a copy cannot overflow.
    if (op.length == 0 || op.length >> 62) return fail("a patch operation of length " + std::to_string(op.length));
    if (op.kind == OpKind::Copy) {
        if (op.from >> 62) return fail("a patch copy from offset " + std::to_string(op.from));
        // An exclusive end: a copy of 50 bytes from offset 100 reaches 150. Keeping just the
        // maximum lets finish() check all copies with one comparison.
        copyEnd_ = std::max(copyEnd_, op.from + op.length);
    } else {
        insertLength_ += op.length;
    }
    targetLength_ += op.length;
    ++head_.opCount;
    opBytes_.clear();
    encoder_.append(op, opBytes_);
    auto r = opsOut_.write(opBytes_);
    if (!r) failure_ = r.error();
    return r;
}

Result<> PatchWriter::data(ByteView bytes) {
    if (failure_) return std::unexpected(*failure_);
    auto r = dataOut_.write(bytes);
    if (!r) failure_ = r.error();
    return r;
}

Result<> PatchWriter::tree(ByteView bytes) {
    if (failure_) return std::unexpected(*failure_);
    auto r = treeOut_.write(bytes);
    if (!r) failure_ = r.error();
    return r;
}

Result<crypto::Md5Digest> PatchWriter::finish(const Identity& base, const Identity& target,
                                              const std::function<void(const crypto::Md5Digest&)>& report) {
    if (failure_) return std::unexpected(*failure_);
    // The coders must end before anything is copied, as the spools are read below and have to hold
    // complete streams by then.
    for (ChunkWriter* w : {&opsOut_, &dataOut_, &treeOut_}) {
        if (auto r = w->finish(); !r) return passUp(r);
    }
    if (base.size < SealOverhead || target.size < SealOverhead) return fail("a patch for a file smaller than any package");
    // For a target archive of 1000 bytes made of a 900-byte copy and a 100-byte insert,
    // targetLength_ is 1000 and insertLength_ is 100, so the data stream must also decode to 100.
    // Nothing is sealed until these totals agree.
    if (targetLength_ != target.archiveLength()) {
        return fail("the patch's operations rebuild " + std::to_string(targetLength_) + " bytes of a target archive of " +
                    std::to_string(target.archiveLength()));
    }
    if (insertLength_ != dataOut_.decodedLength()) {
        return fail("the patch's inserts take " + std::to_string(insertLength_) + " bytes of data that holds " +
                    std::to_string(dataOut_.decodedLength()));
    }
    // A copy may end exactly at the archive's end, since copyEnd_ is one past the last byte
    // copied.
    if (copyEnd_ > base.archiveLength()) return fail("the patch copies from past the base archive's end");
    head_.base = base;
    head_.target = target;
    head_.dataLength = insertLength_;

    auto sealer = PackageSealer::begin(key_);
    if (!sealer) return passUp(sealer);
    auto sink = SealedStream::start(std::move(*sealer), output_.file(), {});
    if (!sink) return passUp(sink);
    zip::Writer zw(**sink);
    EntrySink entry(zw);
    // Taken once, so the entries of one patch all carry the same time.
    const std::int64_t now = secondsNow();
    const Bytes headBytes = encodeHead(head_);
    if (auto r = zw.createEntry(entryHeader(HeadName, now)); !r) return passUp(r);
    if (auto r = zw.write(headBytes); !r) return passUp(r);
    // The order is part of the format: PatchReader::open() checks names by position, so moving a
    // stream here makes patches it refuses.
    const std::pair<std::string_view, Spool*> streams[] = {{OpsName, &opsSpool_}, {DataName, &dataSpool_}, {TreeName, &treeSpool_}};
    for (const auto& [name, spool] : streams) {
        if (auto r = zw.createEntry(entryHeader(name, now)); !r) return passUp(r);
        if (auto r = spool->copyTo(entry); !r) return passUp(r);
    }
    if (signature_) {
        if (auto r = zw.createEntry(entryHeader(SignatureName, now)); !r) return passUp(r);
        if (auto r = zw.write(ByteView(reinterpret_cast<const std::uint8_t*>(signature_->data()), signature_->size())); !r) {
            return passUp(r);
        }
    }
    // The zip must be closed before the seal, because its closing records are themselves part of
    // what is sealed.
    if (auto r = zw.finish(); !r) return passUp(r);
    auto sealed = (*sink)->finish();
    if (!sealed) return passUp(sealed);
    // The stream writes to the output's file, so it goes before that file is synced and swapped.
    // The zip writer was made over it and must not be used from here on.
    sink->reset();
    if (auto r = output_.makeDurable(); !r) return passUp(r);
    // The caller learns the digest while the old output is still in place, so it has it even if
    // the swap then fails.
    if (report) report(*sealed->md5);
    if (auto r = within(output_.swap(), "putting the patch in the output's place"); !r) return passUp(r);
    return *sealed->md5;
}

// ---- reader

Result<std::unique_ptr<PatchReader>> PatchReader::open(const std::string& path, const SealingKey& key) {
    OpenedPackage::Settings settings;
    settings.verify = true;
    settings.checkBlock = OpenedPackage::DefaultCheckBlock;
    settings.digest = true;
    auto package = OpenedPackage::open(path, key.bytes(), settings);
    if (!package) return passUp(package);
    std::unique_ptr<PatchReader> p(new PatchReader());
    p->path_ = path;
    p->package_ = std::move(*package);
    const EntryIndex& entries = p->package_->entries();
    const std::string_view names[] = {HeadName, OpsName, DataName, TreeName, SignatureName};
    const std::string notPatch = path + " is not a patch: ";
    // Also bounds the loop below, which indexes names by entry number and has five to compare
    // with.
    if (entries.size() < 4 || entries.size() > 5) {
        return refuse(notPatch + "it holds " + std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries") +
                      ", not head, ops, data and tree");
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].isDir || entries.nameView(i) != names[i]) {
            return refuse(notPatch + "its entry " + std::to_string(i + 1) + " is " +
                          (entries[i].isDir ? "a folder " : "") + "\"" + shownText(entries.nameView(i)) + "\"" + ", not " +
                          std::string(names[i]));
        }
    }
    // The size is held to HeadSize before reading, so the fixed buffer takes the whole head and
    // decodeHead() sees no partial one.
    if (entries[HeadEntry].size != HeadSize) {
        return refuse(notPatch + "its head is " + std::to_string(entries[HeadEntry].size) + " bytes, not " +
                      std::to_string(HeadSize));
    }
    Bytes head(HeadSize);
    auto n = p->package_->read(HeadEntry, 0, head);
    if (!n) return passUp(n);
    if (*n != HeadSize) return fail("read " + path + ": the patch's head came short");
    auto decoded = decodeHead(head);
    if (!decoded) return passUp(decoded);
    p->head_ = *decoded;
    if (entries.size() == 5) {
        const std::uint64_t size = entries[SignatureEntry].size;
        // Checked before the string is allocated, so the entry's stated size cannot ask for more
        // than MaxSignature bytes.
        if (size > MaxSignature) {
            return refuse(notPatch + "its target.minisig is " + std::to_string(size) + " bytes long");
        }
        std::string text(static_cast<std::size_t>(size), '\0');
        auto got = p->package_->read(SignatureEntry, 0,
                                     std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        if (!got) return passUp(got);
        if (*got != text.size()) return fail("read " + path + ": the patch's target.minisig came short");
        p->signature_ = std::move(text);
    }
    return p;
}

ChunkReader PatchReader::stream(std::size_t entry, std::string name) const {
    // The lambda keeps a plain pointer to the package and its own offset, so readers advance
    // independently of each other.
    const OpenedPackage* package = package_.get();
    return ChunkReader(
        [package, entry, at = std::uint64_t{0}](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
            auto n = package->read(entry, at, out);
            // A failed read leaves the offset where it was; a short one advances by what was
            // really read.
            if (n) at += *n;
            return n;
        },
        std::move(name));
}

}  // namespace mappack::delta
