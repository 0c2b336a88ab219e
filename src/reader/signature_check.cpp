#include "reader/signature_check.h"

#include <charconv>

#include "base/hex.h"
#include "platform/fs.h"

namespace mappack {

namespace {

// Key and signature files are a few lines; anything longer is not one.
constexpr std::size_t MaxTextFile = 64 << 10;

// A trusted key may come over a pipe (--trust <(...)), waited for as the
// sealing key is; a pipe in the signature's place is read as it stands, lest
// it hold the open for good.
Result<std::string> readSmallFile(const std::string& path, bool waitForPipes = false) {
    auto looked = waitForPipes ? fs::stat(path) : Result<fs::FileInfo>();
    const bool fifo = waitForPipes && looked && looked->kind == fs::Kind::NamedPipe;
    auto file = fifo ? fs::File::openReadWaiting(path) : fs::File::openRead(path);
    if (!file) return passUp(file);
    if (waitForPipes) {
        auto info = file->info();
        if (!info) return passUp(info);
        if (info->kind == fs::Kind::NamedPipe || info->kind == fs::Kind::CharDevice) {
            if (auto r = file->setBlocking(); !r) return passUp(r);
        }
    }
    std::string text(MaxTextFile + 1, '\0');
    auto n = file->readFull({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    if (!n) return passUp(n);
    if (*n > MaxTextFile) return refuse(path + ": longer than " + std::to_string(MaxTextFile) + " bytes");
    text.resize(*n);
    return text;
}

}  // namespace

Result<sign::PublicKey> loadPublicKey(const std::string& path) {
    auto text = readSmallFile(path, true);
    if (!text) return fail("trusted key " + path + ": " + text.error().text);
    auto key = sign::parsePublicKeyFile(*text);
    if (!key) return fail("trusted key " + path + ": " + key.error().text);
    return key;
}

std::optional<std::string> commentField(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        const std::size_t end = comment.find('\t');
        const std::string_view field = comment.substr(0, end);
        if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == ':') {
            return std::string(field.substr(name.size() + 1));
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

Result<std::unique_ptr<SignatureCheck>> SignatureCheck::open(const std::string& packagePath, const Trust& trust) {
    const std::string path = packagePath + std::string(SignatureSuffix);
    auto text = readSmallFile(path);
    if (!text) {
        // Whatever keeps it from being read, the package is not vouched for.
        return refuse("no signature: " + text.error().text);
    }
    return fromText(*text, trust);
}

Result<std::unique_ptr<SignatureCheck>> SignatureCheck::fromText(const std::string& text, const Trust& trust) {
    auto verifier = sign::Verifier::create(text, trust.keys);
    if (!verifier) return passUp(verifier);
    return std::unique_ptr<SignatureCheck>(new SignatureCheck(std::move(*verifier), trust.minRelease));
}

Result<> SignatureCheck::update(ByteView bytes) { return verifier_.update(bytes); }

Result<> SignatureCheck::finish(const std::optional<crypto::Md5Digest>& md5) {
    auto verdict = verifier_.finish();
    if (!verdict) return passUp(verdict);
    const std::string& comment = verdict->trustedComment;
    // A signature names the package it was made for: another package's,
    // beside this one, is refused even under a key trusted.
    if (auto named = commentField(comment, "md5")) {
        if (!md5) return fail("the package's MD5 was not computed");
        crypto::Md5Digest signedMd5{};
        if (!parseHex(*named, signedMd5) || signedMd5 != *md5) {
            return refuse("signature: its trusted comment names md5 " + *named + ", but the package's is " +
                          hexDigest(*md5));
        }
    }
    if (minRelease_) {
        auto release = commentField(comment, "release");
        if (!release) return refuse("signature: its trusted comment names no release");
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(release->data(), release->data() + release->size(), n);
        if (ec != std::errc() || end != release->data() + release->size() || release->empty()) {
            return refuse("signature: its trusted comment's release " + *release + " is not a number");
        }
        if (n < *minRelease_) {
            return refuse("signature: release " + *release + " is older than the lowest allowed, " +
                          std::to_string(*minRelease_));
        }
    }
    verdict_ = std::move(*verdict);
    return {};
}

}  // namespace mappack
