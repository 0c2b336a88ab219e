#include "delta/apply.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "base/hex.h"
#include "core/output.h"
#include "core/worker.h"
#include "seal/sealed_stream.h"

namespace mappack::delta {

namespace {

// The base is read and decrypted a window at a time: copies within the last
// window cost no call, and the next ones in the base's order find it read.
// A copy from elsewhere (content that moved) reads no more than it needs,
// or 64 KiB: a scattered maker's copies would otherwise cost a window each.
constexpr std::size_t WindowSize = 8 << 20;
constexpr std::uint64_t WindowAlign = 4096;
constexpr std::uint64_t JumpLoad = 64 << 10;
// What the base's own check reads at a time.
constexpr std::size_t CheckChunk = 4 << 20;
// Inserted bytes are taken from the data stream this much at a time.
constexpr std::size_t InsertPiece = 1 << 20;
// How often the progress is told.
constexpr std::uint64_t ProgressEvery = 8 << 20;
// Sealed blocks in flight: the rest of the apply's memory is the window, the
// base check's chunk and the patch's chunks.
constexpr std::size_t SinkBlocks = 8;

std::string described(const Identity& id) {
    return std::to_string(id.size) + " bytes, tag " + hexBytes(id.tag);
}

class BaseWindow {
public:
    BaseWindow(fs::File& file, crypto::GcmRangeDecryptor decryptor, std::uint64_t length)
        : file_(file), decryptor_(std::move(decryptor)), length_(length), buf_(WindowSize) {}

    // The base archive's bytes [from, from + n), decrypted, to out.
    Result<> copy(std::uint64_t from, std::uint64_t n, ByteSink& out) {
        while (n > 0) {
            if (from < start_ || from >= start_ + len_) {
                const bool onward = len_ > 0 && from == start_ + len_;
                if (auto r = load(from, onward ? WindowSize : std::max(n, JumpLoad)); !r) return r;
            }
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, start_ + len_ - from));
            if (auto r = out.write(ByteView(buf_.data() + (from - start_), take)); !r) return r;
            from += take;
            n -= take;
        }
        return {};
    }

private:
    // At least `least` bytes from at, where the base has them.
    Result<> load(std::uint64_t at, std::uint64_t least) {
        start_ = at - at % WindowAlign;
        len_ = 0;
        const auto want = static_cast<std::size_t>(
            std::min({static_cast<std::uint64_t>(WindowSize), least + (at - start_), length_ - start_}));
        auto piece = buf_.span().first(want);
        auto n = file_.readFullAt(piece, SealedHeaderSize + start_);
        if (!n) return passUp(n);
        if (*n != want) return fail("read " + file_.path() + ": the base package shrank while it was read");
        if (auto r = decryptor_.decryptAt(start_, piece, piece); !r) return r;
        len_ = want;
        return {};
    }

    fs::File& file_;
    crypto::GcmRangeDecryptor decryptor_;
    std::uint64_t length_;
    AlignedBuffer buf_;
    std::uint64_t start_ = 0;
    std::size_t len_ = 0;
};

// The whole base held to its own tag, on a core of its own, while the
// target is rebuilt: a copy from a damaged range would show in the target's
// tag, but damage outside the copied ranges would not.
class BaseCheck {
public:
    static Result<std::unique_ptr<BaseCheck>> start(fs::File& file, const SealingKey& key, const Identity& base,
                                                    std::string baseName) {
        auto decryptor = crypto::GcmDecryptor::create(key.bytes(), base.nonce);
        if (!decryptor) return passUp(decryptor);
        std::unique_ptr<BaseCheck> c(new BaseCheck(file, std::move(*decryptor), base, std::move(baseName)));
        auto worker = Worker::start("base check", Worker::Need::Required,
                                    [raw = c.get()](StopToken stop) { return raw->run(stop); });
        if (!worker) return passUp(worker);
        c->worker_ = std::move(*worker);
        return c;
    }
    // Waits for the check's verdict.
    Result<> join() { return worker_.join(); }

private:
    BaseCheck(fs::File& file, crypto::GcmDecryptor decryptor, const Identity& base, std::string baseName)
        : file_(file), decryptor_(std::move(decryptor)), base_(base), baseName_(std::move(baseName)) {}

    Result<> run(StopToken stop) {
        AlignedBuffer buf(CheckChunk);
        const std::uint64_t length = base_.archiveLength();
        for (std::uint64_t at = 0; at < length;) {
            if (stop.stop_requested()) return {};
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - at));
            auto piece = buf.span().first(want);
            auto n = file_.readFullAt(piece, SealedHeaderSize + at);
            if (!n) return passUp(n);
            if (*n != want) return fail("read " + file_.path() + ": the base package shrank while it was read");
            if (auto r = decryptor_.update(piece, piece); !r) return r;
            at += want;
        }
        auto held = decryptor_.verify(base_.tag);
        if (!held) return passUp(held);
        if (!*held) return refuse(baseName_ + " is damaged: its content does not match its tag; nothing was written");
        return {};
    }

    fs::File& file_;
    crypto::GcmDecryptor decryptor_;
    Identity base_;
    std::string baseName_;
    Worker worker_;
};

// Tells the progress, now and then, how much has passed on to the sink.
class ProgressSink final : public ByteSink {
public:
    ProgressSink(ByteSink& out, const ApplySettings& settings, std::uint64_t total)
        : out_(out), progress_(settings.progress), total_(total) {}
    Result<> write(ByteView data) override {
        if (auto r = out_.write(data); !r) return r;
        count_ += data.size();
        if (progress_ && count_ - told_ >= ProgressEvery) {
            told_ = count_;
            return progress_(SealedHeaderSize + count_, total_);
        }
        return {};
    }

private:
    ByteSink& out_;
    const std::function<Result<>(std::uint64_t, std::uint64_t)>& progress_;
    std::uint64_t total_;
    std::uint64_t count_ = 0;
    std::uint64_t told_ = 0;
};

}  // namespace

Result<> checkBase(const Identity& wanted, const Identity& base, const std::string& patchName,
                   const std::string& baseName) {
    if (base.size == wanted.size && crypto::sameTag(base.nonce, wanted.nonce) && crypto::sameTag(base.tag, wanted.tag)) {
        return {};
    }
    return refuse(patchName + " is for a base of " + described(wanted) + ", not " + baseName + ": " + described(base));
}

Result<Applied> applyToPackage(const std::string& basePath, const PatchReader& patch, const std::string& outPath,
                               const SealingKey& key, const ApplySettings& settings) {
    const Head& head = patch.head();
    // Shared with writers: the output may be the base itself, which the output
    // policy opens to look at. A base changed meanwhile fails its own tag.
    auto base = fs::File::openRead(basePath);
    if (!base) return passUp(base);
    {
        auto id = readIdentity(*base, false);
        if (!id) return passUp(id);
        if (auto r = checkBase(head.base, *id, patch.path(), basePath); !r) {
            if (id->size == head.target.size && crypto::sameTag(id->nonce, head.target.nonce) &&
                crypto::sameTag(id->tag, head.target.tag)) {
                return refuse(basePath + " is already the target of " + patch.path());
            }
            return passUp(r);
        }
    }
    std::unique_ptr<SignatureCheck> signatureCheck;
    if (settings.trust) {
        if (!patch.signature()) return refuse(patch.path() + " carries no signature of its target");
        auto made = SignatureCheck::fromText(*patch.signature(), *settings.trust);
        if (!made) return passUp(made);
        signatureCheck = std::move(*made);
    }
    // A signature's comment may name the MD5.
    const bool digest = settings.md5 || signatureCheck;

    // What a killed run left beside the output goes first, so that a kill
    // leaves nothing after the next run; not managing to is no reason to stop.
    (void)removeAbandonedTemporariesBeside(outPath);
    auto output = Output::open(outPath);
    if (!output) return passUp(output);
    std::optional<Output> signatureOutput;
    const std::string signaturePath = outPath + std::string(SignatureSuffix);
    if (patch.signature()) {
        auto opened = Output::open(signaturePath);
        if (!opened) return passUp(opened);
        signatureOutput = std::move(*opened);
    }
    // Room for the whole target before its first byte: a full disk fails
    // here with the outputs as they were.
    if (auto r = output->file().reserve(head.target.size); !r) return passUp(r);

    if (settings.progress) {
        if (auto r = settings.progress(0, head.target.size); !r) return passUp(r);
    }
    auto check = BaseCheck::start(*base, key, head.base, basePath);
    if (!check) return passUp(check);
    auto decryptor = crypto::GcmRangeDecryptor::create(key.bytes(), head.base.nonce);
    if (!decryptor) return passUp(decryptor);
    BaseWindow window(*base, std::move(*decryptor), head.base.archiveLength());

    auto sealer = PackageSealer::withNonce(key, head.target.nonce);
    if (!sealer) return passUp(sealer);
    SealedStream::Settings sinkSettings;
    sinkSettings.digest = digest;
    sinkSettings.blockCount = SinkBlocks;
    if (signatureCheck) sinkSettings.alsoHash = [c = signatureCheck.get()](ByteView bytes) { return c->update(bytes); };
    auto sink = SealedStream::start(std::move(*sealer), output->file(), std::move(sinkSettings));
    if (!sink) return passUp(sink);
    ProgressSink counted(**sink, settings, head.target.size);

    ChunkReader ops = patch.ops();
    ChunkReader data = patch.data();
    OpDecoder decoder(ops, head);
    for (;;) {
        auto op = decoder.next();
        if (!op) return passUp(op);
        if (!*op) break;
        if ((*op)->kind == OpKind::Copy) {
            if (auto r = window.copy((*op)->from, (*op)->length, counted); !r) return passUp(r);
        } else {
            for (std::uint64_t left = (*op)->length; left > 0;) {
                auto piece = data.next(static_cast<std::size_t>(std::min<std::uint64_t>(left, InsertPiece)));
                if (!piece) return passUp(piece);
                if (piece->empty()) return refuse("the patch's data stream ends before its inserts do");
                if (auto r = counted.write(*piece); !r) return passUp(r);
                left -= piece->size();
            }
        }
    }
    {
        auto more = data.next(1);
        if (!more) return passUp(more);
        if (!more->empty()) return refuse("the patch's data stream holds more than its inserts take");
    }
    auto sealed = (*sink)->finish();
    if (!sealed) return passUp(sealed);
    sink->reset();
    // A damaged base explains a target that does not hold: its verdict first.
    if (auto r = (*check)->join(); !r) return passUp(r);
    check->reset();
    if (sealed->size != head.target.size || !crypto::sameTag(sealed->tag, head.target.tag)) {
        return refuse("the package rebuilt from " + basePath + " by " + patch.path() +
                      " is not the patch's target: its tag is " + hexBytes(sealed->tag) + ", not " +
                      hexBytes(head.target.tag) + "; nothing was written");
    }
    if (settings.md5 && *sealed->md5 != head.target.md5) {
        return refuse("the package rebuilt from " + basePath + " by " + patch.path() + " has MD5 " +
                      hexDigest(*sealed->md5) + ", not the target's " + hexDigest(head.target.md5) +
                      "; nothing was written");
    }
    if (signatureCheck) {
        if (auto r = signatureCheck->finish(sealed->md5); !r) return passUp(r);
    }
    if (settings.progress) {
        if (auto r = settings.progress(head.target.size, head.target.size); !r) return passUp(r);
    }
    // The base is let go before anything takes its place.
    if (auto r = base->close(); !r) return passUp(r);
    if (signatureOutput) {
        const std::string& text = *patch.signature();
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        if (auto r = signatureOutput->file().writeAt(bytes, 0); !r) return passUp(r);
    }
    if (auto r = output->makeDurable(); !r) return passUp(r);
    if (signatureOutput) {
        if (auto r = signatureOutput->makeDurable(); !r) return passUp(r);
    }
    if (auto r = within(output->swap(), "putting the target in the output's place"); !r) return passUp(r);
    Applied applied;
    applied.target = head.target;
    applied.md5 = sealed->md5;
    if (signatureOutput) {
        if (auto r = within(signatureOutput->swap(), "putting the signature beside the target"); !r) return passUp(r);
        applied.signaturePath = signaturePath;
    }
    return applied;
}

}  // namespace mappack::delta
