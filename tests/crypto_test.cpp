// Known answers for whichever crypto backend this binary is linked with.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"

namespace mappack::crypto {
namespace {

Bytes hex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

std::string toHex(ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct GcmVector {
    std::string key, nonce, plain, cipher, tag;
};

// NIST GCM test cases 13, 14 and 15 (AES-256, 96-bit IV, no additional data).
const GcmVector Vectors[] = {
    {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(Gcm, KnownAnswersInOnePieceAndInBlocks) {
    for (const GcmVector& v : Vectors) {
        SCOPED_TRACE(v.cipher);
        Bytes key = hex(v.key), nonce = hex(v.nonce), plain = hex(v.plain);
        for (std::size_t piece : {std::size_t{0}, std::size_t{16}, std::size_t{32}}) {
            auto enc = GcmEncryptor::create(std::span<const std::uint8_t, 32>(key.data(), 32),
                                            std::span<const std::uint8_t, 12>(nonce.data(), 12));
            ASSERT_TRUE(enc);
            Bytes out(plain.size());
            std::size_t step = piece ? piece : std::max<std::size_t>(plain.size(), 1);
            for (std::size_t at = 0; at < plain.size(); at += step) {
                std::size_t n = std::min(step, plain.size() - at);
                ASSERT_TRUE(enc->update(ByteView(plain).subspan(at, n), std::span(out).subspan(at, n)));
            }
            auto tag = enc->finish();
            ASSERT_TRUE(tag);
            EXPECT_EQ(toHex(out), v.cipher);
            EXPECT_EQ(toHex(*tag), v.tag);
        }
    }
}

TEST(Gcm, OpenAuthenticatesAndRefusesAnyChange) {
    const GcmVector& v = Vectors[2];
    Bytes key = hex(v.key), nonce = hex(v.nonce), cipher = hex(v.cipher), tagBytes = hex(v.tag);
    std::span<const std::uint8_t, 32> k(key.data(), 32);
    std::span<const std::uint8_t, 12> n(nonce.data(), 12);
    GcmTag tag;
    std::copy(tagBytes.begin(), tagBytes.end(), tag.begin());
    auto plain = gcmOpen(k, n, cipher, tag);
    ASSERT_TRUE(plain);
    EXPECT_EQ(toHex(*plain), v.plain);

    Bytes flipped = cipher;
    flipped[17] ^= 0x01;
    EXPECT_FALSE(gcmOpen(k, n, flipped, tag));
    GcmTag badTag = tag;
    badTag[15] ^= 0x80;
    EXPECT_FALSE(gcmOpen(k, n, cipher, badTag));
}

TEST(Md5, KnownAnswersAcrossPieces) {
    const std::pair<std::string, std::string> table[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, want] : table) {
        auto md5 = Md5::create();
        ASSERT_TRUE(md5);
        for (std::size_t at = 0; at < input.size(); at += 7) ASSERT_TRUE(md5->update(text(input.substr(at, 7))));
        auto d = md5->finish();
        ASSERT_TRUE(d);
        EXPECT_EQ(toHex(*d), want) << input;
    }
}

TEST(Crc32, ZipChecksum) {
    EXPECT_EQ(crc32(0, text("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(0, text("")), 0u);
    EXPECT_EQ(crc32(crc32(0, text("1234")), text("56789")), 0xCBF43926u);
}

TEST(Wipe, ClearsTheBytes) {
    Bytes secret(32, 0xA5);
    secureWipe(secret);
    EXPECT_EQ(secret, Bytes(32, 0));
}

}  // namespace
}  // namespace mappack::crypto
