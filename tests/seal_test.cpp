/*
 * Checks how archives are sealed with AES-GCM and how the sealing key is read from its settings. A
 * package is a 4-byte signature, a 12-byte nonce, ciphertext as long as the archive, and a 16-byte
 * tag; the tests seal through the one-call or the streaming form, then cut the package at those
 * offsets and decrypt it. The streaming form has a fixed order: begin, take the header, seal the
 * pieces in sequence, then finish for the tag. The key tests feed a direct value or a file, pipe
 * or device into the same parser that supplies the key for the sealing tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/paths.h"
#include "seal/seal.h"
#include "support/gcm_open.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

using test::randomBytes;

// Byte i of the decoded key has the value i, so checking that byte 31 is 0x1F is enough to show
// that a key arrived whole and in order.
const std::string KeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

SealingKey testKey() {
    auto key = sealingKeyFrom(KeyHex, std::nullopt);
    EXPECT_TRUE(key);
    return std::move(*key);
}

// Cuts the package at fixed offsets: for a 1000-byte archive the package has 1032 bytes, with
// ciphertext at 16 to 1015 and the tag from 1016. The length check comes first because the sizes
// are unsigned and subtracting 32 from a shorter one would wrap. The signature is not looked at,
// so tests that care about it compare it themselves.
Result<Bytes> open(const SealingKey& key, const Bytes& package) {
    if (package.size() < SealOverhead) return fail("short");
    crypto::GcmTag tag;
    std::copy(package.end() - 16, package.end(), tag.begin());
    return crypto::gcmOpen(key.bytes(), std::span<const std::uint8_t, 12>(package.data() + 4, 12),
                           ByteView(package).subspan(16, package.size() - 32), tag);
}

// GCM still produces a tag when there is nothing to encrypt, so the size is 4 + 12 + 0 + 16 = 32
// and opening succeeds with an empty result.
TEST(Seal, EmptyArchiveGivesSignatureNonceAndTag) {
    SealingKey key = testKey();
    auto sealed = encryptZipAESGCM(ByteView{}, key);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 32u);
    EXPECT_TRUE(std::equal(EncryptMagic.begin(), EncryptMagic.end(), sealed->begin()));
    auto plain = open(key, *sealed);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
}

TEST(Seal, EachPackageDrawsAFreshNonceAndOpensWithTheKey) {
    SealingKey key = testKey();
    // The length is 3 more than a multiple of 16, so the last cipher block is a partial one.
    Bytes archive = randomBytes(100'003, 1);
    auto a = encryptZipAESGCM(archive, key);
    auto b = encryptZipAESGCM(archive, key);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), archive.size() + 32);
    EXPECT_TRUE(std::equal(a->begin(), a->begin() + 4, b->begin()));
    // Repeating a nonce under one key breaks GCM: two ciphertexts would then share a keystream and
    // reveal the XOR of their archives, and tags could be forged.
    EXPECT_FALSE(std::equal(a->begin() + 4, a->begin() + 16, b->begin() + 4));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(open(key, *a), archive);
    EXPECT_EQ(open(key, *b), archive);
}

TEST(Seal, AnyChangedBitAfterTheNonceFailsAuthentication) {
    SealingKey key = testKey();
    Bytes archive = randomBytes(1000, 2);
    auto sealed = encryptZipAESGCM(archive, key);
    ASSERT_TRUE(sealed);
    // With 1032 bytes sealed, these offsets are the first two ciphertext bytes, one in the middle,
    // the last ciphertext byte at 1015, and the first and last tag bytes at 1016 and 1031.
    for (std::size_t at : {std::size_t{16}, std::size_t{17}, std::size_t{500}, sealed->size() - 17,
                           sealed->size() - 16, sealed->size() - 1}) {
        for (int bit : {0, 7}) {
            Bytes tampered = *sealed;
            tampered[at] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_FALSE(open(key, tampered)) << at << ":" << bit;
        }
    }
    // The nonce needs no protection of its own: both the keystream and the tag depend on it, so a
    // changed one fails the tag check too.
    Bytes otherNonce = *sealed;
    otherNonce[4] ^= 1;
    EXPECT_FALSE(open(key, otherNonce));
}

// The streaming sealer gives one message, whose header parses back to its
// nonce, and the ciphertext decrypts in pieces as the walk-failure path does it.
TEST(Seal, PiecesSealLikeOneMessageAndDecryptInPieces) {
    SealingKey key = testKey();
    const Bytes archive = randomBytes(3 * (1 << 20) + 5, 3);
    auto sealer = PackageSealer::begin(key);
    ASSERT_TRUE(sealer);
    auto header = sealer->header();
    // The plaintext is placed behind the header and encrypted where it lies, which is why sealing
    // starts at offset 16; the header itself must stay readable.
    Bytes package(header.begin(), header.end());
    package.insert(package.end(), archive.begin(), archive.end());
    // These sizes are all multiples of the 16-byte block, and the list repeats until the archive
    // is used up. Only the last piece, cut short by the min below, ends in a partial block,
    // because the archive is 5 bytes over a multiple of 16.
    const std::size_t pieces[] = {16, 48, 1 << 20, 160, 1 << 16};
    std::size_t at = 16;
    for (std::size_t i = 0; at < package.size(); ++i) {
        std::size_t n = std::min(pieces[i % std::size(pieces)], package.size() - at);
        ASSERT_TRUE(sealer->sealInPlace(std::span(package).subspan(at, n)));
        at += n;
    }
    // The count covers archive bytes only, without the header or the tag.
    EXPECT_EQ(sealer->sealedLength(), archive.size());
    auto tag = sealer->finish();
    ASSERT_TRUE(tag);
    package.insert(package.end(), tag->begin(), tag->end());
    EXPECT_TRUE(std::equal(EncryptMagic.begin(), EncryptMagic.end(), package.begin()));
    EXPECT_EQ(open(key, package), archive);

    auto nonce = sealedNonce(package);
    ASSERT_TRUE(nonce);
    EXPECT_TRUE(std::equal(nonce->begin(), nonce->end(), header.begin() + 4));
    // This route needs just the key and the nonce from the header. The tag is never handed over,
    // so it shows that the bytes decrypt, not that they are authentic; the open call above covers
    // that. Input and output are the same span, so each piece is decrypted in place.
    auto decryptor = crypto::GcmDecryptor::create(key.bytes(), *nonce);
    ASSERT_TRUE(decryptor);
    Bytes ciphertext(package.begin() + 16, package.end() - 16);
    ASSERT_TRUE(decryptor->update(std::span(ciphertext).first(1 << 20), std::span(ciphertext).first(1 << 20)));
    ASSERT_TRUE(decryptor->update(std::span(ciphertext).subspan(1 << 20), std::span(ciphertext).subspan(1 << 20)));
    EXPECT_EQ(ciphertext, archive);
}

// The limit 0xFFFFFFFE0 is 2^36 - 32 bytes, or 2^32 - 2 blocks of 16, which follows from GCM's
// 32-bit block counter. Asking checkRoom tests it without sealing 64 GiB.
TEST(Seal, RefusesMessagesTooLargeForGcm) {
    SealingKey key = testKey();
    auto gcm = PackageSealer::begin(key);
    ASSERT_TRUE(gcm);
    EXPECT_TRUE(gcm->checkRoom(0));
    EXPECT_TRUE(gcm->checkRoom(0xFFFFFFFE0));
    auto r = gcm->checkRoom(0xFFFFFFFE1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "crypto/cipher: message too large for GCM");
    // A caller's bound never exceeds GCM's own.
    auto wide = PackageSealer::begin(key, ~std::uint64_t{0});
    ASSERT_TRUE(wide);
    EXPECT_FALSE(wide->checkRoom(0xFFFFFFFE1));

    // The streaming form counts what it was given against the bound.
    auto sealer = PackageSealer::begin(key, 64);
    ASSERT_TRUE(sealer);
    Bytes piece(48);
    ASSERT_TRUE(sealer->sealInPlace(piece));
    const Bytes before = piece;
    // 48 + 17 is 65, one over the bound of 64. A refused piece must leave both the buffer and the
    // running count untouched: had the 17 bytes been counted, the 16 that follow and fill the
    // bound exactly would be refused as well.
    auto over = sealer->sealInPlace(std::span(piece).first(17));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "crypto/cipher: message too large for GCM");
    EXPECT_EQ(piece, before);
    EXPECT_TRUE(sealer->sealInPlace(std::span(piece).first(16)));
}

TEST(Seal, HeaderParsing) {
    const Bytes good{0xFF, 0xAA, 0xFF, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        Bytes bytes;
        bool signature;
        bool nonce;
    };
    // The signature needs 4 bytes and the nonce all 16, so the row one byte short has the first
    // without the second. A wrong fourth byte rejects both, even with 12 bytes after it. No
    // ciphertext or tag has to be present.
    const Case cases[] = {
        {{}, false, false},
        {{0xFF, 0xAA, 0xFF}, false, false},
        {{0xFF, 0xAA, 0xFF, 0xBB}, true, false},
        {Bytes(good.begin(), good.end() - 1), true, false},
        {good, true, true},
        {{0xFF, 0xAA, 0xFF, 0xBC, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startsWithSignature(c.bytes), c.signature) << c.bytes.size();
        auto nonce = sealedNonce(c.bytes);
        ASSERT_EQ(nonce.has_value(), c.nonce) << c.bytes.size();
        if (nonce) {
            EXPECT_TRUE(std::equal(nonce->begin(), nonce->end(), good.begin() + 4));
        }
    }
}

// Writes key files into a temporary tree. GoogleTest builds a new fixture for each test, so the
// tree and the counter start afresh, and the counter keeps names apart when one table needs
// several files.
class KeySettingTest : public ::testing::Test {
protected:
    std::string keyFile(std::string_view content) {
        auto path = tree.root() / ("key" + std::to_string(++count));
        // Binary mode keeps line ends and raw key bytes exact; text mode on Windows would turn
        // each 0x0A into two bytes. The stream is a temporary, so the file is closed before its
        // path is returned.
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return tree.str(path.filename());
    }
    test::TempTree tree;
    int count = 0;
};

TEST_F(KeySettingTest, AcceptedForms) {
    Bytes want(32);
    for (std::size_t i = 0; i < 32; ++i) want[i] = static_cast<std::uint8_t>(i);
    std::string upper = KeyHex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string raw(want.begin(), want.end());

    // Hex digits may be in either case, and a file may end in one LF or CRLF, as editors and echo
    // leave it. A file of exactly 32 bytes is taken as the raw key.
    const std::pair<std::optional<std::string>, std::optional<std::string>> forms[] = {
        {KeyHex, std::nullopt},
        {upper, std::nullopt},
        {std::nullopt, keyFile(KeyHex)},
        {std::nullopt, keyFile(KeyHex + "\n")},
        {std::nullopt, keyFile(upper + "\r\n")},
        {std::nullopt, keyFile(raw)},
    };
    for (const auto& [value, file] : forms) {
        auto key = sealingKeyFrom(value, file);
        ASSERT_TRUE(key) << key.error().text;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), key->bytes().begin()));
    }
}

TEST_F(KeySettingTest, RefusedFormsNameTheSettingAndNeverTheKey) {
    // It keeps most of the real key's digits, so an error message that quoted the value would be
    // caught by the search for KeyHex.substr(2, 20) below.
    const std::string secretish = "ab" + KeyHex.substr(2, 61) + "g";  // 64 characters, one not hex
    struct Row {
        std::optional<std::string> value, file;
        std::string mentions;
    };
    // Having both settings is reported before either is examined, even when both are empty. A
    // direct value may not end in a newline, while a file may have one but not two. A file of 32
    // hex digits has the length of a raw key but looks like half of a hex one, so it is refused
    // rather than guessed at.
    const Row table[] = {
        {std::nullopt, std::nullopt, "neither MAPPACK_KEY nor MAPPACK_KEY_FILE is set"},
        {KeyHex, keyFile(KeyHex), "MAPPACK_KEY and MAPPACK_KEY_FILE are both set"},
        {"", "", "MAPPACK_KEY and MAPPACK_KEY_FILE are both set"},
        {"", std::nullopt, "MAPPACK_KEY is set but empty"},
        {std::nullopt, "", "MAPPACK_KEY_FILE: is set but empty"},
        {secretish, std::nullopt, "MAPPACK_KEY must hold exactly 64 hexadecimal digits"},
        {KeyHex + "0", std::nullopt, "MAPPACK_KEY must hold exactly 64 hexadecimal digits"},
        {KeyHex + "\n", std::nullopt, "MAPPACK_KEY must hold exactly 64 hexadecimal digits"},
        // Windows words the reason its own way.
        {std::nullopt, tree.str("missing"),
         "MAPPACK_KEY_FILE: open " + tree.str("missing") + ": " + (hostPaths().windows ? "" : "no such file or directory")},
        {std::nullopt, tree.str(),
         "MAPPACK_KEY_FILE: " + tree.str() + " is a directory, not a regular file, a pipe or a character device"},
        {std::nullopt, keyFile(secretish), "must hold exactly 32 raw bytes, or 64 hexadecimal digits"},
        {std::nullopt, keyFile(KeyHex + "\n\n"), "must hold exactly 32 raw bytes, or 64 hexadecimal digits"},
        {std::nullopt, keyFile(std::string(31, 'x')), "must hold exactly 32 raw bytes, or 64 hexadecimal digits"},
        {std::nullopt, keyFile(std::string(33, 'x')), "must hold exactly 32 raw bytes, or 64 hexadecimal digits"},
        {std::nullopt, keyFile(""), "must hold exactly 32 raw bytes, or 64 hexadecimal digits"},
        {std::nullopt, keyFile(KeyHex.substr(0, 32)), "holds 32 hexadecimal digits, which is ambiguous"},
    };
    for (const Row& row : table) {
        auto key = sealingKeyFrom(row.value, row.file);
        ASSERT_FALSE(key) << row.mentions;
        const std::string& text = key.error().text;
        EXPECT_TRUE(text.starts_with("sealing key: ")) << text;
        EXPECT_NE(text.find(row.mentions), std::string::npos) << text;
        EXPECT_EQ(text.find(KeyHex.substr(2, 20)), std::string::npos) << text;
    }
}

#ifndef _WIN32
// Keys handed over the way secrets managers and shells hand them: a named
// pipe, a descriptor of a pipe, a character device. Each is read once, and
// never past a key's worth.
TEST_F(KeySettingTest, PipesDescriptorsAndDevices) {
    const std::string fifo = tree.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The text is captured by value because the thread may outlive the caller's string. Closing
    // the descriptor is what gives the reader its end of file.
    auto feed = [](int fd, std::string text) {
        return std::thread([fd, text] {
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        });
    };
    {
        // A writer that may show up before or after the reader.
        std::thread writer([&] {
            // Opening a FIFO for writing blocks until a reader opens it, and the other way round,
            // so the two sides need separate threads. The leading :: matters: a plain open would
            // find the helper above instead of the system call.
            int fd = ::open(fifo.c_str(), O_WRONLY);
            if (fd >= 0) feed(fd, KeyHex + "\n").join();
        });
        auto key = sealingKeyFrom(std::nullopt, fifo);
        // Joined before the ASSERT, which returns on failure; destroying a thread that is still
        // joinable ends the whole program.
        writer.join();
        ASSERT_TRUE(key) << key.error().text;
        EXPECT_EQ(key->bytes()[31], 0x1F);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer = feed(fds[1], KeyHex);
    // The /dev/fd path names a descriptor already open in this process, so the read end has to
    // stay open until the key has been read.
    auto viaDescriptor = sealingKeyFrom(std::nullopt, "/dev/fd/" + std::to_string(fds[0]));
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(viaDescriptor) << viaDescriptor.error().text;
    EXPECT_EQ(viaDescriptor->bytes()[0], 0x00);
    EXPECT_EQ(viaDescriptor->bytes()[31], 0x1F);

    struct Row {
        std::string path;
        std::string mentions;
    };
    // /dev/null reports end of file at once, so it acts as an empty key file reached through a
    // device.
    const Row refused[] = {
        {"/dev/zero", "must hold exactly 32 raw bytes"},  // endless: only a key's worth is read
        {"/dev/null", "must hold exactly 32 raw bytes"},
    };
    for (const Row& row : refused) {
        auto key = sealingKeyFrom(std::nullopt, row.path);
        ASSERT_FALSE(key) << row.path;
        EXPECT_NE(key.error().text.find(row.mentions), std::string::npos) << key.error().text;
    }
}
#endif

// Moving must clear the source, or a second copy of the key would stay in memory until
// overwritten. The bytes of a moved-from key can still be read, and this holds them to zero.
TEST(SealingKey, WipesItsBytesWhenMovedFrom) {
    SealingKey a = testKey();
    SealingKey b = std::move(a);
    EXPECT_EQ(b.bytes()[31], 0x1F);
    for (auto byte : a.bytes()) EXPECT_EQ(byte, 0);  // NOLINT: checking the moved-from state is the point
}

}  // namespace
}  // namespace mappack
