// Every record field at its offset, including the zip64 forms, which are
// reached here through large sizes and offsets rather than large files.
#include <gtest/gtest.h>

#include "zip/attributes.h"
#include "zip/writer.h"
#include "support/record_fields.h"
#include "support/temp_tree.h"
#include "support/zip_records.h"

namespace mappack::zip {
namespace {

using test::expectFields;

// The size and offset vary because they decide whether records widen; everything else is fixed so
// tests can compare exact bytes. The two DOS fields and mtime are set separately, and neither is
// computed from the other here. The high half of externalAttrs, 0x81A4, is the Unix mode of a
// regular file with permissions 0644.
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

// The extended timestamp block, 9 bytes.
void expectTimestampBlock(const Bytes& b, std::size_t at, std::uint32_t mtime) {
    // Offsets in the list are relative to at. The size field holds 5 because it counts only the
    // flags byte and the four time bytes, not the four bytes of tag and size before them.
    expectFields(b, at, {
        {"timestamp tag", 0, 2, 0x5455},
        {"timestamp size", 2, 2, 5},
        {"timestamp flags", 4, 1, 0x01},
        {"modification time", 5, 4, mtime},
    });
}

TEST(ZipRecords, LocalHeaderLeavesCrcAndSizesToTheDescriptor) {
    // The header passed in has a nonzero CRC and a size of 3, so the zeros expected below show
    // that localHeader ignores both. Flag 0x0008 tells a reader to look for them after the data.
    Bytes b = localHeader(fileHeader("a.txt", 3, 41));
    // 30 fixed bytes, 5 of name and 9 of timestamp. ASSERT ends the test on a wrong length, so the
    // field checks never run against a record of another shape.
    ASSERT_EQ(b.size(), 30u + 5 + 9);
    expectFields(b, 0, {
        {"signature", 0, 4, 0x04034B50},
        {"version needed", 4, 2, 20},
        {"flags", 6, 2, 0x0008},
        {"method", 8, 2, 0},
        {"time", 10, 2, 0x28C4},
        {"date", 12, 2, 0x5264},
        {"CRC-32", 14, 4, 0},
        {"compressed size", 18, 4, 0},
        {"size", 22, 4, 0},
        {"name length", 26, 2, 5},
        {"extra length", 28, 2, 9},
    });
    EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 35), "a.txt");
    expectTimestampBlock(b, 35, 0x603FE8C0);
}

// 0xFFFFFFFF would still fit in 32 bits, but zip reserves it as the zip64 marker, so widening has
// to start at that value and not one above it. Both size fields grow from 4 to 8 bytes, taking the
// record from 16 to 24.
TEST(ZipRecords, DataDescriptorWidensAtTheZip64Threshold) {
    Bytes small = dataDescriptor(0x11223344, 0xFFFFFFFE);
    ASSERT_EQ(small.size(), 16u);
    expectFields(small, 0, {
        {"signature", 0, 4, 0x08074B50},
        {"CRC-32", 4, 4, 0x11223344},
        {"compressed size", 8, 4, 0xFFFFFFFE},
        {"size", 12, 4, 0xFFFFFFFE},
    });

    Bytes big = dataDescriptor(0x11223344, 0xFFFFFFFF);
    ASSERT_EQ(big.size(), 24u);
    expectFields(big, 0, {
        {"signature", 0, 4, 0x08074B50},
        {"CRC-32", 4, 4, 0x11223344},
        {"compressed size", 8, 8, 0xFFFFFFFF},
        {"size", 16, 8, 0xFFFFFFFF},
    });

    // An empty entry still gets a full descriptor in the narrow form.
    EXPECT_EQ(dataDescriptor(0, 0).size(), 16u);
}

TEST(ZipRecords, CentralHeaderWithoutZip64) {
    // Unlike the local header, this record carries the real CRC, sizes and offset. In the version
    // made by, 0x0314, the high byte 3 names a Unix host and the low byte is 20, the same number
    // as the version needed.
    Bytes b = centralHeader(fileHeader("a.txt", 3, 41));
    ASSERT_EQ(b.size(), 46u + 5 + 9);
    expectFields(b, 0, {
        {"signature", 0, 4, 0x02014B50},
        {"version made by", 4, 2, 0x0314},
        {"version needed", 6, 2, 20},
        {"flags", 8, 2, 0x0008},
        {"method", 10, 2, 0},
        {"time", 12, 2, 0x28C4},
        {"date", 14, 2, 0x5264},
        {"CRC-32", 16, 4, 0xCAFEBABE},
        {"compressed size", 20, 4, 3},
        {"size", 24, 4, 3},
        {"name length", 28, 2, 5},
        {"extra length", 30, 2, 9},
        {"comment length", 32, 2, 0},
        {"disk number", 34, 2, 0},
        {"internal attributes", 36, 2, 0},
        {"external attributes", 38, 4, 0x81A40000},
        {"local header offset", 42, 4, 41},
    });
    EXPECT_EQ(std::string(b.begin() + 46, b.begin() + 51), "a.txt");
    expectTimestampBlock(b, 51, 0x603FE8C0);
}

TEST(ZipRecords, CentralHeaderZip64Cases) {
    // The last two members are expected results. They are listed per row because version needed
    // follows the size alone, while the 32-bit offset field follows the offset alone.
    struct Row {
        std::uint64_t size, offset;
        bool isDir;
        std::uint16_t versionNeeded;
        std::uint32_t offsetField;
    };
    // In the last row the low 32 bits of the offset are zero, so a plain truncation would give 0
    // and fail against the expected marker.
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
        // The zip64 block takes 28 bytes: 4 of tag and size, then three 8-byte values. With the
        // 9-byte timestamp that makes the extra length of 37 checked below.
        ASSERT_EQ(b.size(), 46u + 3 + 9 + 28);
        // Once either value needs zip64, both 32-bit size fields hold the marker, even for a size
        // of 3 or 0. The offset field is marked only when the offset itself is too large, so the
        // first row keeps 100 there although the block repeats it.
        expectFields(b, 0, {
            {"version needed", 6, 2, row.versionNeeded},
            {"compressed size", 20, 4, 0xFFFFFFFF},
            {"size", 24, 4, 0xFFFFFFFF},
            {"extra length", 30, 2, 37},
            {"local header offset", 42, 4, row.offsetField},
        });
        expectTimestampBlock(b, 49, 0x603FE8C0);
        // The block starts at 58, after 46 fixed bytes, 3 of name and 9 of timestamp. Its order is
        // size, compressed size, offset; the sizes are equal because the entries are stored
        // uncompressed.
        expectFields(b, 58, {
            {"zip64 tag", 0, 2, 0x0001},
            {"zip64 data size", 2, 2, 24},
            {"zip64 size", 4, 8, row.size},
            {"zip64 compressed size", 12, 8, row.size},
            {"zip64 local header offset", 20, 8, row.offset},
        });
    }
    // Just below every threshold nothing widens.
    Bytes b = centralHeader(fileHeader("x", 0xFFFFFFFE, 0xFFFFFFFE));
    EXPECT_EQ(b.size(), 46u + 1 + 9);
    expectFields(b, 0, {
        {"compressed size", 20, 4, 0xFFFFFFFE},
        {"local header offset", 42, 4, 0xFFFFFFFE},
    });
}

TEST(ZipRecords, EndRecordAlone) {
    Bytes b = endRecords(2, 117, 104);
    ASSERT_EQ(b.size(), 22u);
    expectFields(b, 0, {
        {"signature", 0, 4, 0x06054B50},
        {"disk number", 4, 2, 0},
        {"disk of the central directory", 6, 2, 0},
        {"entries on this disk", 8, 2, 2},
        {"entries", 10, 2, 2},
        {"central directory size", 12, 4, 117},
        {"central directory offset", 16, 4, 104},
        {"comment length", 20, 2, 0},
    });
    // Each argument is the largest that stays narrow. The values are judged one by one: size plus
    // offset passes 32 bits here, yet no zip64 record appears.
    EXPECT_EQ(endRecords(65534, 0xFFFFFFFE, 0xFFFFFFFE).size(), 22u);
}

TEST(ZipRecords, Zip64EndRecordAndLocator) {
    struct Row {
        std::uint64_t entries, cdSize, cdOffset;
    };
    // The first three rows push one value each to its limit, showing that any one is enough; the
    // last exceeds all three. The entry count has a 16-bit field, so its limit is 65535.
    const Row table[] = {{65535, 100, 200}, {3, 0xFFFFFFFF, 200}, {3, 100, 0xFFFFFFFF}, {70000, 5'000'000'000, 6'000'000'000}};
    for (const Row& row : table) {
        SCOPED_TRACE(row.entries);
        Bytes b = endRecords(row.entries, row.cdSize, row.cdOffset);
        ASSERT_EQ(b.size(), 56u + 20 + 22);
        // The record size is 44 because it leaves out the 12 bytes of signature and size field
        // from the 56 in total.
        expectFields(b, 0, {
            {"zip64 end signature", 0, 4, 0x06064B50},
            {"zip64 end record size", 4, 8, 44},
            {"version made by", 12, 2, 45},
            {"version needed", 14, 2, 45},
            {"disk number", 16, 4, 0},
            {"disk of the central directory", 20, 4, 0},
            {"entries on this disk", 24, 8, row.entries},
            {"entries", 32, 8, row.entries},
            {"central directory size", 40, 8, row.cdSize},
            {"central directory offset", 48, 8, row.cdOffset},
        });
        // The zip64 end record directly follows the central directory, so its offset is the
        // directory's offset plus its size: 200 + 100 = 300 in the first row.
        expectFields(b, 56, {
            {"locator signature", 0, 4, 0x07064B50},
            {"disk of the zip64 end record", 4, 4, 0},
            {"zip64 end record offset", 8, 8, row.cdOffset + row.cdSize},
            {"disks", 16, 4, 1},
        });
        // All four count, size and offset fields become markers together, even those whose value
        // would fit, such as the 100 and 200 of the first row.
        expectFields(b, 76, {
            {"end signature", 0, 4, 0x06054B50},
            {"entries on this disk", 8, 2, 0xFFFF},
            {"entries", 10, 2, 0xFFFF},
            {"central directory size", 12, 4, 0xFFFFFFFF},
            {"central directory offset", 16, 4, 0xFFFFFFFF},
            {"comment length", 20, 2, 0},
        });
    }
}

TEST(ZipWriter, StartingPastFourGiBPutsZip64InTheCentralDirectoryOnly) {
    VectorSink sink;
    const std::uint64_t start = 0x1'0000'0010;
    // The second argument is added to every recorded offset, but the sink receives only what this
    // writer produces. Positions in the buffer therefore count from 0, while offsets stored in
    // records count from start.
    Writer w(sink, start);
    // The CRC, size and offset in this header are placeholders. The records checked below hold the
    // CRC of the data, the size 3 and the offset start instead, so the writer works them out
    // itself.
    ASSERT_TRUE(w.createEntry(fileHeader("f", 0, 0)));
    ASSERT_TRUE(w.write(ByteView(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
    // No call closes the entry explicitly; by the time finish returns, its descriptor has been
    // written ahead of the central directory.
    ASSERT_TRUE(w.finish());
    const Bytes& b = sink.bytes;
    // local header (31 + 9), 3 bytes, 16-byte descriptor, central header with zip64, then
    // the zip64 end record, locator and end record because the directory starts past 4 GiB.
    ASSERT_EQ(b.size(), 40u + 3 + 16 + (46 + 1 + 9 + 28) + 56 + 20 + 22);
    // The local header keeps zeros and no zip64 block.
    expectFields(b, 0, {
        {"local CRC-32", 14, 4, 0},
        {"local extra length", 28, 2, 9},
    });
    expectFields(b, 43, {
        {"descriptor signature", 0, 4, 0x08074B50},
        {"descriptor CRC-32", 4, 4, 0x352441C2},  // of "abc"
    });
    // The directory begins after 40 bytes of local header, 3 of data and 16 of descriptor.
    const std::size_t cd = 59;
    // The zip64 block starts at 56 in this header, so its size is at 60 and its offset at 76.
    // Version needed stays 20 because only the offset is large.
    expectFields(b, cd, {
        {"central signature", 0, 4, 0x02014B50},
        {"version needed", 6, 2, 20},
        {"local header offset", 42, 4, 0xFFFFFFFF},
        {"zip64 size", 60, 8, 3},
        {"zip64 local header offset", 76, 8, start},
    });
    // The central directory is one header of 84 bytes. The last field in the list, at 64, lies 8
    // bytes into the locator that follows the 56-byte record.
    const std::size_t z64 = cd + 84;
    expectFields(b, z64, {
        {"zip64 end signature", 0, 4, 0x06064B50},
        {"entries on this disk", 24, 8, 1},
        {"central directory size", 40, 8, 84},
        {"central directory offset", 48, 8, start + cd},
        {"zip64 end record offset", 64, 8, start + cd + 84},
    });
}

TEST(ZipWriter, RefusesOverlongNamesAndWritesNothingOfThem) {
    VectorSink sink;
    Writer w(sink);
    // The name length field has 16 bits, so 65535 is the longest name it can hold and 65536 is the
    // first to be refused.
    auto r = w.createEntry(fileHeader(std::string(65536, 'n'), 0, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "zip: FileHeader.Name too long");
    EXPECT_TRUE(sink.bytes.empty());
    ASSERT_TRUE(w.createEntry(fileHeader(std::string(65535, 'n'), 0, 0)));
    // The sink holds exactly one header, so createEntry writes it at once, and the earlier refusal
    // left the writer usable.
    EXPECT_EQ(sink.bytes.size(), 30u + 65535 + 9);
}

TEST(ZipNames, Utf8FlagRule) {
    // Printable ASCII needs no flag, except for the backslash and tilde, which do, as do control
    // bytes and valid multi-byte text. Names that are not valid UTF-8 get false, since the flag
    // would be untrue: a stray byte, a cut sequence, an overlong form, a surrogate and a code
    // point above U+10FFFF.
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
    // Time packs hour, minute and half-seconds: 05:06:08 is 5 * 2048 + 6 * 32 + 4 = 0x28C4. The
    // date keeps years since 1980 in its top 7 bits, so 2107 is the last that fits. 1970 gives 33
    // - 5120 = -5087, which wraps to 0xEC21 in 16 bits.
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

namespace mappack::zip {
namespace {

// What the writer stores for a host object, and what a reader gives back.
TEST(Attributes, StoredBothWays) {
    struct Case {
        fs::Kind kind;
        std::uint32_t perm;
        std::uint32_t attrs;     // external attributes written
        std::uint32_t restored;  // permissions a reader gives the entry
    };
    // The high half of the attributes is the Unix type and mode, the low byte the MS-DOS bits:
    // 0x10 for a directory and 0x01 for read-only. Mode 0555 on a directory gives 0x416D above and
    // 0x11 below.
    const Case cases[] = {
        {fs::Kind::Regular, 0644, 0x81A40000, 0644},
        {fs::Kind::Regular, 0444, 0x81240001, 0444},                // read-only: the MS-DOS bit too
        {fs::Kind::Regular, 04755 | 02000 | 01000, 0x8FED0000, 0755},  // special bits stored, never restored
        {fs::Kind::Directory, 0755, 0x41ED0010, 0755},
        {fs::Kind::Directory, 0555, 0x416D0011, 0555},
        {fs::Kind::Symlink, 0777, 0xA1FF0000, 0777},
        {fs::Kind::NamedPipe, 0600, 0x11800000, 0600},
    };
    for (const Case& c : cases) {
        fs::FileInfo info;
        info.kind = c.kind;
        info.perm = c.perm;
        EXPECT_EQ(externalAttributesOf(info), c.attrs) << std::oct << c.perm;
        // The entry is built only from what an archive stores, without the host kind; a directory
        // shows itself by the trailing slash in its name.
        Entry e;
        e.name = c.kind == fs::Kind::Directory ? "d/" : "f";
        e.versionMadeBy = 0x0314;
        e.externalAttrs = c.attrs;
        EXPECT_EQ(entryPermissions(e), c.restored) << std::oct << c.perm;
    }
}

// Entries made elsewhere carry MS-DOS bits only, or a Unix host with no mode.
TEST(Attributes, AForeignEntryGetsPermissionsFromItsReadOnlyBit) {
    struct Case {
        const char* name;
        std::uint16_t madeBy;
        std::uint32_t attrs;
        std::uint32_t perm;
    };
    // A stored mode counts only when the host byte is 3 and the high half is not zero. Otherwise
    // files get 0666 and directories 0777, and the read-only bit removes the write bits, leaving
    // 0444 or 0555.
    const Case cases[] = {
        {"f", 0x0014, 0x00, 0666}, {"f", 0x0014, 0x01, 0444}, {"d/", 0x0014, 0x10, 0777},
        {"d/", 0x0014, 0x11, 0555}, {"f", 0x0314, 0x01, 0444},  // Unix host, no mode stored
        {"f", 0x0B14, 0x81A40000, 0666},                         // another host's high half is not a mode
    };
    for (const Case& c : cases) {
        Entry e;
        e.name = c.name;
        e.versionMadeBy = c.madeBy;
        e.externalAttrs = c.attrs;
        EXPECT_EQ(entryPermissions(e), c.perm) << c.name << " " << std::hex << c.madeBy << " " << c.attrs;
    }
}

}  // namespace
}  // namespace mappack::zip
