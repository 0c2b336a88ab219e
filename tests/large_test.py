"""A file past 4 GiB and entries placed past 4 GiB: zip64 records that clients read."""
import os
import shutil
import struct
import subprocess
import sys
import time
import zipfile
import zlib

from mappack_support import TempDirTest, open_package_file

GiB = 1 << 30
MAX32 = 0xFFFFFFFF
BIG_SIZE = 4 * GiB + 4097
# Non-zero bytes in an otherwise sparse file, to catch data put in the wrong place.
MARKS = {
    0: b"\x01head",
    123456789: b"middle",
    MAX32 - 2: b"span4G",  # crosses the 32-bit boundary
    BIG_SIZE - 7: b"tail!!\x7f",  # the last bytes of the file
}
SMALL = {"small.txt": b"after the big one\n", "zdir/late.txt": b"later still\n"}
NAMES = ["./", "big.bin", "small.txt", "zdir/", "zdir/late.txt"]
PACK_TIMEOUT = 1500  # below ctest's limit, so cleanup still runs


def crc_of(path, chunk=1 << 20):
    crc = 0
    with open(path, "rb") as f:
        while block := f.read(chunk):
            crc = zlib.crc32(block, crc)
    return crc


def zip64_block(extra):
    """The zip64 extra field's values, or None."""
    at = 0
    while at + 4 <= len(extra):
        ident, size = struct.unpack_from("<HH", extra, at)
        if ident == 0x0001:
            return extra[at + 4:at + 4 + size]
        at += 4 + size
    return None


class Zip64LargeTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.timings = []

    def timed(self, label, fn):
        start = time.monotonic()
        result = fn()
        self.timings.append((label, time.monotonic() - start))
        return result

    def make_tree(self):
        self.tree = self.path("tree")
        os.mkdir(self.tree)
        big = os.path.join(self.tree, "big.bin")
        with open(big, "wb") as f:
            f.truncate(BIG_SIZE)
            for offset, data in MARKS.items():
                f.seek(offset)
                f.write(data)
        for rel, data in SMALL.items():
            self.write(os.path.join("tree", rel), data)
        return big

    def test_zip64_package(self):
        free = shutil.disk_usage(self.dir).free
        if free < 3 * BIG_SIZE:
            self.fail("needs %.1f GiB free under %s, has %.1f GiB" % (3 * BIG_SIZE / GiB, self.dir, free / GiB))
        big = self.make_tree()
        try:
            out = self.path("out")
            os.mkdir(out)
            status, _, err = self.timed("pack", lambda: self.run_packager(["-c", self.tree], out, timeout=PACK_TIMEOUT))
            self.assertEqual(status, 0, err.decode(errors="replace"))
            package = os.path.join(out, "tree.zip")
            self.archive = self.path("archive.zip")
            self.timed("open package", lambda: open_package_file(package, self.archive))
            os.remove(package)
            crc = self.timed("crc of source", lambda: crc_of(big))

            with self.subTest("python zipfile"):
                self.check_with_zipfile(crc)
            with self.subTest("unzip -t"):
                self.timed("unzip -t", self.check_with_unzip)
            with self.subTest("raw records"):
                self.check_raw_records(crc)
        finally:
            # The big files go as soon as possible, whatever happened.
            for p in (self.path("out", "tree.zip"), self.path("archive.zip")):
                if os.path.exists(p):
                    os.remove(p)
            sys.stderr.write("\ntimings: %s\n" % ", ".join("%s %.1f s" % t for t in self.timings))

    def check_with_zipfile(self, crc):
        with zipfile.ZipFile(self.archive) as z:
            self.assertEqual(z.namelist(), NAMES)
            bigi = z.getinfo("big.bin")
            self.assertEqual((bigi.file_size, bigi.compress_size), (BIG_SIZE, BIG_SIZE))
            self.assertEqual(bigi.CRC, crc)
            self.assertEqual(zip64_block(bigi.extra), struct.pack("<QQQ", BIG_SIZE, BIG_SIZE, bigi.header_offset))
            for name, data in SMALL.items():
                info = z.getinfo(name)
                self.assertGreater(info.header_offset, MAX32, name)
                self.assertEqual(z.read(name), data)
            late_dir = z.getinfo("zdir/")
            self.assertGreater(late_dir.header_offset, MAX32)
            self.assertEqual(late_dir.file_size, 0)

    def check_with_unzip(self):
        exe = shutil.which("unzip")
        if exe is None:
            self.fail("unzip not found: install the Debian package unzip")
        proc = subprocess.run([exe, "-t", self.archive], capture_output=True, timeout=PACK_TIMEOUT)
        out = proc.stdout.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode(errors="replace"))
        self.assertIn("No errors detected", out)

    def check_raw_records(self, crc):
        size = os.path.getsize(self.archive)
        with open(self.archive, "rb") as f:
            def at(offset, n):
                f.seek(offset)
                data = f.read(n)
                self.assertEqual(len(data), n, "short read at %d" % offset)
                return data

            # End record: every field that overflowed says "look in the zip64 record".
            sig, _, _, n16, total16, cd_size32, cd_off32, comment = struct.unpack("<IHHHHIIH", at(size - 22, 22))
            self.assertEqual((sig, n16, total16, cd_size32, cd_off32, comment),
                             (0x06054B50, 0xFFFF, 0xFFFF, MAX32, MAX32, 0))
            sig, disk, z64_off, disks = struct.unpack("<IIQI", at(size - 42, 20))
            self.assertEqual((sig, disk, disks), (0x07064B50, 0, 1))
            self.assertEqual(z64_off, size - 42 - 56)
            (sig, rec_size, made, needed, disk, cd_disk, n_disk, n, cd_size,
             cd_off) = struct.unpack("<IQHHIIQQQQ", at(z64_off, 56))
            self.assertEqual((sig, rec_size, made, needed, disk, cd_disk), (0x06064B50, 44, 45, 45, 0, 0))
            self.assertEqual((n_disk, n), (len(NAMES), len(NAMES)))
            self.assertGreater(cd_off, MAX32)
            self.assertEqual(cd_off + cd_size, z64_off)

            central = {}
            pos = cd_off
            for _ in NAMES:
                fields = struct.unpack("<IHHHHHHIIIHHHHHII", at(pos, 46))
                self.assertEqual(fields[0], 0x02014B50)
                name_len, extra_len = fields[10], fields[11]
                name = at(pos + 46, name_len).decode()
                central[name] = (fields, zip64_block(at(pos + 46 + name_len, extra_len)))
                pos += 46 + name_len + extra_len + fields[12]
            self.assertEqual(pos, z64_off)
            self.assertEqual(list(central), NAMES)

            fields, z64 = central["big.bin"]
            self.assertEqual(fields[2], 45, "version needed of big.bin")
            self.assertEqual((fields[7], fields[8], fields[9]), (crc, MAX32, MAX32))
            big_off = struct.unpack("<QQQ", z64)[2]
            # Zip64 only for the offset: sizes still in the block, version stays 20.
            for name in NAMES[2:]:
                fields, z64 = central[name]
                self.assertEqual(fields[2], 20, name)
                self.assertEqual((fields[8], fields[9], fields[16]), (MAX32, MAX32, MAX32), name)
                usize, csize, offset = struct.unpack("<QQQ", z64)
                self.assertEqual((usize, csize), (len(SMALL.get(name, b"")),) * 2, name)
                self.assertGreater(offset, MAX32, name)

            # The big entry's local header has no zip64 block; its bytes follow it.
            sig, needed, flags, _, _, _, l_crc, l_csize, l_size, l_name, l_extra = struct.unpack(
                "<IHHHHHIIIHH", at(big_off, 30))
            self.assertEqual((sig, needed, flags, l_crc, l_csize, l_size), (0x04034B50, 20, 0x0008, 0, 0, 0))
            self.assertEqual(at(big_off + 30, l_name), b"big.bin")
            self.assertEqual(l_extra, 9)
            data_off = big_off + 30 + l_name + l_extra
            for offset, mark in MARKS.items():
                self.assertEqual(at(data_off + offset, len(mark)), mark, "mark at %d" % offset)

            # A 24-byte descriptor with 8-byte sizes, then the next entry's local header.
            desc = struct.unpack("<IIQQ", at(data_off + BIG_SIZE, 24))
            self.assertEqual(desc, (0x08074B50, crc, BIG_SIZE, BIG_SIZE))
            small_off = struct.unpack("<QQQ", central["small.txt"][1])[2]
            self.assertEqual(small_off, data_off + BIG_SIZE + 24)
            self.assertEqual(at(small_off, 4), b"PK\x03\x04")


# A file's size in 32 bits: 0xFFFFFFFF itself already says "see the zip64 block".
BOUNDARY_SIZES = (4 * GiB - 1, 4 * GiB, 4 * GiB + 1)
TAIL = b"last7b\x7f"


class FileSizeBoundaryTest(TempDirTest):
    """Files one byte either side of 4 GiB: each takes the zip64 sizes."""

    def test_sizes_around_4_gib(self):
        free = shutil.disk_usage(self.dir).free
        if free < 2 * BOUNDARY_SIZES[-1] + GiB:
            self.fail("needs %.1f GiB free under %s, has %.1f GiB" % (2 * BOUNDARY_SIZES[-1] / GiB + 1, self.dir,
                                                                     free / GiB))
        tree = self.path("tree")
        os.mkdir(tree)
        big = os.path.join(tree, "big.bin")
        self.write("tree/next.txt", b"after the big one\n")
        out = self.path("out")
        os.mkdir(out)
        package = os.path.join(out, "tree.zip")
        archive = self.path("archive.zip")
        try:
            for size in BOUNDARY_SIZES:
                with self.subTest(size=size):
                    # Sparse: only the marks take disk.
                    with open(big, "wb") as f:
                        f.truncate(size)
                        f.write(b"\x01head")
                        f.seek(size - len(TAIL))
                        f.write(TAIL)
                    status, _, err = self.run_packager(["-c", tree], out, timeout=PACK_TIMEOUT)
                    self.assertEqual(status, 0, err.decode(errors="replace"))
                    open_package_file(package, archive)
                    os.remove(package)
                    self.check_archive(archive, size, crc_of(big))
                    os.remove(archive)
        finally:
            for p in (package, archive):
                if os.path.exists(p):
                    os.remove(p)

    def check_archive(self, archive, size, crc):
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.namelist(), ["./", "big.bin", "next.txt"])
            info = z.getinfo("big.bin")
            self.assertEqual((info.file_size, info.compress_size, info.CRC), (size, size, crc))
            self.assertEqual(info.extract_version, 45)
            self.assertEqual(zip64_block(info.extra), struct.pack("<QQQ", size, size, info.header_offset))
            # Reading to the end makes zipfile check the CRC; the tail shows the length.
            with z.open(info) as f:
                left, last = size, b""
                while left:
                    block = f.read(min(1 << 24, left))
                    self.assertTrue(block, "short entry")
                    left -= len(block)
                    last = (last + block)[-len(TAIL):]
                self.assertEqual(f.read(1), b"")
            self.assertEqual(last, TAIL)
            self.assertEqual(z.read("next.txt"), b"after the big one\n")
            next_offset = z.getinfo("next.txt").header_offset
        with open(archive, "rb") as f:
            f.seek(info.header_offset)
            sig, needed, flags, _, _, _, l_crc, l_csize, l_size, l_name, l_extra = struct.unpack(
                "<IHHHHHIIIHH", f.read(30))
            self.assertEqual((sig, needed, flags, l_crc, l_csize, l_size), (0x04034B50, 20, 0x0008, 0, 0, 0))
            # A 24-byte descriptor with 8-byte sizes, then the next local header.
            f.seek(info.header_offset + 30 + l_name + l_extra + size)
            self.assertEqual(struct.unpack("<IIQQ", f.read(24)), (0x08074B50, crc, size, size))
            self.assertEqual(f.tell(), next_offset)
            self.assertEqual(f.read(4), b"PK\x03\x04")
        exe = shutil.which("unzip")
        self.assertIsNotNone(exe, "unzip not found: install the Debian package unzip")
        proc = subprocess.run([exe, "-t", archive], capture_output=True, timeout=PACK_TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))
        self.assertIn(b"No errors detected", proc.stdout)
