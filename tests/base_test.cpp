// The small helpers every layer shares: UTF-8, little-endian fields, hex digits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "base/little_endian.h"
#include "base/utf16.h"
#include "base/utf8.h"

namespace mappack {
namespace {

// Checks the byte-level helpers from both sides: fixed tables pin down exact answers, and round
// trips confirm that what one helper writes its partner reads back. The UTF-8 reader is tried
// first, since the later writer test relies on it to decode what was appended. The UTF-16
// conversion is then held to the same rules for bad input, so a malformed run must yield as many
// replacement characters as the reader reports bad starts. The little-endian and hex tests also
// plant earlier content or guard bytes around the output, to catch overwriting.
TEST(Utf8, ReadsShortestFormsAndSaysHowFarABadStartGoes) {
    struct Row {
        std::string text;
        Surrogates surrogates;
        bool valid;
        char32_t code;
        std::size_t length;
    };
    // In refused rows the length says how many bytes to step over before reading again. E5 9C
    // followed by 'A' gives 2, so the 'A' survives, while E0 9F BF gives 1 because 9F already
    // rules the sequence out. The code in those rows is a filler that is not compared.
    const Row table[] = {
        {"A", Surrogates::Refuse, true, U'A', 1},
        {std::string("\0", 1), Surrogates::Refuse, true, 0, 1},
        {"\x7f", Surrogates::Refuse, true, 0x7F, 1},
        {"\xc2\x80", Surrogates::Refuse, true, 0x80, 2},
        {"\xdf\xbf", Surrogates::Refuse, true, 0x7FF, 2},
        {"\xe0\xa0\x80", Surrogates::Refuse, true, 0x800, 3},
        {"\xef\xbf\xbf", Surrogates::Refuse, true, 0xFFFF, 3},
        {"\xf0\x90\x80\x80", Surrogates::Refuse, true, 0x10000, 4},
        {"\xf4\x8f\xbf\xbf", Surrogates::Refuse, true, 0x10FFFF, 4},
        // Overlong forms: refused at the first byte that shows it.
        {"\xc0\x80", Surrogates::Refuse, false, 0, 1},
        {"\xc1\xbf", Surrogates::Refuse, false, 0, 1},
        {"\xe0\x9f\xbf", Surrogates::Refuse, false, 0, 1},
        {"\xf0\x8f\xbf\xbf", Surrogates::Refuse, false, 0, 1},
        // Surrogates: refused in UTF-8, themselves in WTF-8.
        {"\xed\xa0\x80", Surrogates::Refuse, false, 0, 1},
        {"\xed\xbf\xbf", Surrogates::Refuse, false, 0, 1},
        {"\xed\x9f\xbf", Surrogates::Refuse, true, 0xD7FF, 3},
        {"\xed\xa0\x80", Surrogates::Allow, true, 0xD800, 3},
        {"\xed\xbf\xbf", Surrogates::Allow, true, 0xDFFF, 3},
        // Past U+10FFFF, and bytes that start nothing.
        {"\xf4\x90\x80\x80", Surrogates::Allow, false, 0, 1},
        {"\xf5\x80\x80\x80", Surrogates::Allow, false, 0, 1},
        {"\x80", Surrogates::Refuse, false, 0, 1},
        {"\xff", Surrogates::Refuse, false, 0, 1},
        // Cut short by the end or by a byte that continues nothing.
        {"\xe5\x9c", Surrogates::Refuse, false, 0, 2},
        {"\xf0\x9f\x97", Surrogates::Refuse, false, 0, 3},
        {"\xe5\x9c" "A", Surrogates::Refuse, false, 0, 2},
        {"\xf0\x9f\x41\x80", Surrogates::Refuse, false, 0, 2},
        {"\xc3", Surrogates::Refuse, false, 0, 1},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        const Utf8Sequence s = readUtf8(row.text, 0, row.surrogates);
        EXPECT_EQ(s.valid, row.valid);
        EXPECT_EQ(s.length, row.length);
        if (row.valid) {
            EXPECT_EQ(s.code, row.code);
        }
    }
    // Read where it stands, not from the start of the text.
    const Utf8Sequence mid = readUtf8("ab\xc3\xa9", 2);
    EXPECT_TRUE(mid.valid);
    EXPECT_EQ(mid.code, U'\u00e9');
}

TEST(Utf8, WritesEachCodePointAsItReadsBack) {
    // The values sit on either side of each change in encoded length (7F/80, 7FF/800, FFFF/10000),
    // at both edges of the surrogate range, and at the two ends of Unicode.
    for (char32_t c : {U'\0', U'\x7f', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF},
                       char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000},
                       char32_t{0x10FFFF}}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        std::string s;
        appendUtf8(s, c);
        const std::size_t want = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        EXPECT_EQ(s.size(), want);
        // Allow is needed because the list contains D800 and DFFF, which the strict mode refuses.
        const Utf8Sequence back = readUtf8(s, 0, Surrogates::Allow);
        EXPECT_TRUE(back.valid);
        EXPECT_EQ(back.code, c);
        EXPECT_EQ(back.length, want);
    }
    std::string s;
    appendUtf8(s, 0xD800);
    EXPECT_EQ(s, "\xed\xa0\x80");
}

TEST(Utf16FromWtf8, PairsAboveTheBmpAndReplacesEachBadStartOnce) {
    // The count of U+FFFD follows the reader's lengths: F0 9F 97 is one bad start of length 3 and
    // gives one, while C0 80 is two bad starts of length 1 and gives two. A lone surrogate passes
    // through as its own unit.
    const std::pair<std::string, std::u16string> table[] = {
        {"a\xc3\xa9", u"a\u00e9"},
        {"\xf0\x9f\x97\xba", u"\U0001F5FA"},
        {"\xed\xa0\x80x", std::u16string{0xD800, u'x'}},
        {"\xe5\x9c" "A", u"\uFFFDA"},
        {"\xf0\x9f\x97", u"\uFFFD"},
        {"\xc0\x80", u"\uFFFD\uFFFD"},
        {"\x80\x80", u"\uFFFD\uFFFD"},
    };
    for (const auto& [text, units] : table) EXPECT_EQ(utf16FromWtf8(text), units) << testing::PrintToString(text);
}

TEST(LittleEndian, ReadsAndWritesEachWidthLowestByteFirst) {
    // Nine bytes let an eight-byte read start at offset 1 and end exactly on the last byte.
    const Bytes b{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    EXPECT_EQ(readLittleEndian(b, 0, 1), 0x11u);
    EXPECT_EQ(readLittleEndian(b, 1, 3), 0x443322u);
    EXPECT_EQ(le16(b, 0), 0x2211u);
    EXPECT_EQ(le32(b, 1), 0x55443322u);
    EXPECT_EQ(le64(b, 1), 0x9988776655443322u);
    // The top byte set: nothing sign-extends or drops it.
    const Bytes top{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(le16(top, 0), 0xFFFFu);
    EXPECT_EQ(le32(top, 0), 0xFFFFFFFFu);
    EXPECT_EQ(le64(top, 0), ~std::uint64_t{0});

    for (std::size_t width = 1; width <= 8; ++width) {
        SCOPED_TRACE(width);
        // Byte i of this value, counted from the lowest, is i + 1, so a misplaced byte shows up by
        // its value.
        const std::uint64_t v = 0x0807060504030201u;
        // The buffer starts with one byte, so appending must leave it in place and the field
        // begins at index 1.
        Bytes out{0xAA};
        appendLittleEndian(out, v, width);
        ASSERT_EQ(out.size(), width + 1);
        for (std::size_t i = 0; i < width; ++i) EXPECT_EQ(out[1 + i], i + 1);
        // Width 8 is taken apart because shifting a 64-bit value by 64 is undefined. Width 3 masks
        // with 0xFFFFFF and keeps 0x030201.
        const std::uint64_t kept = width == 8 ? v : v & ((std::uint64_t{1} << (8 * width)) - 1);
        EXPECT_EQ(readLittleEndian(out, 1, width), kept);
        std::vector<std::uint8_t> stored(width + 1, 0xEE);
        storeLittleEndian(std::span(stored).first(width), v);
        EXPECT_EQ(Bytes(stored.begin(), stored.end() - 1), Bytes(out.begin() + 1, out.end()));
        EXPECT_EQ(stored.back(), 0xEE) << "wrote past its span";
    }
}

TEST(Hex, DigitsLowercaseWithLeadingZerosKept) {
    // The calls add to one string, giving "ab", "0005", "0001f5fa" and "23" in turn.
    std::string s;
    appendHex(s, 0xAB, 2);
    appendHex(s, 0x5, 4);
    appendHex(s, 0x1F5FA, 8);
    appendHex(s, 0x123, 2);  // only the lowest digits
    EXPECT_EQ(s, "ab00050001f5fa23");
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xff};
    EXPECT_EQ(hexBytes(bytes), "000ff0ff");
    // Four bytes need exactly eight digits. Either letter case is accepted, while seven digits or
    // a 'g' in the last place is refused.
    std::uint8_t back[4]{};
    EXPECT_TRUE(parseHex("000FF0ff", back));
    EXPECT_EQ(hexBytes(back), "000ff0ff");
    EXPECT_FALSE(parseHex("000ff0f", back));
    EXPECT_FALSE(parseHex("000ff0fg", back));
}

}  // namespace
}  // namespace mappack
