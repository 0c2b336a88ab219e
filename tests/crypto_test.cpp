// Known answers for whichever crypto backend this binary is linked with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/crc32.h"
#include "platform/crypto.h"
#include "platform/gcm_counter.h"
#include "support/gcm_open.h"
#include "support/known_answers.h"

namespace mappack::crypto {
namespace {

using test::hex;
using test::text;
using test::toHex;

// Holds the linked crypto backend to known answers and to its own consistency, for AES-GCM, GMAC,
// MD5, SHA-256, CRC-32 and wiping. The GCM tests share one table of hex vectors, which each test
// decodes into bytes; those that need a message with several blocks take the third, which is 64
// bytes long. Streaming objects go through create, then update for each piece, then finish or
// verify. Range decryption instead starts anywhere in the ciphertext and checks no tag, so its
// output is compared with the matching slice of the plaintext. CRC-32 is also compared with a slow
// bitwise version defined here.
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
        // Piece 0 stands for the whole message in one update. The 64-byte vector therefore goes in
        // as one, four or two updates, and the tag must not depend on which. The empty vector
        // makes no update at all and goes straight to finish.
        for (std::size_t piece : {std::size_t{0}, std::size_t{16}, std::size_t{32}}) {
            // The fixed-size spans take the length on trust, so the decoded key must really hold
            // 32 bytes and the nonce 12. The vectors ensure this with 64 and 24 hex digits.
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
    // The copy is bounded by the source, so the decoded tag must not be longer than GcmTag.
    std::copy(tagBytes.begin(), tagBytes.end(), tag.begin());
    auto plain = gcmOpen(k, n, cipher, tag);
    ASSERT_TRUE(plain);
    EXPECT_EQ(toHex(*plain), v.plain);

    Bytes flipped = cipher;
    // Byte 17 lies in the second 16-byte block, so the check has to cover more than the start of
    // the ciphertext.
    flipped[17] ^= 0x01;
    EXPECT_FALSE(gcmOpen(k, n, flipped, tag));
    GcmTag badTag = tag;
    // Changing the last tag byte shows that the comparison runs to the end of the tag.
    badTag[15] ^= 0x80;
    EXPECT_FALSE(gcmOpen(k, n, cipher, badTag));
}

TEST(Gcm, DecryptorInBlocksAuthenticatesOnlyTheRightTag) {
    for (const GcmVector& v : Vectors) {
        SCOPED_TRACE(v.cipher);
        Bytes key = hex(v.key), nonce = hex(v.nonce), cipher = hex(v.cipher), tagBytes = hex(v.tag);
        std::span<const std::uint8_t, 32> k(key.data(), 32);
        std::span<const std::uint8_t, 12> n(nonce.data(), 12);
        GcmTag tag;
        std::copy(tagBytes.begin(), tagBytes.end(), tag.begin());
        for (int flip : {-1, 0, 1}) {  // as sealed; a ciphertext bit changed; a tag bit changed
            // The first vector has no ciphertext, so there is no bit to change, and in.size() - 1
            // would wrap around.
            if (flip == 0 && cipher.empty()) continue;
            Bytes in = cipher;
            GcmTag t = tag;
            if (flip == 0) in[in.size() - 1] ^= 0x01;
            if (flip == 1) t[0] ^= 0x80;
            auto dec = GcmDecryptor::create(k, n);
            ASSERT_TRUE(dec);
            Bytes out(in.size());
            // Blocks of 16 bytes are decrypted before the tag is known, so a caller must hold back
            // the output until verify has agreed.
            for (std::size_t at = 0; at < in.size(); at += 16) {
                std::size_t len = std::min<std::size_t>(16, in.size() - at);
                ASSERT_TRUE(dec->update(ByteView(in).subspan(at, len), std::span(out).subspan(at, len)));
            }
            auto ok = dec->verify(t);
            // There are two separate answers here: the result itself says whether the check could
            // be carried out, and the value inside says whether the tag matched. A wrong tag is an
            // ordinary false, not an error.
            ASSERT_TRUE(ok);
            EXPECT_EQ(*ok, flip < 0);
            if (flip < 0) {
                EXPECT_EQ(toHex(out), v.plain);
            }
        }
    }
}

TEST(Gcm, DecryptorWorksInPlace) {
    const GcmVector& v = Vectors[2];
    Bytes key = hex(v.key), nonce = hex(v.nonce), buf = hex(v.cipher), tagBytes = hex(v.tag);
    auto dec = GcmDecryptor::create(std::span<const std::uint8_t, 32>(key.data(), 32),
                                    std::span<const std::uint8_t, 12>(nonce.data(), 12));
    ASSERT_TRUE(dec);
    // Input and output are the same buffer. The tag is computed over ciphertext, so the decryptor
    // must take in those bytes before the plaintext replaces them.
    ASSERT_TRUE(dec->update(buf, buf));
    GcmTag tag;
    std::copy(tagBytes.begin(), tagBytes.end(), tag.begin());
    auto ok = dec->verify(tag);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    EXPECT_EQ(toHex(buf), v.plain);
}

TEST(Gcm, DecryptAtAnyOffsetMatchesTheMessage) {
    const GcmVector& v = Vectors[2];
    Bytes key = hex(v.key), nonce = hex(v.nonce), cipher = hex(v.cipher), plain = hex(v.plain);
    std::span<const std::uint8_t, 32> k(key.data(), 32);
    std::span<const std::uint8_t, 12> n(nonce.data(), 12);
    // The ranges cover the whole message, one exact block, single bytes, an empty range, and
    // starts inside a block. {5, 40} covers bytes 5 to 44, beginning in block 0 and ending in
    // block 2.
    const std::pair<std::size_t, std::size_t> table[] = {{0, 64}, {16, 16}, {5, 40}, {17, 1}, {63, 1}, {30, 0}};
    for (auto [offset, length] : table) {
        SCOPED_TRACE(offset);
        Bytes out(length);
        ASSERT_TRUE(gcmDecryptAt(k, n, offset, ByteView(cipher).subspan(offset, length), out));
        EXPECT_EQ(toHex(out), toHex(ByteView(plain).subspan(offset, length)));
    }
    // The last block GCM can seal is still in reach; one past it is not.
    Bytes block(16);
    // 0xFFFFFFFD0 / 16 is block 0xFFFFFFFD, whose count is 0xFFFFFFFF, the largest that fits in 32
    // bits. The next block would need 2^32, so it must be refused rather than wrap around.
    EXPECT_TRUE(gcmDecryptAt(k, n, 0xFFFFFFFD0ULL, block, block));
    EXPECT_FALSE(gcmDecryptAt(k, n, 0xFFFFFFFE0ULL, block, block));
}

// The counter block a range starts from: the nonce, then block k + 2 as a
// 32-bit big-endian count, and the bytes of that block before the range.
TEST(Gcm, RangeStartsAtTheCounterOfItsFirstBlock) {
    Bytes nonce(GcmSize);
    // Each nonce byte is different, so a shifted or reordered copy in the counter block would be
    // noticed.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::span<const std::uint8_t, GcmSize> n(nonce.data(), GcmSize);
    struct Row {
        std::uint64_t offset, length;
        std::string counter;  // the last four bytes, hex; empty: out of reach
        std::size_t skip;
    };
    // In the fifth row the offset is block 0x10203040 plus 5 bytes, hence count 10203042 and a
    // skip of 5. The limit applies to the end of the range too: from 0xFFFFFFFD1, 15 bytes end
    // exactly at 0xFFFFFFFE0 and pass, while 16 go one byte over and fail.
    const Row table[] = {
        {0, 0, "00000002", 0},
        {0, 16, "00000002", 0},
        {15, 1, "00000002", 15},
        {16, 1, "00000003", 0},
        {0x10203040 * 16ULL + 5, 100, "10203042", 5},
        {0xFFFFFFFD0ULL, 16, "ffffffff", 0},  // the last block GCM can seal
        {0xFFFFFFFD1ULL, 15, "ffffffff", 1},
        {0xFFFFFFFD1ULL, 16, "", 0},
        {0xFFFFFFFE0ULL, 1, "", 0},
        {0, 0xFFFFFFFE0ULL, "00000002", 0},
        {0, 0xFFFFFFFE1ULL, "", 0},
        {0, ~std::uint64_t{0}, "", 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << row.offset << "+" << row.length);
        const auto start = gcmRangeStart(n, row.offset, row.length);
        // A refused range has no counter or skip to look at, so the row ends here.
        if (row.counter.empty()) {
            EXPECT_FALSE(start);
            continue;
        }
        ASSERT_TRUE(start);
        EXPECT_EQ(toHex(ByteView(start->counter).first(GcmSize)), toHex(nonce));
        EXPECT_EQ(toHex(ByteView(start->counter).subspan(GcmSize)), row.counter);
        EXPECT_EQ(start->skip, row.skip);
    }
}

// One decryptor serves range after range: what a range left half used (a
// partial block, the counter) must not leak into the next, in any order.
TEST(Gcm, OneRangeDecryptorServesRangesInAnyOrder) {
    const GcmVector& v = Vectors[2];
    Bytes key = hex(v.key), nonce = hex(v.nonce), cipher = hex(v.cipher), plain = hex(v.plain);
    auto dec = GcmRangeDecryptor::create(std::span<const std::uint8_t, 32>(key.data(), 32),
                                         std::span<const std::uint8_t, 12>(nonce.data(), 12));
    ASSERT_TRUE(dec);
    // {5, 7} comes twice running because the first pass stops at byte 12, inside block 0; a
    // decryptor that merely carried on would get the repeat wrong. Later rows jump forward, back
    // to the start, and into the middle of blocks.
    const std::pair<std::size_t, std::size_t> table[] = {{5, 7}, {5, 7}, {40, 24}, {0, 64}, {17, 1}, {3, 30}, {63, 1}, {16, 16}};
    for (auto [offset, length] : table) {
        SCOPED_TRACE(offset);
        Bytes out(length);
        ASSERT_TRUE(dec->decryptAt(offset, ByteView(cipher).subspan(offset, length), out));
        EXPECT_EQ(toHex(out), toHex(ByteView(plain).subspan(offset, length)));
    }
}

// GMAC is GCM's tag with the data as additional data and no plaintext; the
// answers were worked out with another implementation of AES-GCM. One object
// serves message after message: nothing of one may leak into the next.
TEST(Gmac, KnownAnswersFromOneObjectInAnyOrder) {
    Bytes key(32), nonce(12), longData(70000);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(100 + i);
    // The pattern repeats every 251 bytes, a prime, so it does not line up with the 16-byte blocks
    // and swapped blocks would change the tag.
    for (std::size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<std::uint8_t>(i % 251);
    auto mac = Gmac::create(std::span<const std::uint8_t, 32>(key.data(), 32));
    ASSERT_TRUE(mac);
    // The lengths are 70000 bytes (4375 full blocks), none, and 5 (a partial block). The long
    // message returns at the end to show that the short ones left nothing behind.
    const std::pair<ByteView, std::string> table[] = {
        {longData, "c2d53177ef4f6224bfe9f28a637a9214"},
        {text(""), "609bd50f6ad76df665f048ba8c5fd706"},
        {text("block"), "00ba58475bbc3494fa57f12f7e7999e7"},
        {longData, "c2d53177ef4f6224bfe9f28a637a9214"},
    };
    for (const auto& [data, expected] : table) {
        SCOPED_TRACE(expected);
        // The key is fixed at create and the nonce is given for each message. Repeating one nonce
        // suits a known-answer test, but GMAC loses its protection if a nonce is reused under the
        // same key for different messages.
        auto tag = mac->tag(std::span<const std::uint8_t, 12>(nonce.data(), 12), data);
        ASSERT_TRUE(tag);
        EXPECT_EQ(toHex(*tag), expected);
    }
}

// What the tag is for: any other byte, length or nonce gives another tag.
TEST(Gmac, AnyChangeGivesAnotherTag) {
    Bytes key(32, 7), data(8192, 0x5A);
    std::array<std::uint8_t, 12> nonce{};
    auto mac = Gmac::create(std::span<const std::uint8_t, 32>(key.data(), 32));
    ASSERT_TRUE(mac);
    const auto original = mac->tag(nonce, data);
    ASSERT_TRUE(original);
    // The changed byte is the first, one in the middle, and the last, so skipping either end of
    // the data would be caught.
    for (std::size_t at : {std::size_t{0}, std::size_t{4095}, data.size() - 1}) {
        Bytes changed = data;
        changed[at] ^= 0x01;
        auto tag = mac->tag(nonce, changed);
        ASSERT_TRUE(tag);
        EXPECT_FALSE(sameTag(*tag, *original)) << at;
    }
    auto shorter = mac->tag(nonce, ByteView(data).first(data.size() - 1));
    ASSERT_TRUE(shorter);
    EXPECT_FALSE(sameTag(*shorter, *original));
    nonce[0] = 1;
    auto otherNonce = mac->tag(nonce, data);
    ASSERT_TRUE(otherNonce);
    EXPECT_FALSE(sameTag(*otherNonce, *original));
    // With the nonce put back, the first tag must return. This shows that the earlier differences
    // came from the changes and not from state kept between calls.
    nonce[0] = 0;
    auto again = mac->tag(nonce, data);
    ASSERT_TRUE(again);
    EXPECT_TRUE(sameTag(*again, *original));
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
        // Steps of 7 do not divide MD5's 64-byte block. In the 80-byte message the tenth piece
        // covers bytes 63 to 69 and so straddles the boundary, and the last piece has 3 bytes. The
        // empty input makes no update.
        for (std::size_t at = 0; at < input.size(); at += 7) ASSERT_TRUE(md5->update(text(input.substr(at, 7))));
        auto d = md5->finish();
        ASSERT_TRUE(d);
        EXPECT_EQ(toHex(*d), want) << input;
    }
}

TEST(Sha256, KnownAnswers) {
    // The third message is 56 bytes long. With the padding byte and the 8-byte length it no longer
    // fits one 64-byte block, so the padding spills into a second.
    const std::pair<std::string, std::string> table[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [input, want] : table) {
        auto d = sha256(text(input));
        ASSERT_TRUE(d);
        EXPECT_EQ(toHex(*d), want) << input;
    }
}

TEST(Crc32, ZipChecksum) {
    EXPECT_EQ(checksum::crc32(0, text("123456789")), 0xCBF43926u);
    EXPECT_EQ(checksum::crc32(0, text("")), 0u);
    // The finished checksum of the first part is passed in as the start of the next, and 0 starts
    // a new message.
    EXPECT_EQ(checksum::crc32(checksum::crc32(0, text("1234")), text("56789")), 0xCBF43926u);
}

// Bit by bit, straight from the definition, as an independent reference.
std::uint32_t referenceCrc32(ByteView data) {
    // The register starts with all bits set and is inverted on return, so an empty message gives
    // 0.
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        // Bits are taken lowest first. Where the low bit is 1, 0u - 1 is all ones and the
        // polynomial is mixed in; where it is 0 the mask is 0 and only the shift remains.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

TEST(Crc32, RunningValueContinuesAcrossAnySplit) {
    Bytes data(3 * (1 << 20) + 7);
    std::uint32_t x = 12345;
    // A fixed seed and wrapping unsigned arithmetic give the same bytes on each run. The shift
    // takes bits 16 to 23, because the low bits of such a generator repeat after short cycles.
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    const std::uint32_t whole = referenceCrc32(data);
    EXPECT_EQ(checksum::crc32(0, data), whole);
    // Pieces of every awkward size, including empty ones and pieces past 1 MiB.
    const std::vector<std::vector<std::size_t>> splits = {
        {0, 1, 2, 3, 4, 5, 15, 16, 17, 63, 64, 65},
        {1 << 20, 0, (1 << 20) + 1, 3},
        {7, 32768, 1, 65536, 99991},
        {(1 << 21) + 13},
    };
    for (const auto& pieces : splits) {
        std::uint32_t crc = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; at < data.size(); ++i) {
            // The last piece is cut to what remains: after (1 << 21) + 13 bytes, the second piece
            // is 1048570 bytes long.
            std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
            crc = checksum::crc32(crc, ByteView(data).subspan(at, n));
            at += n;
        }
        EXPECT_EQ(crc, whole) << pieces.size();
    }
    // Short messages against the reference too, continued from a non-zero value.
    for (std::size_t n = 0; n < 40; ++n) {
        // Both parts together are the same 40 bytes for each n, so one expected value serves. At n
        // = 0 the head is empty, and the tail keeps at least one byte throughout.
        ByteView head = ByteView(data).first(n), tail = ByteView(data).subspan(n, 40 - n);
        EXPECT_EQ(checksum::crc32(checksum::crc32(0, head), tail), referenceCrc32(ByteView(data).first(40))) << n;
    }
}

TEST(Wipe, ClearsTheBytes) {
    Bytes secret(32, 0xA5);
    secureWipe(secret);
    // Comparing with 32 zero bytes checks the length as well: wiping clears the contents but must
    // not shrink the buffer.
    EXPECT_EQ(secret, Bytes(32, 0));
}

}  // namespace
}  // namespace mappack::crypto
