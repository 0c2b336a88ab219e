// Every record field at its offset, including the zip64 forms, which are
// reached here through large sizes and offsets rather than large files.
#include <gtest/gtest.h>

#include "pack/zip_writer.h"
#include "support/temp_tree.h"
#include "support/zip_records.h"

namespace mappack::zip {
namespace {

using test::le16;
using test::le32;
using test::le64;

EntryHeader fileHeader(std::string name, std::uint64_t size, std::uint64_t offset) {
    EntryHeader h;
    h.name = std::move(name);
    h.flags = FlagDataDescriptor;
    h.dosTime = 0x28C4;
    h.dosDate = 0x5264;
    h.mtime = 0x603FE8C0;
    h.externalAttrs = 0x81A40000;
    h.crc = 0xCAFEBABE;
    h.size = size;
    h.offset = offset;
    return h;
}

void expectTimestampBlock(const Bytes& b, std::size_t at, std::uint32_t mtime) {
    EXPECT_EQ(le16(b, at), 0x5455);
    EXPECT_EQ(le16(b, at + 2), 5);
    EXPECT_EQ(b.at(at + 4), 0x01);
    EXPECT_EQ(le32(b, at + 5), mtime);
}

TEST(ZipRecords, LocalHeaderLeavesCrcAndSizesToTheDescriptor) {
    Bytes b = localHeader(fileHeader("a.txt", 3, 41));
    ASSERT_EQ(b.size(), 30u + 5 + 9);
    EXPECT_EQ(le32(b, 0), 0x04034B50u);
    EXPECT_EQ(le16(b, 4), 20);
    EXPECT_EQ(le16(b, 6), 0x0008);
    EXPECT_EQ(le16(b, 8), 0);
    EXPECT_EQ(le16(b, 10), 0x28C4);
    EXPECT_EQ(le16(b, 12), 0x5264);
    EXPECT_EQ(le32(b, 14), 0u);
    EXPECT_EQ(le32(b, 18), 0u);
    EXPECT_EQ(le32(b, 22), 0u);
    EXPECT_EQ(le16(b, 26), 5);
    EXPECT_EQ(le16(b, 28), 9);
    EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 35), "a.txt");
    expectTimestampBlock(b, 35, 0x603FE8C0);
}

TEST(ZipRecords, DataDescriptorWidensAtTheZip64Threshold) {
    Bytes small = dataDescriptor(0x11223344, 0xFFFFFFFE);
    ASSERT_EQ(small.size(), 16u);
    EXPECT_EQ(le32(small, 0), 0x08074B50u);
    EXPECT_EQ(le32(small, 4), 0x11223344u);
    EXPECT_EQ(le32(small, 8), 0xFFFFFFFEu);
    EXPECT_EQ(le32(small, 12), 0xFFFFFFFEu);

    Bytes big = dataDescriptor(0x11223344, 0xFFFFFFFF);
    ASSERT_EQ(big.size(), 24u);
    EXPECT_EQ(le64(big, 8), 0xFFFFFFFFull);
    EXPECT_EQ(le64(big, 16), 0xFFFFFFFFull);

    EXPECT_EQ(dataDescriptor(0, 0).size(), 16u);
}

TEST(ZipRecords, CentralHeaderWithoutZip64) {
    Bytes b = centralHeader(fileHeader("a.txt", 3, 41));
    ASSERT_EQ(b.size(), 46u + 5 + 9);
    EXPECT_EQ(le32(b, 0), 0x02014B50u);
    EXPECT_EQ(le16(b, 4), 0x0314);
    EXPECT_EQ(le16(b, 6), 20);
    EXPECT_EQ(le16(b, 8), 0x0008);
    EXPECT_EQ(le16(b, 10), 0);
    EXPECT_EQ(le16(b, 12), 0x28C4);
    EXPECT_EQ(le16(b, 14), 0x5264);
    EXPECT_EQ(le32(b, 16), 0xCAFEBABEu);
    EXPECT_EQ(le32(b, 20), 3u);
    EXPECT_EQ(le32(b, 24), 3u);
    EXPECT_EQ(le16(b, 28), 5);
    EXPECT_EQ(le16(b, 30), 9);
    EXPECT_EQ(le16(b, 32), 0);
    EXPECT_EQ(le16(b, 34), 0);
    EXPECT_EQ(le16(b, 36), 0);
    EXPECT_EQ(le32(b, 38), 0x81A40000u);
    EXPECT_EQ(le32(b, 42), 41u);
    expectTimestampBlock(b, 51, 0x603FE8C0);
}

TEST(ZipRecords, CentralHeaderZip64Cases) {
    struct Row {
        std::uint64_t size, offset;
        bool isDir;
        std::uint16_t versionNeeded;
        std::uint32_t offsetField;
    };
    const Row table[] = {
        {0xFFFFFFFF, 100, false, 45, 100},                 // size alone
        {5'000'000'000, 0xFFFFFFFF, false, 45, 0xFFFFFFFF},  // both
        {3, 0xFFFFFFFF, false, 20, 0xFFFFFFFF},              // offset alone keeps version 20
        {0, 0x1'0000'0000, true, 20, 0xFFFFFFFF},            // a directory far in
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.size);
        EntryHeader h = fileHeader("big", row.size, row.offset);
        h.isDir = row.isDir;
        Bytes b = centralHeader(h);
        ASSERT_EQ(b.size(), 46u + 3 + 9 + 28);
        EXPECT_EQ(le16(b, 6), row.versionNeeded);
        EXPECT_EQ(le32(b, 20), 0xFFFFFFFFu);
        EXPECT_EQ(le32(b, 24), 0xFFFFFFFFu);
        EXPECT_EQ(le16(b, 30), 37);
        EXPECT_EQ(le32(b, 42), row.offsetField);
        expectTimestampBlock(b, 49, 0x603FE8C0);
        EXPECT_EQ(le16(b, 58), 0x0001);
        EXPECT_EQ(le16(b, 60), 24);
        EXPECT_EQ(le64(b, 62), row.size);
        EXPECT_EQ(le64(b, 70), row.size);
        EXPECT_EQ(le64(b, 78), row.offset);
    }
    // Just below every threshold nothing widens.
    Bytes b = centralHeader(fileHeader("x", 0xFFFFFFFE, 0xFFFFFFFE));
    EXPECT_EQ(b.size(), 46u + 1 + 9);
    EXPECT_EQ(le32(b, 20), 0xFFFFFFFEu);
    EXPECT_EQ(le32(b, 42), 0xFFFFFFFEu);
}

TEST(ZipRecords, EndRecordAlone) {
    Bytes b = endRecords(2, 117, 104);
    ASSERT_EQ(b.size(), 22u);
    EXPECT_EQ(le32(b, 0), 0x06054B50u);
    EXPECT_EQ(le16(b, 4), 0);
    EXPECT_EQ(le16(b, 6), 0);
    EXPECT_EQ(le16(b, 8), 2);
    EXPECT_EQ(le16(b, 10), 2);
    EXPECT_EQ(le32(b, 12), 117u);
    EXPECT_EQ(le32(b, 16), 104u);
    EXPECT_EQ(le16(b, 20), 0);
    EXPECT_EQ(endRecords(65534, 0xFFFFFFFE, 0xFFFFFFFE).size(), 22u);
}

TEST(ZipRecords, Zip64EndRecordAndLocator) {
    struct Row {
        std::uint64_t entries, cdSize, cdOffset;
    };
    const Row table[] = {{65535, 100, 200}, {3, 0xFFFFFFFF, 200}, {3, 100, 0xFFFFFFFF}, {70000, 5'000'000'000, 6'000'000'000}};
    for (const Row& row : table) {
        SCOPED_TRACE(row.entries);
        Bytes b = endRecords(row.entries, row.cdSize, row.cdOffset);
        ASSERT_EQ(b.size(), 56u + 20 + 22);
        EXPECT_EQ(le32(b, 0), 0x06064B50u);
        EXPECT_EQ(le64(b, 4), 44u);
        EXPECT_EQ(le16(b, 12), 45);
        EXPECT_EQ(le16(b, 14), 45);
        EXPECT_EQ(le32(b, 16), 0u);
        EXPECT_EQ(le32(b, 20), 0u);
        EXPECT_EQ(le64(b, 24), row.entries);
        EXPECT_EQ(le64(b, 32), row.entries);
        EXPECT_EQ(le64(b, 40), row.cdSize);
        EXPECT_EQ(le64(b, 48), row.cdOffset);
        EXPECT_EQ(le32(b, 56), 0x07064B50u);
        EXPECT_EQ(le32(b, 60), 0u);
        EXPECT_EQ(le64(b, 64), row.cdOffset + row.cdSize);
        EXPECT_EQ(le32(b, 72), 1u);
        EXPECT_EQ(le32(b, 76), 0x06054B50u);
        EXPECT_EQ(le16(b, 84), 0xFFFF);
        EXPECT_EQ(le16(b, 86), 0xFFFF);
        EXPECT_EQ(le32(b, 88), 0xFFFFFFFFu);
        EXPECT_EQ(le32(b, 92), 0xFFFFFFFFu);
        EXPECT_EQ(le16(b, 96), 0);
    }
}

TEST(ZipWriter, StartingPastFourGiBPutsZip64InTheCentralDirectoryOnly) {
    VectorSink sink;
    const std::uint64_t start = 0x1'0000'0010;
    Writer w(sink, start);
    ASSERT_TRUE(w.createEntry(fileHeader("f", 0, 0)));
    ASSERT_TRUE(w.write(ByteView(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
    ASSERT_TRUE(w.finish());
    const Bytes& b = sink.bytes;
    // local header (31 + 9), 3 bytes, 16-byte descriptor, central header with zip64, then
    // the zip64 end record, locator and end record because the directory starts past 4 GiB.
    ASSERT_EQ(b.size(), 40u + 3 + 16 + (46 + 1 + 9 + 28) + 56 + 20 + 22);
    EXPECT_EQ(le32(b, 14), 0u);  // local header keeps zeros and no zip64 block
    EXPECT_EQ(le16(b, 28), 9);
    EXPECT_EQ(le32(b, 43), 0x08074B50u);
    EXPECT_EQ(le32(b, 47), 0x352441C2u);  // CRC-32 of "abc"
    const std::size_t cd = 59;
    EXPECT_EQ(le32(b, cd), 0x02014B50u);
    EXPECT_EQ(le16(b, cd + 6), 20);
    EXPECT_EQ(le32(b, cd + 42), 0xFFFFFFFFu);
    EXPECT_EQ(le64(b, cd + 60), 3u);
    EXPECT_EQ(le64(b, cd + 76), start);
    const std::size_t z64 = cd + 84;
    EXPECT_EQ(le32(b, z64), 0x06064B50u);
    EXPECT_EQ(le64(b, z64 + 24), 1u);
    EXPECT_EQ(le64(b, z64 + 40), 84u);
    EXPECT_EQ(le64(b, z64 + 48), start + cd);
    EXPECT_EQ(le64(b, z64 + 64), start + cd + 84);
}

TEST(ZipWriter, RefusesOverlongNamesAndWritesNothingOfThem) {
    VectorSink sink;
    Writer w(sink);
    auto r = w.createEntry(fileHeader(std::string(65536, 'n'), 0, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "zip: FileHeader.Name too long");
    EXPECT_TRUE(sink.bytes.empty());
    ASSERT_TRUE(w.createEntry(fileHeader(std::string(65535, 'n'), 0, 0)));
    EXPECT_EQ(sink.bytes.size(), 30u + 65535 + 9);
}

TEST(ZipNames, Utf8FlagRule) {
    const std::pair<std::string, bool> table[] = {
        {"./", false},          {"sub/", false},        {"a.txt", false},      {"A-Z_0 9{|}", false},
        {"sub\\a.txt", true},   {"a~b", true},          {"地图", true},        {"caf\xC3\xA9", true},
        {"tab\there", true},    {"del\x7F", true},      {"bad\xFF", false},    {"\xC3", false},
        {"\xC0\xAF", false},    {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
    };
    for (const auto& [name, want] : table) EXPECT_EQ(nameNeedsUtf8Flag(name), want) << name;
}

TEST(ZipTimes, DosTimeFromUtcWithoutClamping) {
    struct Row {
        std::int64_t unix;
        std::uint16_t time, date;
    };
    const Row table[] = {
        {1614834368, 0x28C4, 0x5264},           // 2021-03-04 05:06:08
        {1614834369, 0x28C4, 0x5264},           // odd second rounds down
        {315532800, 0x0000, 0x0021},            // 1980-01-01 00:00:00
        {0, 0x0000, static_cast<std::uint16_t>(1 + (1 << 5) - 10 * 512)},  // 1970 wraps below 1980
        {4354819199, 0xBF7D, 0xFF9F},           // 2107-12-31 23:59:59
        {4354819200, 0x0000, 0x0021},           // 2108 wraps to the 1980 pattern
    };
    for (const Row& row : table) {
        auto d = dosTimeOf(row.unix);
        EXPECT_EQ(d.time, row.time) << row.unix;
        EXPECT_EQ(d.date, row.date) << row.unix;
    }
}

}  // namespace
}  // namespace mappack::zip
