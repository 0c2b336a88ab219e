#include "seal/seal.h"

#include <algorithm>

#include "base/hex.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace mappack {

namespace {

bool parseHexKey(std::string_view text, SealingKey& key) { return parseHex(text, key.mutableBytes()); }

// Key material read into a string is wiped before the memory is released.
struct WipedString {
    std::string s;
    ~WipedString() { crypto::secureWipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }
};

// Every key failure is the key's own, made where it is found, and names the
// setting at fault.
std::unexpected<Failure> keyFail(std::string text,
                                 const std::source_location& where = std::source_location::current()) {
    return fail("sealing key: " + std::move(text), where);
}

// The key file could not be read: a failure of the key, because of the file
// system's, whose reason it tells.
std::unexpected<Failure> keyFileFail(const std::string& setting, Failure cause,
                                     const std::source_location& where = std::source_location::current()) {
    std::string text = "sealing key: " + setting + cause.text;
    return failBecause(std::move(text), std::move(cause), where);
}

Result<SealingKey> keyFromFile(const std::string& path) {
    const std::string setting = std::string(KeyFileVariable) + ": ";
    if (path.empty()) return keyFail(setting + "is set but empty");
    // A named pipe is a meeting point: wait for the writer, as a shell's reader does.
    auto looked = fs::stat(path);
    const bool fifo = looked && looked->kind == fs::Kind::NamedPipe;
    auto file = fifo ? fs::File::openReadWaiting(path) : fs::File::openRead(path);
    if (!file) return keyFileFail(setting, std::move(file.error()));
    auto info = file->info();
    if (!info) return keyFileFail(setting, std::move(info.error()));
    // Secrets managers and shells hand keys over through pipes and descriptors
    // (/dev/fd/N, /dev/stdin): read once, and never more than a key's worth.
    const bool stream = info->kind == fs::Kind::NamedPipe || info->kind == fs::Kind::CharDevice;
    if (info->kind != fs::Kind::Regular && !stream) {
        return keyFail(setting + path + " is " + fs::kindName(info->kind) +
                       ", not a regular file, a pipe or a character device");
    }
    if (stream) {
        if (auto r = file->setBlocking(); !r) return keyFileFail(setting, std::move(r.error()));
    }

    // Longest valid form: 64 digits + CR LF. Read one byte more to notice anything longer.
    constexpr std::size_t MaxLen = 2 * crypto::AesKeySize + 2;
    WipedString content;
    content.s.resize(MaxLen + 1);
    auto n = file->readFull({reinterpret_cast<std::uint8_t*>(content.s.data()), content.s.size()});
    if (!n) return keyFileFail(setting, std::move(n.error()));
    const std::size_t got = *n;
    std::string_view text(content.s.data(), got);
    SealingKey key;
    if (got == crypto::AesKeySize) {
        // Half a hexadecimal key reads as raw bytes too, and would silently
        // be a 128-bit key used as 256 bits of key material.
        if (std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; })) {
            return keyFail(setting + path +
                           " holds 32 hexadecimal digits, which is ambiguous; it must hold exactly 32 raw bytes, "
                           "or 64 hexadecimal digits and at most one line break");
        }
        std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), got, key.mutableBytes().begin());
        return key;
    }
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    if (!parseHexKey(text, key)) {
        return keyFail(setting + path + " must hold exactly 32 raw bytes, or 64 hexadecimal digits and at most one line break");
    }
    return key;
}

}  // namespace

Result<SealingKey> sealingKeyFrom(const std::optional<std::string>& keyValue, const std::optional<std::string>& keyFile) {
    if (keyValue && keyFile) {
        return keyFail(std::string(KeyVariable) + " and " + KeyFileVariable + " are both set; set only one of them");
    }
    if (keyFile) return keyFromFile(*keyFile);
    if (!keyValue) {
        return keyFail(std::string("neither ") + KeyVariable + " nor " + KeyFileVariable +
                       " is set; set one of them to the 32-byte key");
    }
    SealingKey key;
    if (keyValue->empty()) return keyFail(std::string(KeyVariable) + " is set but empty");
    if (!parseHexKey(*keyValue, key)) {
        return keyFail(std::string(KeyVariable) + " must hold exactly 64 hexadecimal digits");
    }
    return key;
}

Result<SealingKey> sealingKeyFromEnvironment() {
    WipedString value;
    std::optional<std::string> keyValue = platform::getEnv(KeyVariable);
    auto key = sealingKeyFrom(keyValue, platform::getEnv(KeyFileVariable));
    if (keyValue) value.s = std::move(*keyValue);
    return key;
}

Result<SealingKey> loadSealingKey() {
    auto key = sealingKeyFromEnvironment();
    platform::scrubEnv(KeyVariable);
    return key;
}

bool startsWithSignature(ByteView bytes) {
    return bytes.size() >= EncryptMagic.size() && std::equal(EncryptMagic.begin(), EncryptMagic.end(), bytes.begin());
}

std::optional<std::array<std::uint8_t, GcmSize>> sealedNonce(ByteView header) {
    if (header.size() < SealedHeaderSize || !startsWithSignature(header)) return std::nullopt;
    std::array<std::uint8_t, GcmSize> nonce{};
    std::copy_n(header.begin() + EncryptMagic.size(), GcmSize, nonce.begin());
    return nonce;
}

Result<PackageSealer> PackageSealer::begin(const SealingKey& key, std::uint64_t maxMessage) {
    std::array<std::uint8_t, GcmSize> nonce{};
    if (auto r = platform::fillRandom(nonce); !r) return passUp(r);
    auto enc = crypto::GcmEncryptor::create(key.bytes(), nonce);
    if (!enc) return passUp(enc);
    return PackageSealer(std::move(*enc), nonce, std::min(maxMessage, MaxGcmMessage));
}

Result<PackageSealer> PackageSealer::withNonce(const SealingKey& key, const std::array<std::uint8_t, GcmSize>& nonce,
                                               std::uint64_t maxMessage) {
    auto enc = crypto::GcmEncryptor::create(key.bytes(), nonce);
    if (!enc) return passUp(enc);
    return PackageSealer(std::move(*enc), nonce, std::min(maxMessage, MaxGcmMessage));
}

SealedHeader PackageSealer::header() const {
    SealedHeader h{};
    std::copy(EncryptMagic.begin(), EncryptMagic.end(), h.begin());
    std::copy(nonce_.begin(), nonce_.end(), h.begin() + EncryptMagic.size());
    return h;
}

Result<> PackageSealer::checkRoom(std::uint64_t more) const {
    if (more > limit_ - length_) return fail("crypto/cipher: message too large for GCM");
    return {};
}

Result<> PackageSealer::sealInPlace(std::span<std::uint8_t> piece) {
    if (auto r = checkRoom(piece.size()); !r) return r;
    length_ += piece.size();
    return enc_.update(piece, piece);
}

Result<crypto::GcmTag> PackageSealer::finish() { return enc_.finish(); }

}  // namespace mappack
