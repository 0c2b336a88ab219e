// The signing module against whichever crypto backend this binary is built
// over: the primitives' known answers, and minisign's files as minisign 0.11
// writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "platform/sign.h"
#include "sign/minisign.h"
#include "support/minisign_keys.h"
#include "support/known_answers.h"

namespace mappack::sign {
namespace {

using test::hex;
using test::text;
using test::toHex;

// Decodes the hex and keeps its first N bytes, as the crypto calls take keys and signatures as
// fixed-size arrays. The text must hold at least 2 * N digits, since copy_n takes N bytes without
// looking at the size of b; bytes after the first N are dropped.
template <std::size_t N>
std::array<std::uint8_t, N> array(std::string_view h) {
    Bytes b = hex(h);
    std::array<std::uint8_t, N> a{};
    std::copy_n(b.begin(), N, a.begin());
    return a;
}

// Made by minisign 0.11: a key pair without a password (-G -W), another key's
// public file, and over Data a prehashed signature (-Sm) and a legacy one (-Sm -l).
constexpr std::string_view PlainPub = test::SignerPub;
constexpr std::string_view PlainKey = test::SignerKey;
using test::OtherPub;
// Fifteen bytes, the line feed included. The signatures below cover that last byte too, so a copy
// without it or with a second one is another file to them.
constexpr std::string_view Data = "hello, package\n";
// The trusted comment holds a backslash followed by the letter t, two characters and not a tab. It
// is signed in that form, so turning it into a real tab would make the comment's signature fail.
constexpr std::string_view PlainSig =
    "untrusted comment: signature from minisign secret key\n"
    "RUR7jD3qaPwd2ZAwu2oljL8JyPySHh2ToxKvChI42fCD+TPUhE65BbW4d99p1VLtd0ZwzK+4Nn0xWFJrrudH0xogqCma2ayBIAo=\n"
    "trusted comment: timestamp:1\\tfile:data\n"
    "OuCLzRhouDPD5amkMge1CnM+3cU4D9WPD/TY+Wdwysw3/rclEWTJ20qk2+Wpz1LiyYGPHJ1qf+VDa69QN7adAA==\n";
// Its trusted comment holds a real tab, unlike the one in PlainSig. It is a signature by the same
// key over the same Data, so the tests can refuse it for its form alone.
constexpr std::string_view LegacySig =
    "untrusted comment: signature from minisign secret key\n"
    "RWR7jD3qaPwd2XySSrCBSWW2dWIOvmnyrgGQsd4kVVcjkmuQYp3JEAxzlAqCgx9d9EePmtaL2X1McfVISW0CubvZOTa2Viy5LQw=\n"
    "trusted comment: timestamp:1798986268\tfile:data\n"
    "1YLU68MiZNLg8VYHajootP1JivyjnajCOLiV70ztYh4eV1nAqfYny8zyTTu0qPTgADsnOkKwFp5tm/NyjjpNDg==\n";

// Password-protected keys (password "correct horse") at a low scrypt cost,
// one for each of libsodium's two ways of picking it (N = 2^10, p = 1 and
// N = 2^12, p = 8): written with libsodium's own scrypt, and minisign 0.11
// signs with both; CheapSig is its signature over Data with Cheap1Key.
constexpr std::string_view Cheap1Key =
    "untrusted comment: minisign encrypted secret key\n"
    "RWRTY0IyyMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ucAgAAAAAAAAAAAAAEAAAAACYnLIgCb7IxhiQBmNIP9QtGjsOAhCTitI6zaRUtF"
    "OFMbzfj55lhJhgI9PNeO1tvpExceXxA7xcmJeGYvOaL8movKWEJ8w+riEh6Eq9VazExLoOHV4sZVjsng2R4KctQ0cT1rIbOxEmo=\n";
constexpr std::string_view Cheap1Pub =
    "untrusted comment: minisign public key\n"
    "RWRkZWZnaGlqawOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4\n";
constexpr std::string_view Cheap8Key =
    "untrusted comment: minisign encrypted secret key\n"
    "RWRTY0IylpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLUAABAAAAAAAAAAQAAAAAAAC8PZTLe+nmO0Teli1dsatRVcGoQ5QPoLwE57MY84"
    "YLLCRSlC0rqSmGUj8J2vOi4FEJPCjKdLhzRxiKCfJo9jpMY5/RQGAUoVgbtSXzpnXfznmvuoj0VNZeqn+LSyed98rJ8NJNAC8/g=\n";
constexpr std::string_view Cheap8Pub =
    "untrusted comment: minisign public key\n"
    "RWQyMzQ1Njc4OXm1Vi6P5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk\n";
constexpr std::string_view CheapSig =
    "untrusted comment: signature from minisign secret key\n"
    "RURkZWZnaGlqaxUf09cfDCiW9IMnFcx7kEu+AQnedM9YXrhG7EmZqAM8vbzA7UQGuegfwBo/pHmgNmibHNFxsm1vmk/ZBZiicgY=\n"
    "trusted comment: release 7\n"
    "amb4+gO+C5qohsPwCmFQdlh2CT3WD/UaSoe/fdwS/egyBu8Nh7KsIxHsKMaqztOLhLjcjmEGBLud0eW50tvmCw==\n";
constexpr std::string_view Password = "correct horse";

// Parses a public key that a test takes for granted. EXPECT is used because gtest's ASSERT macros
// return without a value and so need a void function; on failure the test is marked failed and
// goes on with a default key.
PublicKey pub(std::string_view file) {
    auto k = parsePublicKeyFile(file);
    // The error is read only when there is one: on success the message is empty.
    EXPECT_TRUE(k) << (k ? "" : k.error().text);
    return k ? *k : PublicKey{};
}

// The file with line `line` (0-based) replaced.
std::string withLine(std::string_view file, std::size_t line, std::string_view replacement) {
    // Splits the file at its line feeds, swaps one line and joins the lines again. Each line, the
    // last included, must end in a line feed, because the next start is found from it. The
    // replacement is not checked, so it may be empty or hold a NUL.
    std::vector<std::string> lines;
    std::string s(file);
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t end = s.find('\n', at);
        lines.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    // A line number past the last line throws std::out_of_range here, so a mistyped row cannot
    // quietly leave the file as it was.
    lines.at(line) = replacement;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The file's base64 line `line` with its byte `at` changed by `mask`, or, when
// at is past its end, the decoded bytes passed to change.
std::string withByte(std::string_view file, std::size_t line, std::size_t at, std::uint8_t mask) {
    std::string s(file);
    std::size_t begin = 0;
    for (std::size_t i = 0; i < line; ++i) begin = s.find('\n', begin) + 1;
    const std::size_t end = s.find('\n', begin);
    // The line must be valid base64, since the result is used without a check. From here on,
    // positions count decoded bytes and not characters of the text.
    Bytes b = *base64Decode(std::string_view(s).substr(begin, end - begin));
    // XOR with a non-zero mask always changes the byte, whatever it held: 0x20 turns the 'd' of
    // "Ed" into 'D', and 0x01 turns 0x7b into 0x7a. An index past the decoded bytes throws.
    b.at(at) ^= mask;
    return withLine(file, line, base64Encode(b));
}

// Runs a whole verification in the order the Verifier needs: create with the signature file and
// keys, update with the data, then finish. The first failure is handed up as it is, so a test sees
// the same kind of error whichever step refused.
Result<Verdict> verify(std::string_view sig, std::string_view data, std::vector<PublicKey> trusted) {
    auto v = Verifier::create(sig, trusted);
    if (!v) return passUp(v);
    if (auto r = v->update(text(data)); !r) return passUp(r);
    return v->finish();
}

// Checks the known pairs in both directions, which covers inputs whose length leaves 0, 1 or 2
// bytes after the last full group of three, and so no, two or one padding characters.
TEST(Base64, RfcAnswersAndOnlyCanonicalTextBack) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : table) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64Encode(text(plain)), encoded);
        auto back = base64Decode(encoded);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    Bytes all(256);
    // Holds each byte value once. The group 249, 250, 251 encodes to text starting with '+' and
    // the group 252, 253, 254 to text starting with '/', so both of the alphabet's
    // non-alphanumeric characters are met.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    // Each would decode to something in a lenient decoder.
    for (std::string_view bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm 9v", "Zm9v\n", "Zm-v", "Zm9v=", "Zm=v"}) {
        SCOPED_TRACE(bad);
        // "Zh==" differs from "Zg==" only in the four bits that the padding leaves unused, and
        // "Zm9=" from "Zm8=" in the two unused ones. Accepting them would give one byte string
        // several spellings; the other rows have wrong padding, length or characters.
        EXPECT_FALSE(base64Decode(bad));
    }
}

// Fields are hex: 32 bytes of seed, 32 of public key and 64 of signature. The message may be
// empty, as in the first vector.
struct Ed25519Vector {
    std::string_view seed, pub, message, signature;
};
// RFC 8032, section 7.1, tests 1 to 3.
const Ed25519Vector Ed25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Each vector goes from seed to public key to signature to verification, so a later step works on
// what the earlier one returned. After that the message, the signature and the key are changed one
// at a time.
TEST(Ed25519, KnownAnswersAndAnyChangeRefused) {
    for (const Ed25519Vector& v : Ed25519Vectors) {
        SCOPED_TRACE(v.seed);
        const auto seed = array<32>(v.seed);
        const Bytes message = hex(v.message);
        auto key = crypto::ed25519PublicKey(seed);
        ASSERT_TRUE(key) << key.error().text;
        EXPECT_EQ(toHex(*key), v.pub);
        auto sig = crypto::ed25519Sign(seed, message);
        ASSERT_TRUE(sig) << sig.error().text;
        EXPECT_EQ(toHex(*sig), v.signature);
        // The answer has two layers: the Result says whether the backend could decide at all, and
        // the bool inside it whether the signature verifies. A bad signature must come back as
        // false and not as an error.
        auto ok = crypto::ed25519Verify(*key, message, *sig);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(*ok);

        // An added zero byte changes the message even for the vector whose message is empty, where
        // there would be no byte to flip.
        Bytes longer = message;
        longer.push_back(0);
        auto flipped = *sig;
        // A signature is R in bytes 0 to 31 followed by S in bytes 32 to 63, so byte 40 lies in S
        // and R stays as it was.
        flipped[40] ^= 0x04;
        auto otherKey = *key;
        otherKey[3] ^= 0x01;
        EXPECT_FALSE(*crypto::ed25519Verify(*key, longer, *sig));
        EXPECT_FALSE(*crypto::ed25519Verify(*key, message, flipped));
        // Changed, the key is either another point or none: both an answer, not a failure.
        auto withOtherKey = crypto::ed25519Verify(otherKey, message, *sig);
        ASSERT_TRUE(withOtherKey);
        EXPECT_FALSE(*withOtherKey);
    }
    // Keys a signature cannot verify under: no point, and points with a
    // small coordinate (on which libgcrypt 1.10 would abort the process).
    const std::string_view keys[] = {
        "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: no point
        "0200000000000000000000000000000000000000000000000000000000000080",  // the same, x odd
        "0300000000000000000000000000000000000000000000000000000000000000",  // y = 3: a point
        "3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a",  // x = 2
        "95cef8cde8960ec2a0524d2a6a67d4ed4bbc360b94f5d336a71dd875bd710405",  // x just above 2^191
        "e21a9694532ca7a116f51b4c21a3dce07cb71e4f6ce6f0fc23485f411f5ef2f9",  // x just above 2^193
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p: not reduced
    };
    const auto& v = Ed25519Vectors[0];
    for (std::string_view k : keys) {
        SCOPED_TRACE(k);
        // Only the key differs between rounds. Keys are y in little-endian order with the sign of
        // x in the top bit of the last byte, which is why y = 2 starts with 02 and its twin ends
        // in 80. Each must be answered with false, not with an error.
        auto ok = crypto::ed25519Verify(array<32>(k), hex(v.message), array<64>(v.signature));
        ASSERT_TRUE(ok);
        EXPECT_FALSE(*ok);
    }
}

TEST(Blake2b512, KnownAnswersInAnyPieces) {
    // RFC 7693 appendix A ("abc"), and the empty input.
    const std::pair<std::string_view, std::string_view> table[] = {
        {"", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
        {"abc", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
    };
    for (const auto& [input, digest] : table) {
        auto h = crypto::Blake2b512::create();
        ASSERT_TRUE(h);
        // For the empty input this passes an empty view, which update must accept without changing
        // the digest.
        ASSERT_TRUE(h->update(text(input)));
        EXPECT_EQ(toHex(*h->finish()), digest);
    }
    // A block boundary (128 bytes) crossed in pieces of every size gives one digest.
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::string whole;
    // The first size feeds all 1000 bytes at once and sets the reference. Of the others, 127 stops
    // one byte short of a block, 128 ends exactly on it and 129 runs one byte over, while 1 fills
    // the block byte by byte.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{129}}) {
        auto h = crypto::Blake2b512::create();
        ASSERT_TRUE(h);
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The size is cut to what is left, because subspan must not reach past the data: with
            // pieces of 128 the last one, from 896, has 104 bytes.
            ASSERT_TRUE(h->update(ByteView(data).subspan(at, std::min(piece, data.size() - at))));
        }
        const std::string d = toHex(*h->finish());
        // Pieces are compared with the undivided run and not with a published digest; the table
        // above is what ties the hash to known answers.
        if (whole.empty()) whole = d;
        EXPECT_EQ(d, whole) << piece;
    }
}

TEST(Scrypt, RfcAnswers) {
    // RFC 7914, section 12, the two vectors with r = 8.
    struct Vector {
        std::string_view password, salt;
        // The base-2 logarithm of N: 10 means N = 1024 and 14 means N = 16384. With r = 8,
        // scrypt's table takes 128 * 8 * N bytes, so 16 MiB for the second vector.
        unsigned nLog2;
        std::uint32_t p;
        std::string_view key;
    };
    const Vector table[] = {
        {"password", "NaCl", 10, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 14, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
    };
    for (const Vector& v : table) {
        SCOPED_TRACE(v.password);
        // The size of out decides how many bytes are derived, so it must be set before the call:
        // 64 here, 16 in the libsodium test below.
        Bytes out(64);
        auto r = crypto::scryptR8(text(v.password), text(v.salt), v.nLog2, v.p, out);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(toHex(out), v.key);
    }
}

// libsodium's crypto_pwhash_scryptsalsa208sha256 for opslimit and memlimit:
// the cost it picks, and the first 16 bytes it derives from password "pw"
// and a zero salt, as libsodium 1.0.18 gave them.
TEST(Scrypt, CostAsLibsodiumPicksIt) {
    struct Row {
        std::uint64_t opslimit, memlimit;
        // In the order nLog2, r, p. The first row comes from 32768 / 32 = 1024 = 2^10 with p = 1.
        // In the second, memlimit gives N = 4 MiB / 1024 = 4096 = 2^12, and opslimit gives p =
        // 2^20 / 4 / 4096 / 8 = 8.
        ScryptCost cost;
        std::string_view derived;
    };
    const Row table[] = {
        {32768, 16 << 20, {10, 8, 1}, "28f3a5d932e57af793ac0ae9aed71c4d"},      // opslimit < memlimit / 32: p = 1
        {1 << 20, 4 << 20, {12, 8, 8}, "e582ef92708c10a9a380255bab90e6af"},     // otherwise: N from memlimit, p from the rest
        {0, 0, {1, 8, 512}, "887537d1aad7f264063d50aa55e45110"},                // opslimit raised to 32768
        {524288, 16777216, {14, 8, 1}, "93a2b12541099abfa5310e414098434a"},     // libsodium's "interactive"
        {33554432, 1073741824, {20, 8, 1}, ""},                                 // minisign's: 1 GiB, not derived here
    };
    // This libsodium function takes a salt of exactly 32 bytes, so the length matters for the
    // expected answers as much as the zeros do.
    const Bytes salt(32, 0);
    for (const Row& row : table) {
        SCOPED_TRACE(row.opslimit);
        const ScryptCost cost = scryptCost(row.opslimit, row.memlimit);
        EXPECT_EQ(cost, row.cost) << cost.nLog2 << " " << cost.r << " " << cost.p;
        // The cost has been compared by now; only the derivation is skipped, as N = 2^20 with r =
        // 8 would need 1 GiB of memory.
        if (row.derived.empty()) continue;
        Bytes out(16);
        ASSERT_TRUE(crypto::scryptR8(text("pw"), salt, cost.nLog2, cost.p, out));
        EXPECT_EQ(toHex(out), row.derived);
    }
}

TEST(KeyFiles, KeyIdsShownAsMinisignShowsThem) {
    const std::pair<KeyId, std::string_view> table[] = {
        {{0x7b, 0x8c, 0x3d, 0xea, 0x68, 0xfc, 0x1d, 0xd9}, "D91DFC68EA3D8C7B"},
        {{0x3a, 0x48, 0xb1, 0xbb, 0x83, 0x41, 0x9a, 0x07}, "79A4183BBB1483A"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    // An id is stored with its lowest byte first and shown as one hexadecimal number, highest byte
    // first and without leading zeros. So 3a 48 ... 9a 07 ends up as "79A4..." with 15 digits, and
    // an id of zeros still shows one "0".
    for (const auto& [id, shown] : table) EXPECT_EQ(keyIdText(id), shown);
}

TEST(KeyFiles, MinisignsFilesReadAndWrittenAlike) {
    const PublicKey plain = pub(PlainPub);
    EXPECT_EQ(keyIdText(plain.id), "D91DFC68EA3D8C7B");
    // Comparing the whole text also fixes the comment line, which names the key's id, and the
    // final line feed.
    EXPECT_EQ(formatPublicKeyFile(plain), PlainPub);
    // The bare key line, without a comment line above it, must give the same key as the file.
    auto line = parsePublicKeyLine("RWR7jD3qaPwd2d0wpJPfo0xFr6UO0SIVYg/4KOm76HiJ5t3AIFUhMBp3");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, plain);
    // Line ends as another system writes them, and no end at all on the last line.
    std::string crlf(PlainPub);
    // Only the first line gets the carriage return, so the file mixes both kinds of line end.
    crlf.replace(crlf.find('\n'), 1, "\r\n");
    EXPECT_EQ(pub(crlf), plain);
    EXPECT_EQ(pub(PlainPub.substr(0, PlainPub.size() - 1)), plain);

    auto needs = secretKeyNeedsPassword(PlainKey);
    ASSERT_TRUE(needs);
    EXPECT_FALSE(*needs);
    // A key stored without a password is opened with an empty one. Comparing its public half with
    // the public file shows that the two files belong together.
    auto secret = parseSecretKeyFile(PlainKey, {});
    ASSERT_TRUE(secret) << secret.error().text;
    EXPECT_EQ(secret->publicKey(), plain);
}

TEST(KeyFiles, PasswordKeysAtEitherCostAndWrongPasswordsRefused) {
    for (const auto& [keyFile, pubFile, id] : {std::tuple{Cheap1Key, Cheap1Pub, "6B6A696867666564"},
                                               std::tuple{Cheap8Key, Cheap8Pub, "3938373635343332"}}) {
        SCOPED_TRACE(id);
        // Whether a password is needed can be told from the file alone, so a caller can ask before
        // it prompts for one.
        auto needs = secretKeyNeedsPassword(keyFile);
        ASSERT_TRUE(needs);
        EXPECT_TRUE(*needs);
        auto key = parseSecretKeyFile(keyFile, text(Password));
        ASSERT_TRUE(key) << key.error().text;
        EXPECT_EQ(key->publicKey(), pub(pubFile));
        EXPECT_EQ(keyIdText(key->publicKey().id), id);
        // Nothing, a changed last letter, an added space and a changed capital: each must fail, so
        // passwords may not be trimmed or compared without regard to case.
        for (std::string_view wrong : {"", "correct horsf", "correct horse ", "Correct horse"}) {
            auto refused = parseSecretKeyFile(keyFile, text(wrong));
            ASSERT_FALSE(refused) << wrong;
            EXPECT_TRUE(isRefusal(refused.error()));
            EXPECT_EQ(refused.error().text, "secret key file: wrong password (or a damaged key)");
            // The message must not repeat the password that was tried. An empty string is found in
            // any text, so for the empty password a byte that the message does not contain is
            // searched for instead.
            EXPECT_EQ(refused.error().text.find(wrong.empty() ? "\x01" : wrong), std::string::npos);
        }
    }
}

TEST(KeyFiles, MalformedFilesRefusedWithTheirReason) {
    // Offsets into the decoded secret key: algorithm at 0, key derivation at 2, checksum kind at
    // 4, salt at 6, opslimit at 38, memlimit at 46, key id at 54, then the 32-byte seed at 62 and
    // the public half at 94. So 54 + 8 + 40 is byte 8 of the public half and 54 + 8 + 3 is byte 3
    // of the seed. The comment row fails by one byte: 19 characters of prefix and 1004 more make
    // 1023.
    const std::pair<std::string, std::string_view> table[] = {
        {withLine(PlainPub, 0, "comment: minisign public key"), "public key file: the first line does not start with \"untrusted comment: \""},
        {std::string(PlainPub) + "RWR7\n", "public key file: more than 2 lines"},
        {std::string(PlainPub.substr(0, PlainPub.find('\n') + 1)), "public key file: fewer than 2 lines"},
        {withLine(PlainPub, 1, "RWR7jD3qaPwd2d0wpJPfo0xFr6UO0SIVYg/4KOm76HiJ5t3AIFUhMBp"), "public key: the key line is not base64"},
        {withLine(PlainPub, 1, base64Encode(Bytes(41, 'E'))), "public key: the key line holds 41 bytes, not 42"},
        {withByte(PlainPub, 1, 1, 0x20), "public key: not an Ed25519 key (it does not start with \"Ed\")"},
        {withLine(PlainPub, 0, std::string("untrusted comment: a\0b", 22)), "public key file: line 1 holds a NUL or carriage return"},
        {withLine(PlainPub, 0, "untrusted comment: " + std::string(1004, 'c')), "public key file: the first line is longer than 1022 bytes"},
        {withByte(PlainKey, 1, 2, 0x01), "secret key file: an unknown key derivation (neither scrypt nor none)"},
        {withByte(PlainKey, 1, 4, 0x01), "secret key file: an unknown checksum (not BLAKE2b)"},
        {withByte(PlainKey, 1, 0, 0x20), "secret key file: not an Ed25519 key (it does not start with \"Ed\")"},
        // A byte of the secret's public half: what a wrong password is found by, for a key without one.
        {withByte(PlainKey, 1, 54 + 8 + 40, 0x01), "secret key file: damaged: its public half is not its secret's"},
        {withByte(PlainKey, 1, 54 + 8 + 3, 0x01), "secret key file: damaged: its public half is not its secret's"},
    };
    for (const auto& [file, expected] : table) {
        SCOPED_TRACE(expected);
        Failure f;
        // The expected text also chooses the parser, so a new row's message must start with
        // "secret" if its file is a secret key; any other row is read as a public key.
        if (expected.starts_with("secret")) {
            auto r = parseSecretKeyFile(file, {});
            ASSERT_FALSE(r);
            f = r.error();
        } else {
            auto r = parsePublicKeyFile(file);
            ASSERT_FALSE(r);
            f = r.error();
        }
        EXPECT_TRUE(isRefusal(f));
        EXPECT_EQ(f.text, expected);
    }
    // A key file that asks scrypt for more than minisign's cost is refused
    // before any is spent: opslimit 2^40 alone is hours of work, with
    // memlimit 2^40 too a terabyte. (memlimit alone is bounded by opslimit.)
    for (bool memory : {false, true}) {
        // The limits are stored little-endian, so byte 5 counts in units of 2^(8 * 5) = 2^40.
        std::string k = withByte(Cheap1Key, 1, 38 + 5, 0x01);
        if (memory) k = withByte(k, 1, 46 + 5, 0x01);
        // The password is the right one, so the refusal can come only from the changed cost.
        auto r = parseSecretKeyFile(k, text(Password));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "secret key file: its password's scrypt cost is beyond what is allowed");
    }
}

TEST(Signatures, MinisignsSignaturesVerifyAndKeysArePickedById) {
    const PublicKey plain = pub(PlainPub), other = pub(OtherPub), cheap = pub(Cheap1Pub);
    for (const auto& [sig, key, comment] : {std::tuple{PlainSig, plain, "timestamp:1\\tfile:data"},
                                            std::tuple{CheapSig, cheap, "release 7"}}) {
        SCOPED_TRACE(comment);
        // The signer stands between two keys with other ids, so taking the first or the last key
        // would fail. The third entry is whichever of plain and cheap did not sign, which keeps
        // the ids in the list distinct.
        auto v = verify(sig, Data, {other, key, cheap.id == key.id ? plain : cheap});
        ASSERT_TRUE(v) << v.error().text;
        EXPECT_EQ(v->id, key.id);
        EXPECT_EQ(v->trustedComment, comment);
    }
    auto parsed = parseSignatureFile(PlainSig);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->prehashed);
    EXPECT_EQ(parsed->untrustedComment, "signature from minisign secret key");
    // Parsing and formatting must give back the same bytes, both comments and both signatures
    // included.
    EXPECT_EQ(formatSignatureFile(*parsed), PlainSig);
}

TEST(Signatures, EveryTamperingRefused) {
    const PublicKey plain = pub(PlainPub), other = pub(OtherPub);
    // A key that claims the signer's id but is another key: picked, and the signature does not verify.
    PublicKey impostor = other;
    // The id only selects which key to try and proves nothing itself, so this key is found but
    // must then fail on the signature.
    impostor.id = plain.id;
    const std::string notTheFile = "signature: does not verify: the file is not the one key D91DFC68EA3D8C7B signed";
    const std::string commentChanged = "signature: the trusted comment does not verify: it was changed after signing";
    struct Row {
        std::string sig, data;
        std::vector<PublicKey> trusted;
        std::string expected;
    };
    // The decoded signature line is 2 bytes of algorithm, 8 of key id and 64 of signature, so 10 +
    // 0 and 10 + 63 are the signature's first and last bytes. The fourth line signs that signature
    // together with the trusted comment, so changing the signature breaks both checks; the message
    // expected is the one about the file. Changing byte 2 alters the lowest byte of the id, and 7B
    // becomes 7A in the message.
    const Row table[] = {
        {std::string(PlainSig), "hello, Package\n", {plain}, notTheFile},
        {std::string(PlainSig), "hello, package", {plain}, notTheFile},
        {std::string(PlainSig), "hello, package\n\n", {plain}, notTheFile},
        {std::string(PlainSig), "", {plain}, notTheFile},
        {withByte(PlainSig, 1, 10 + 63, 0x80), std::string(Data), {plain}, notTheFile},
        {withByte(PlainSig, 1, 10 + 0, 0x01), std::string(Data), {plain}, notTheFile},
        {std::string(PlainSig), std::string(Data), {impostor}, notTheFile},
        {withLine(PlainSig, 2, "trusted comment: timestamp:2\\tfile:data"), std::string(Data), {plain}, commentChanged},
        {withLine(PlainSig, 2, "trusted comment: timestamp:1\\tfile:data "), std::string(Data), {plain}, commentChanged},
        {withByte(PlainSig, 3, 20, 0x01), std::string(Data), {plain}, commentChanged},
        {std::string(PlainSig), std::string(Data), {other}, "signature: made by key D91DFC68EA3D8C7B, which is not a trusted key"},
        {std::string(PlainSig), std::string(Data), {}, "signature: made by key D91DFC68EA3D8C7B, which is not a trusted key"},
        {withByte(PlainSig, 1, 2, 0x01), std::string(Data), {plain}, "signature: made by key D91DFC68EA3D8C7A, which is not a trusted key"},
        {std::string(LegacySig), std::string(Data), {plain},
         "signature: a legacy signature over the whole file (minisign -l); only prehashed signatures (minisign's default) are accepted"},
        {withByte(PlainSig, 1, 1, 0x02), std::string(Data), {plain}, "signature file: not an Ed25519 signature (it starts with neither \"ED\" nor \"Ed\")"},
        {withLine(PlainSig, 0, "untrusted comment:"), std::string(Data), {plain}, "signature file: the first line does not start with \"untrusted comment: \""},
        {withLine(PlainSig, 2, "timestamp:1"), std::string(Data), {plain}, "signature file: the third line does not start with \"trusted comment: \""},
        {withLine(PlainSig, 3, "OuCL"), std::string(Data), {plain}, "signature file: the trusted comment's signature line holds 3 bytes, not 64"},
        {withLine(PlainSig, 1, ""), std::string(Data), {plain}, "signature file: the signature line holds 0 bytes, not 74"},
        {std::string(PlainSig) + "\n", std::string(Data), {plain}, "signature file: more than 4 lines"},
        {std::string(PlainSig.substr(0, PlainSig.rfind("Ou"))), std::string(Data), {plain}, "signature file: fewer than 4 lines"},
        {"", std::string(Data), {plain}, "signature file: fewer than 4 lines"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.sig + row.data);
        auto v = verify(row.sig, row.data, row.trusted);
        ASSERT_FALSE(v);
        // Bad input is a refusal, a kind of failure of its own; the signer's complaint about an
        // unusable comment, tested further down, is not one.
        EXPECT_TRUE(isRefusal(v.error()));
        EXPECT_EQ(v.error().text, row.expected);
    }
}

TEST(Signer, SignsWhatMinisignWouldAndVerifiesInAnyPieces) {
    auto key = parseSecretKeyFile(Cheap1Key, text(Password));
    ASSERT_TRUE(key);
    Bytes data(300000);
    // The second term keeps the data from repeating every 256 bytes: bytes 0 and 65536 would both
    // be 0 without it, but the latter is 65. A piece hashed twice or out of order therefore shows
    // in the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 1000);
    const std::string comment = "city.zip\tmd5:0123\trelease:7\ttime:2027-01-03T14:00:00Z";
    std::string first;
    // The whole at once, then 5 pieces of up to 65536 bytes, then 74 of up to 4099, a size that is
    // no multiple of the hash's 128-byte block.
    for (std::size_t piece : {data.size(), std::size_t{1} << 16, std::size_t{4099}}) {
        SCOPED_TRACE(piece);
        // Each round starts a new Signer from the same key, as finish ends the one before.
        auto signer = Signer::create(*key);
        ASSERT_TRUE(signer);
        for (std::size_t at = 0; at < data.size(); at += piece) {
            ASSERT_TRUE(signer->update(ByteView(data).subspan(at, std::min(piece, data.size() - at))));
        }
        auto sig = signer->finish(comment);
        ASSERT_TRUE(sig) << sig.error().text;
        // Ed25519 is deterministic: the same bytes in any pieces, the same file.
        if (first.empty()) first = *sig;
        EXPECT_EQ(*sig, first);
    }
    auto parsed = parseSignatureFile(first);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->prehashed);
    EXPECT_EQ(parsed->untrustedComment, DefaultUntrustedComment);
    EXPECT_EQ(parsed->trustedComment, comment);
    EXPECT_EQ(parsed->id, key->publicKey().id);
    // The signature is Ed25519 over the file's BLAKE2b-512, as minisign's prehashed form is.
    auto h = crypto::Blake2b512::create();
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->update(data));
    // The message given to Ed25519 is the 64-byte digest and not the data itself, so the hash is
    // computed here apart from the Signer.
    EXPECT_TRUE(*crypto::ed25519Verify(key->publicKey().key, *h->finish(), parsed->signature));

    // The signer's key comes second, after one with another id. The pieces of 777 bytes match none
    // of the sizes used for signing, since verifying must not depend on how the signer cut the
    // data.
    auto v = Verifier::create(first, std::vector{pub(OtherPub), key->publicKey()});
    ASSERT_TRUE(v);
    for (std::size_t at = 0; at < data.size(); at += 777) {
        ASSERT_TRUE(v->update(ByteView(data).subspan(at, std::min<std::size_t>(777, data.size() - at))));
    }
    auto verdict = v->finish();
    ASSERT_TRUE(verdict) << verdict.error().text;
    EXPECT_EQ(verdict->trustedComment, comment);
}

TEST(Signer, CommentsMinisignCannotReadAreNotSigned) {
    auto key = parseSecretKeyFile(PlainKey, {});
    ASSERT_TRUE(key);
    // The longest each comment line minisign 0.11 reads back, and one byte more.
    const std::pair<std::string, std::string> table[] = {
        {std::string(4077, 't'), std::string(1003, 'u')},
        {std::string(4078, 't'), "u"},
        {"t", std::string(1004, 'u')},
        {"two\nlines", "u"},
        {"t", "two\rlines"},
        {std::string("a\0b", 3), "u"},
    };
    // Only row 0 may be signed. With their prefixes of 17 and 19 characters its comments make
    // lines of 4094 and 1022 characters, and the next two rows each go one over. The rest hold a
    // line feed, a carriage return or a NUL, which a one-line comment cannot carry.
    for (std::size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(i);
        auto signer = Signer::create(*key);
        ASSERT_TRUE(signer);
        // The data is accepted in every row; the comments are first handed over, and judged, in
        // finish.
        ASSERT_TRUE(signer->update(text(Data)));
        auto sig = signer->finish(table[i].first, table[i].second);
        EXPECT_EQ(bool(sig), i == 0);
        if (!sig) {
            EXPECT_FALSE(isRefusal(sig.error()));
        } else {
            // The longest comments must also be read back, so that what the signer allows and what
            // the verifier accepts stay in step.
            auto v = verify(*sig, Data, {key->publicKey()});
            ASSERT_TRUE(v) << v.error().text;
            EXPECT_EQ(v->trustedComment, table[i].first);
        }
    }
}

}  // namespace
}  // namespace mappack::sign
