#include "pack/package.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/hex.h"
#include "base/paths.h"
#include "base/shown.h"
#include "core/output.h"
#include "pack/archive.h"
#include "pack/read_ahead.h"
#include "platform/env.h"

namespace mappack {

namespace {

constexpr std::size_t UnsealChunk = 1 << 20;

// A finished archive of no entries: the end record alone.
constexpr std::uint64_t EmptyArchiveSize = 22;

// Central records held in memory before they go to a file: some 60,000 entries.
constexpr std::size_t SpillThreshold = 4 << 20;

// MAPPACK_TEST_SPILL_THRESHOLD, bytes: for tests only, to spill small trees.
std::size_t spillThreshold() {
    const auto set = platform::getEnv("MAPPACK_TEST_SPILL_THRESHOLD");
    if (!set || set->empty()) return SpillThreshold;
    std::size_t n = 0;
    for (char c : *set) {
        if (c < '0' || c > '9') return SpillThreshold;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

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
        if (auto r = file.writeAt(piece, at); !r) return r;
        at += want;
    }
    return file.truncate(length);
}

std::uint64_t secondsNow() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, seconds));
}

// The .minisig text for the package whose bytes signer was fed.
Result<std::string> signatureText(sign::Signer& signer, const PackageSigning& signing, const std::string& outName,
                                  const crypto::Md5Digest& digest) {
    const std::uint64_t now = secondsNow();
    const std::string file = splitPath(hostPaths(), outName).second;
    return signer.finish(trustedComment(now, file, hexDigest(digest), signing.release.value_or(now)));
}

}  // namespace

std::string signatureNameFor(const std::string& packageName) { return packageName + ".minisig"; }

Result<> writePackage(const std::string& mapDir, const std::string& outName, const SealingKey& key,
                      const DigestReport& report, ArchiveProgress* progress, const PackageSigning* signing) {
    if (signing) {
        // Fields of the trusted comment are apart by tabs, and it is one line.
        const std::string file = splitPath(hostPaths(), outName).second;
        if (file.find_first_of("\t\n\r") != std::string::npos) {
            return fail("signing: the package name " + shownText(file) +
                        " holds a tab or a line break, which its trusted comment cannot carry");
        }
    }
    // The outputs are checked before anything is archived. Their own bytes are never archived.
    auto output = Output::open(outName);
    if (!output) return passUp(output);
    std::optional<Output> sigOutput;
    std::optional<sign::Signer> signer;
    if (signing) {
        auto opened = Output::open(signatureNameFor(outName));
        if (!opened) return passUp(opened);
        sigOutput = std::move(*opened);
        auto made = sign::Signer::create(signing->key);
        if (!made) return passUp(made);
        signer = std::move(*made);
    }
    std::vector<fs::FileInfo> exclude;
    std::vector<ExcludedName> excludeNames;
    for (Output* o : {&*output, sigOutput ? &*sigOutput : nullptr}) {
        if (!o) continue;
        if (o->existing()) exclude.push_back(*o->existing());
        if (auto self = o->file().info(); self) exclude.push_back(*self);
        if (const std::string& temp = o->temporaryName(); !temp.empty()) {
            const auto [dir, name] = splitPath(hostPaths(), temp);
            if (auto d = fs::stat(dir)) excludeNames.push_back({d->id, name});
        }
    }

    auto sealer = PackageSealer::begin(key);
    if (!sealer) return passUp(sealer);
    const auto header = sealer->header();
    std::function<Result<>(ByteView)> alsoHash;
    if (signer) alsoHash = [&s = *signer](ByteView bytes) { return s.update(bytes); };
    auto stream = SealedStream::start(std::move(*sealer), output->file(), {.alsoHash = std::move(alsoHash)});
    if (!stream) return passUp(stream);
    // Started before the walk: a run that cannot have its threads leaves the
    // output as it was, rather than the archive of a walk that never began.
    auto readAhead = ReadAhead::start();
    if (!readAhead) return passUp(readAhead);

    // Beside the package, where there is room for it; else in the temporary folder.
    fs::Temporary spillFile;
    zip::CentralSpill spill(spillThreshold(), [&]() -> Result<fs::File*> {
        auto made = fs::Temporary::scratch(splitPath(hostPaths(), outName).first, temporaryNameBeside);
        if (!made) made = fs::Temporary::scratch("", temporaryNameBeside);
        if (!made) return passUp(made);
        spillFile = std::move(*made);
        // Listed until it is closed (Windows): not to be archived.
        if (const std::string& name = spillFile.name(); !name.empty()) {
            const auto [dir, base] = splitPath(hostPaths(), name);
            if (auto d = fs::stat(dir)) excludeNames.push_back({d->id, base});
        }
        return &spillFile.file();
    });

    auto walked = within(compressDir(mapDir, **stream, exclude, excludeNames, progress, readAhead->get(), &spill),
                         "archiving the tree");
    readAhead->reset();
    if (!walked) {
        // The archive of the entries so far would put the tree in the clear
        // where the package belongs: the output keeps what it held, and the
        // temporary goes with the spill. Only an archive without entries (a
        // root that is missing or cannot be listed) holds nothing of the tree,
        // and replaces the output. Should the stream or the spill have failed,
        // that archive is not finished either.
        if (spill.failure() || (*stream)->archiveLength() != EmptyArchiveSize || !(*stream)->finishUntagged()) {
            return walked;
        }
        const std::uint64_t length = (*stream)->archiveLength();
        stream->reset();
        std::span<const std::uint8_t, GcmSize> nonce(header.data() + EncryptMagic.size(), GcmSize);
        if (unsealInPlace(output->file(), key, nonce, length) && output->makeDurable()) (void)output->swap();
        return walked;
    }
    auto sealed = (*stream)->finish();
    if (!sealed) return passUp(sealed);
    stream->reset();
    const crypto::Md5Digest digest = *sealed->md5;
    if (signer) {
        auto text = signatureText(*signer, *signing, outName, digest);
        if (!text) return passUp(text);
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
        if (auto r = sigOutput->file().writeAt(bytes, 0); !r) return r;
    }
    // Reported once durable and only the swap is left (written in place, once
    // durable in the output itself): a failure before it leaves no digest line
    // for a package that never arrived.
    if (auto r = output->makeDurable(); !r) return r;
    if (sigOutput) {
        if (auto r = sigOutput->makeDurable(); !r) return r;
    }
    report(digest);
    if (auto r = within(output->swap(), "putting the package in the output's place"); !r) return r;
    if (!sigOutput) return {};
    return within(sigOutput->swap(), "putting the signature beside the package");
}

}  // namespace mappack
