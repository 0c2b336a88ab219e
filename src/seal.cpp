/*
 * Loads a 32-byte AES key from an environment variable or a file and encrypts a byte stream with
 * it under GCM. Either setting ends up in a SealingKey, through parseHexKey or as raw bytes.
 * Sealer::begin writes the signature and nonce, write gathers input into 16-byte blocks that
 * encryptAndForward encrypts and passes on, and finish flushes the remainder and appends the tag.
 * The calls must come in that order, with finish once at the end, and the output sink must outlive
 * the Sealer, which keeps a pointer to it.
 */
#include "seal.h"

#include <algorithm>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace mappack {

namespace {

// A multiple of the 16-byte block, so cutting whole blocks into chunks leaves no partial block in
// the middle of a message.
constexpr std::size_t ChunkSize = 1 << 20;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// On false, key may already hold the leading bytes, so callers must drop it. The digits "a7"
// become 10 << 4 | 7 = 0xA7.
bool parseHexKey(std::string_view text, SealingKey& key) {
    if (text.size() != 2 * crypto::AesKeySize) return false;
    auto out = key.mutableBytes();
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(text[2 * i]);
        int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Key material read into a string is wiped before the memory is released.
struct WipedString {
    std::string s;
    ~WipedString() { crypto::secureWipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }
};

std::unexpected<Failure> keyFail(std::string text) { return fail("sealing key: " + std::move(text), "loadSealingKey"); }

Result<SealingKey> keyFromFile(const std::string& path) {
    const std::string setting = std::string(KeyFileVariable) + ": ";
    if (path.empty()) return keyFail(setting + "is set but empty");
    auto file = fs::File::openRead(path);
    if (!file) return keyFail(setting + file.error().text);
    auto info = file->info();
    if (!info) return keyFail(setting + info.error().text);
    // The kind is asked of the open file, so it describes the very object that is read below.
    if (info->kind != fs::Kind::Regular) return keyFail(setting + path + " is not a regular file");

    // Longest valid form: 64 digits + CR LF. Read one byte more to notice anything longer.
    constexpr std::size_t MaxLen = 2 * crypto::AesKeySize + 2;
    WipedString content;
    content.s.resize(MaxLen + 1);
    std::size_t got = 0;
    // A read may return less than asked; the loop ends at the end of the file or with 67 bytes,
    // which no valid form reaches.
    while (got < content.s.size()) {
        auto n = file->read({reinterpret_cast<std::uint8_t*>(content.s.data()) + got, content.s.size() - got});
        if (!n) return keyFail(setting + n.error().text);
        if (*n == 0) break;
        got += *n;
    }
    std::string_view text(content.s.data(), got);
    SealingKey key;
    // Raw bytes are tried before line breaks are stripped, since a raw key may itself end in 0x0A.
    // Hexadecimal text is at least 64 bytes long, so the two forms cannot be confused.
    if (got == crypto::AesKeySize) {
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

Result<SealingKey> loadSealingKey() {
    WipedString value;
    std::optional<std::string> keyValue = platform::getEnv(KeyVariable);
    auto key = sealingKeyFrom(keyValue, platform::getEnv(KeyFileVariable));
    if (keyValue) {
        // Moved only after sealingKeyFrom has read it; value then wipes the text on return. This
        // and the scrubbing also happen when the key was rejected.
        value.s = std::move(*keyValue);
        platform::scrubEnv(KeyVariable);
    }
    return key;
}

Result<> checkGcmLength(std::uint64_t length) {
    if (length > MaxGcmMessage) return fail("crypto/cipher: message too large for GCM", "encryptZipAESGCM");
    return {};
}

Result<Sealer> Sealer::begin(const SealingKey& key, ByteSink& out) {
    // A fresh random nonce for each message: GCM loses its protection if a nonce repeats under the
    // same key. The nonce is no secret and goes out in the clear.
    std::array<std::uint8_t, GcmSize> nonce{};
    if (auto r = platform::fillRandom(nonce); !r) return passUp(r, "encryptZipAESGCM");
    // Created before the first write, so a failure here leaves out untouched.
    auto enc = crypto::GcmEncryptor::create(key.bytes(), nonce);
    if (!enc) return passUp(enc, "encryptZipAESGCM");
    if (auto r = out.write(EncryptMagic); !r) return passUp(r);
    if (auto r = out.write(nonce); !r) return passUp(r);
    Sealer s(std::move(*enc), out);
    return s;
}

Result<> Sealer::encryptAndForward(ByteView data) {
    while (!data.empty()) {
        std::size_t n = std::min(data.size(), ChunkSize);
        // Grows to a full chunk on first use and is then reused by later calls.
        if (scratch_.size() < n) scratch_.resize(ChunkSize);
        if (auto r = enc_.update(data.first(n), scratch_); !r) return r;
        if (auto r = out_->write(ByteView(scratch_).first(n)); !r) return r;
        data = data.subspan(n);
    }
    return {};
}

Result<> Sealer::write(ByteView data) {
    // Counts the whole message so far, not just this piece, and refuses before any of data is
    // consumed.
    if (auto r = checkGcmLength(length_ + data.size()); !r) return r;
    length_ += data.size();
    // Whole blocks go to the cipher; only the last piece of a message may be partial.
    if (pendingLen_ > 0) {
        std::size_t take = std::min(data.size(), pending_.size() - pendingLen_);
        std::copy_n(data.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(pendingLen_));
        pendingLen_ += take;
        data = data.subspan(take);
        if (pendingLen_ < pending_.size()) return {};
        pendingLen_ = 0;
        if (auto r = encryptAndForward(pending_); !r) return r;
    }
    std::size_t whole = data.size() - data.size() % pending_.size();
    if (auto r = encryptAndForward(data.first(whole)); !r) return r;
    data = data.subspan(whole);
    std::copy(data.begin(), data.end(), pending_.begin());
    pendingLen_ = data.size();
    return {};
}

Result<> Sealer::finish() {
    // The one place where a partial block may reach the cipher. It has to go before enc_.finish(),
    // as the tag covers all the ciphertext.
    if (auto r = encryptAndForward(ByteView(pending_).first(pendingLen_)); !r) return r;
    pendingLen_ = 0;
    auto tag = enc_.finish();
    if (!tag) return passUp(tag);
    return out_->write(*tag);
}

Result<> encryptZipAESGCM(ByteSource& zip, std::uint64_t length, const SealingKey& key, ByteSink& out) {
    // Refuses an oversized archive before the signature is written. length serves this check
    // alone: the loop below runs until the source returns zero bytes, and Sealer::write counts
    // what really arrives.
    if (auto r = checkGcmLength(length); !r) return r;
    auto sealer = Sealer::begin(key, out);
    if (!sealer) return passUp(sealer);
    Bytes buf(ChunkSize);
    for (;;) {
        auto n = zip.read(buf);
        if (!n) return passUp(n);
        if (*n == 0) break;
        if (auto r = sealer->write(ByteView(buf).first(*n)); !r) return r;
    }
    return sealer->finish();
}

Result<Bytes> encryptZipAESGCM(ByteView zipData, const SealingKey& key) {
    SpanSource source(zipData);
    VectorSink sink;
    // GCM ciphertext is as long as its plaintext, so this is the final size and the sink need not
    // grow.
    sink.bytes.reserve(zipData.size() + SealOverhead);
    if (auto r = encryptZipAESGCM(source, zipData.size(), key, sink); !r) return passUp(r);
    // A member is not moved implicitly on return; without std::move the whole package would be
    // copied.
    return std::move(sink.bytes);
}

}  // namespace mappack
