/*
 * Reads and writes minisign's text files, and signs or verifies bytes fed in pieces. The parsers
 * share one path: splitLines cuts the text, commentOf checks the comment lines, decodeLine turns
 * base64 into an exact number of bytes, and fixed offsets take those apart. Signer and Verifier
 * both go create, update with the bytes in order, then finish, which handles the BLAKE2b-512
 * digest first and the trusted comment after it. Secret bytes are cleared by Wiped, by SecretKey
 * or by a direct secureWipe, so a new way out of a function has to keep them covered.
 */
#include "sign/minisign.h"

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/little_endian.h"
#include "platform/crypto.h"

namespace mappack::sign {

namespace {

constexpr std::string_view UntrustedPrefix = "untrusted comment: ";
constexpr std::string_view TrustedPrefix = "trusted comment: ";
// minisign reads a comment line into a buffer of this many bytes, its line end included.
constexpr std::size_t UntrustedLineMax = 1024;
constexpr std::size_t TrustedLineMax = 4096;

constexpr std::size_t PublicKeySize = 2 + 8 + 32;
constexpr std::size_t SignatureSize = 2 + 8 + 64;
// Three two-byte tags (algorithm, key derivation, checksum), the 32-byte salt, opslimit and
// memlimit, then the part a password encrypts: 158 bytes.
constexpr std::size_t SecretKeySize = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
constexpr std::size_t SecretKeyEncrypted = 8 + 64 + 32;  // key id, secret and public key, checksum
// 158 - 104 = 54. What lies before this offset can be read without the password, scrypt's
// parameters among it.
constexpr std::size_t SecretKeyEncryptedAt = SecretKeySize - SecretKeyEncrypted;

// scrypt's cost a key file may ask for: twice the memory and four times the
// work of the cost minisign gives every key it makes (N = 2^20, p = 1).
constexpr std::uint64_t ScryptMemoryMax = std::uint64_t{1} << 31;
constexpr std::uint64_t ScryptWorkMax = std::uint64_t{1} << 22;

// Wipes a buffer that held a secret when it goes.
struct Wiped {
    // Not owned: the guard must be declared after its buffer, so that it goes first. An empty span
    // disarms it.
    std::span<std::uint8_t> bytes;
    ~Wiped() { crypto::secureWipe(bytes); }
};

bool startsWith(ByteView bytes, std::string_view s) {
    // The cast matters where char is signed: a byte such as 0xFF would otherwise compare as -1
    // against 255.
    return bytes.size() >= s.size() && std::equal(s.begin(), s.end(), bytes.begin(),
                                                   [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

ByteView textBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A file's lines: each ends in "\n" or "\r\n", the last may lack its end;
// exactly count of them, none holding a NUL or a lone carriage return.
Result<std::vector<std::string_view>> splitLines(std::string_view text, std::size_t count, std::string_view source) {
    // The views point into text, which has to outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Drops one carriage return at most: "a\r\r\n" still holds one and is refused below.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
            return refuse(std::string(source) + ": line " + std::to_string(lines.size() + 1) +
                          " holds a NUL or carriage return");
        }
        lines.push_back(line);
        // Checked at each line, so a long text is given up at line count + 1. A blank line at the
        // end counts too.
        if (lines.size() > count) return refuse(std::string(source) + ": more than " + std::to_string(count) + " lines");
    }
    if (lines.size() < count) return refuse(std::string(source) + ": fewer than " + std::to_string(count) + " lines");
    return lines;
}

Result<std::string_view> commentOf(std::string_view line, std::string_view prefix, std::size_t lineMax,
                                   std::string_view source, const char* which) {
    if (!line.starts_with(prefix)) {
        return refuse(std::string(source) + ": the " + which + " line does not start with \"" + std::string(prefix) + "\"");
    }
    // The line, its line feed and a terminating NUL have to fit: with 1024, 1022 bytes pass and
    // 1023 are refused.
    if (line.size() + 1 >= lineMax) {
        return refuse(std::string(source) + ": the " + which + " line is longer than " + std::to_string(lineMax - 2) +
                      " bytes");
    }
    return line.substr(prefix.size());
}

Result<Bytes> decodeLine(std::string_view line, std::size_t size, std::string_view source, const char* which) {
    auto bytes = base64Decode(line);
    if (!bytes) return refuse(std::string(source) + ": the " + which + " line is not base64");
    if (bytes->size() != size) {
        const std::size_t got = bytes->size();
        // Secret key files are decoded here too, so bytes of the wrong length may still be key
        // material.
        crypto::secureWipe(*bytes);
        return refuse(std::string(source) + ": the " + which + " line holds " + std::to_string(got) + " bytes, not " +
                      std::to_string(size));
    }
    return std::move(*bytes);
}

// Holds a comment to the limits commentOf applies on reading, so that what formatSignatureFile
// writes can be parsed again. The untrusted comment may have 1024 - 2 - 19 = 1003 bytes, the
// trusted one 4096 - 2 - 17 = 4077.
Result<> checkComment(std::string_view comment, std::string_view prefix, std::size_t lineMax, const char* which) {
    // The length is given because a view of the bare literal would end before its NUL.
    if (comment.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
        return fail(std::string("signature: the ") + which + " comment must be one line without NUL or carriage return");
    }
    if (prefix.size() + comment.size() + 1 >= lineMax) {
        return fail(std::string("signature: the ") + which + " comment is longer than " +
                    std::to_string(lineMax - 2 - prefix.size()) + " bytes");
    }
    return {};
}

}  // namespace

std::string keyIdText(const KeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    // Last byte first: an id of 34 12 and six zero bytes gives 0000000000001234, cut below to
    // 1234.
    for (std::size_t i = id.size(); i-- > 0;) {
        s += digits[id[i] >> 4];
        s += digits[id[i] & 15];
    }
    // For an id of zeros the search gives npos, and the minimum keeps one digit, "0".
    const std::size_t first = std::min(s.find_first_not_of('0'), s.size() - 1);
    return s.substr(first);
}

Result<PublicKey> parsePublicKeyLine(std::string_view line) {
    constexpr std::string_view source = "public key";
    auto bytes = decodeLine(line, PublicKeySize, source, "key");
    if (!bytes) return passUp(bytes);
    if (!startsWith(*bytes, "Ed")) return refuse("public key: not an Ed25519 key (it does not start with \"Ed\")");
    PublicKey key;
    // The tag is at 0, the id at 2, the key at 10; decodeLine has fixed the size at 42, so both
    // copies stay inside.
    std::copy_n(bytes->begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

Result<PublicKey> parsePublicKeyFile(std::string_view text) {
    auto lines = splitLines(text, 2, "public key file");
    if (!lines) return passUp(lines);
    // The comment is checked for its form, then dropped.
    if (auto c = commentOf((*lines)[0], UntrustedPrefix, UntrustedLineMax, "public key file", "first"); !c) return passUp(c);
    return parsePublicKeyLine((*lines)[1]);
}

std::string formatPublicKeyFile(const PublicKey& key) {
    Bytes bytes{'E', 'd'};
    bytes.insert(bytes.end(), key.id.begin(), key.id.end());
    bytes.insert(bytes.end(), key.key.begin(), key.key.end());
    return std::string(UntrustedPrefix) + "minisign public key " + keyIdText(key.id) + "\n" + base64Encode(bytes) + "\n";
}

// With opslimit 2^25 and memlimit 2^30, memlimit / 32 is 2^25, which opslimit is not below, so
// maxN = 2^30 / 1024 = 2^20, the loop stops at nLog2 = 20 and p = (2^23 / 2^20) / 8 = 1. Any
// difference from libsodium's result gives another key stream, and the right password would then
// be reported as wrong.
ScryptCost scryptCost(std::uint64_t opslimit, std::uint64_t memlimit) {
    ScryptCost cost;
    opslimit = std::max<std::uint64_t>(opslimit, 32768);
    cost.r = 8;
    std::uint64_t maxN = 0;
    // Where opslimit is the tighter bound, it sets N and p stays 1. Otherwise memory sets N, and p
    // takes up the operations left over.
    if (opslimit < memlimit / 32) {
        cost.p = 1;
        maxN = opslimit / (cost.r * 4);
    } else {
        maxN = memlimit / (cost.r * 128);
    }
    // Finds the smallest power of two above maxN / 2; the exponent is at least 1, even for maxN =
    // 0.
    for (cost.nLog2 = 1; cost.nLog2 < 63; ++cost.nLog2) {
        if ((std::uint64_t{1} << cost.nLog2) > maxN / 2) break;
    }
    if (!(opslimit < memlimit / 32)) {
        // The cap makes the value fit the 32-bit cast below.
        const std::uint64_t maxrp = std::min<std::uint64_t>((opslimit / 4) / (std::uint64_t{1} << cost.nLog2), 0x3fffffff);
        cost.p = static_cast<std::uint32_t>(maxrp) / cost.r;
    }
    return cost;
}

// Copies the seed and wipes the source, so a moved-from key holds no secret, though its public
// half stays.
SecretKey::SecretKey(SecretKey&& other) noexcept : seed_(other.seed_), public_(other.public_) {
    crypto::secureWipe(other.seed_);
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this test, moving a key onto itself would wipe its seed.
    if (this != &other) {
        seed_ = other.seed_;
        public_ = other.public_;
        crypto::secureWipe(other.seed_);
    }
    return *this;
}

SecretKey::~SecretKey() { crypto::secureWipe(seed_); }

Result<crypto::Ed25519Signature> SecretKey::sign(ByteView message) const {
    return crypto::ed25519Sign(seed_, message);
}

namespace {

// The secret key file's bytes, checked for what is not encrypted.
Result<Bytes> secretKeyBytes(std::string_view text) {
    constexpr std::string_view source = "secret key file";
    auto lines = splitLines(text, 2, source);
    if (!lines) return passUp(lines);
    if (auto c = commentOf((*lines)[0], UntrustedPrefix, UntrustedLineMax, source, "first"); !c) return passUp(c);
    auto bytes = decodeLine((*lines)[1], SecretKeySize, source, "key");
    if (!bytes) return passUp(bytes);
    // From here each early return wipes the decoded key.
    Wiped wipe{*bytes};
    const ByteView b = *bytes;
    if (!startsWith(b, "Ed")) return refuse("secret key file: not an Ed25519 key (it does not start with \"Ed\")");
    const ByteView kdf = b.subspan(2, 2);
    // The zero bytes are compared one by one: a view of a literal of NULs would be empty, and an
    // empty prefix matches everything.
    if (!startsWith(kdf, "Sc") && !(kdf[0] == 0 && kdf[1] == 0)) {
        return refuse("secret key file: an unknown key derivation (neither scrypt nor none)");
    }
    if (!startsWith(b.subspan(4), "B2")) return refuse("secret key file: an unknown checksum (not BLAKE2b)");
    Bytes out = std::move(*bytes);
    // The span still points at the storage that moved into out; left armed, the guard would zero
    // the key being returned.
    wipe.bytes = {};
    return out;
}

}  // namespace

Result<bool> secretKeyNeedsPassword(std::string_view text) {
    auto bytes = secretKeyBytes(text);
    if (!bytes) return passUp(bytes);
    // secretKeyBytes lets through only "Sc" or two zero bytes, so one byte tells them apart.
    const bool encrypted = (*bytes)[2] == 'S';
    crypto::secureWipe(*bytes);
    return encrypted;
}

Result<SecretKey> parseSecretKeyFile(std::string_view text, ByteView password) {
    auto bytes = secretKeyBytes(text);
    if (!bytes) return passUp(bytes);
    Wiped wipeBytes{*bytes};
    const std::span<std::uint8_t> b = *bytes;
    const bool encrypted = b[2] == 'S';
    // A view into bytes: decryption is done in place, and wipeBytes clears the plain secret with
    // the rest. Inside it the id is at 0, the seed at 8, the public key at 40 and the checksum at
    // 72.
    const std::span<std::uint8_t> inner = b.subspan(SecretKeyEncryptedAt, SecretKeyEncrypted);
    if (encrypted) {
        // opslimit is at 38 and memlimit at 46, right after the salt that starts at 6.
        const ScryptCost cost = scryptCost(le64(b, 38), le64(b, 46));
        const std::uint64_t n = std::uint64_t{1} << std::min(cost.nLog2, 62u);
        // The order of the tests keeps the products from overflowing: nLog2 is at most 40 before
        // 1024 * n is formed, and n at most 2^21 before it is multiplied by p. For example, n =
        // 2^22 needs 2^32 bytes and is refused.
        if (cost.p == 0 || cost.nLog2 > 40 || 128 * cost.r * n > ScryptMemoryMax || cost.p * n > ScryptWorkMax) {
            return refuse("secret key file: its password's scrypt cost is beyond what is allowed");
        }
        std::array<std::uint8_t, SecretKeyEncrypted> stream{};
        Wiped wipeStream{stream};
        if (auto r = crypto::scryptR8(password, b.subspan(6, 32), cost.nLog2, cost.p, stream); !r) return passUp(r);
        // A wrong password shows no error here; it just yields other bytes, which the comparison
        // of public keys below finds out.
        for (std::size_t i = 0; i < inner.size(); ++i) inner[i] ^= stream[i];
    }
    SecretKey key;
    std::copy_n(inner.begin(), key.public_.id.size(), key.public_.id.begin());
    std::copy_n(inner.begin() + 8, key.seed_.size(), key.seed_.begin());
    std::copy_n(inner.begin() + 40, key.public_.key.size(), key.public_.key.begin());
    // The checksum is BLAKE2b with a 32-byte output, which OpenSSL 3.0 does
    // not offer; the public half derived from the secret tells a wrong
    // password (or a damaged key) as surely, on every backend alike.
    auto derived = crypto::ed25519PublicKey(key.seed_);
    if (!derived) return passUp(derived);
    if (!crypto::sameTag(*derived, key.public_.key)) {
        return refuse(encrypted ? "secret key file: wrong password (or a damaged key)"
                                : "secret key file: damaged: its public half is not its secret's");
    }
    return key;
}

Result<SignatureFile> parseSignatureFile(std::string_view text) {
    constexpr std::string_view source = "signature file";
    auto lines = splitLines(text, 4, source);
    if (!lines) return passUp(lines);
    SignatureFile file;
    auto untrusted = commentOf((*lines)[0], UntrustedPrefix, UntrustedLineMax, source, "first");
    if (!untrusted) return passUp(untrusted);
    // Copied, as the lines are views into the caller's text.
    file.untrustedComment = *untrusted;
    auto sig = decodeLine((*lines)[1], SignatureSize, source, "signature");
    if (!sig) return passUp(sig);
    // Both forms parse; it is Verifier::create that turns the legacy one down.
    if (startsWith(*sig, "ED")) {
        file.prehashed = true;
    } else if (startsWith(*sig, "Ed")) {
        file.prehashed = false;
    } else {
        return refuse("signature file: not an Ed25519 signature (it starts with neither \"ED\" nor \"Ed\")");
    }
    std::copy_n(sig->begin() + 2, file.id.size(), file.id.begin());
    std::copy_n(sig->begin() + 10, file.signature.size(), file.signature.begin());
    auto trusted = commentOf((*lines)[2], TrustedPrefix, TrustedLineMax, source, "third");
    if (!trusted) return passUp(trusted);
    file.trustedComment = *trusted;
    // This line has no tag or id of its own, just the signature; the id in the second line names
    // the key for both.
    auto global = decodeLine((*lines)[3], file.globalSignature.size(), source, "trusted comment's signature");
    if (!global) return passUp(global);
    std::copy(global->begin(), global->end(), file.globalSignature.begin());
    return file;
}

Result<std::string> formatSignatureFile(const SignatureFile& file) {
    // A line feed inside a comment would add a line to the file and shift those after it.
    if (auto r = checkComment(file.untrustedComment, UntrustedPrefix, UntrustedLineMax, "untrusted"); !r) return passUp(r);
    if (auto r = checkComment(file.trustedComment, TrustedPrefix, TrustedLineMax, "trusted"); !r) return passUp(r);
    Bytes sig{'E', static_cast<std::uint8_t>(file.prehashed ? 'D' : 'd')};
    sig.insert(sig.end(), file.id.begin(), file.id.end());
    sig.insert(sig.end(), file.signature.begin(), file.signature.end());
    return std::string(UntrustedPrefix) + file.untrustedComment + "\n" + base64Encode(sig) + "\n" +
           std::string(TrustedPrefix) + file.trustedComment + "\n" + base64Encode(file.globalSignature) + "\n";
}

namespace {

// What the global signature covers: the signature, then the trusted comment's text.
Bytes globalMessage(const crypto::Ed25519Signature& signature, std::string_view trustedComment) {
    // Signer and Verifier both build the message here, so they agree on it: the comment goes in
    // without its prefix or line end. The signature's fixed length keeps the border between the
    // two parts clear.
    Bytes m(signature.begin(), signature.end());
    const ByteView c = textBytes(trustedComment);
    m.insert(m.end(), c.begin(), c.end());
    return m;
}

}  // namespace

Result<Signer> Signer::create(const SecretKey& key) {
    auto hash = crypto::Blake2b512::create();
    if (!hash) return passUp(hash);
    return Signer(key, std::move(*hash));
}

Result<> Signer::update(ByteView data) { return hash_.update(data); }

Result<std::string> Signer::finish(std::string_view trustedComment, std::string_view untrustedComment) {
    SignatureFile file;
    file.untrustedComment = untrustedComment;
    file.trustedComment = trustedComment;
    // Checked before anything is signed, so that no signature is made over a comment that cannot be written.
    if (auto r = formatSignatureFile(file); !r) return passUp(r);
    auto digest = hash_.finish();
    if (!digest) return passUp(digest);
    auto sig = key_->sign(*digest);
    if (!sig) return passUp(sig);
    // Comes second because it covers the first signature, which ties the comment to this file.
    auto global = key_->sign(globalMessage(*sig, trustedComment));
    if (!global) return passUp(global);
    file.prehashed = true;
    file.id = key_->publicKey().id;
    file.signature = *sig;
    file.globalSignature = *global;
    return formatSignatureFile(file);
}

Result<Verifier> Verifier::create(std::string_view signatureText, std::span<const PublicKey> trusted) {
    auto file = parseSignatureFile(signatureText);
    if (!file) return passUp(file);
    if (!file->prehashed) {
        // Pure Ed25519 reads the message twice: the whole package in memory, or a second pass over it.
        return refuse("signature: a legacy signature over the whole file (minisign -l); only prehashed signatures "
                      "(minisign's default) are accepted");
    }
    // The id only picks a candidate; finish proves the key. Where trusted keys share an id, the
    // first in the list is used.
    const auto key = std::find_if(trusted.begin(), trusted.end(), [&](const PublicKey& k) { return k.id == file->id; });
    if (key == trusted.end()) {
        return refuse("signature: made by key " + keyIdText(file->id) + ", which is not a trusted key");
    }
    auto hash = crypto::Blake2b512::create();
    if (!hash) return passUp(hash);
    // The key is copied, so the trusted list may go once create returns.
    return Verifier(std::move(*file), *key, std::move(*hash));
}

Result<> Verifier::update(ByteView data) { return hash_.update(data); }

Result<Verdict> Verifier::finish() {
    auto digest = hash_.finish();
    if (!digest) return passUp(digest);
    auto ok = crypto::ed25519Verify(key_.key, *digest, file_.signature);
    if (!ok) return passUp(ok);
    if (!*ok) return refuse("signature: does not verify: the file is not the one key " + keyIdText(key_.id) + " signed");
    // Checked after the file's signature, so a failure here can be put down to the comment.
    auto globalOk = crypto::ed25519Verify(key_.key, globalMessage(file_.signature, file_.trustedComment),
                                          file_.globalSignature);
    if (!globalOk) return passUp(globalOk);
    if (!*globalOk) return refuse("signature: the trusted comment does not verify: it was changed after signing");
    // The untrusted comment is under neither signature, so the verdict leaves it out.
    return Verdict{key_.id, file_.trustedComment};
}

}  // namespace mappack::sign
