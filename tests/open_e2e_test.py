"""mappack-open end to end: packages made by mappack, checked, listed, written out and extracted.

Run against the Linux build and, under Wine (MAPPACK_RUNNER), against the
Windows build, as e2e_test.py is; on_host holds what differs.
"""
import calendar
import hashlib
import io
import json
import os
import re
import stat
import struct
import shutil
import signal
import subprocess
import threading
import time
import unicodedata
import unittest
import warnings
import zipfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import mappack_support as support
from mappack_support import KEY, MAGIC, OPEN_EXE, SEP, TempDirTest, on_host, open_package, start

FIXED_TIME = 1614834368  # 2021-03-04 05:06:08 UTC, an even second
LIST_LINE = re.compile(r"^([df]) ( *\d+) (\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z) (.*)$")
# What an extraction keeps of a mode: all of it on Linux; on Windows only the
# read-only attribute, which Wine shows as no write bit at all, else the owner's.
KEPT_MODE = on_host(posix=stat.S_IMODE, windows=lambda mode: (mode & 0o222 == 0, mode & 0o200 != 0))


def seal(archive, key=KEY):
    nonce = os.urandom(12)
    return MAGIC + nonce + AESGCM(key).encrypt(nonce, archive, None)


def stored_zip(entries):
    """A zip written by Python's zipfile: (name, bytes or None for a directory, mode)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2021, 3, 4, 5, 6, 8))
            info.external_attr = (mode << 16) | (0x10 if data is None else 0)
            z.writestr(info, b"" if data is None else data)
    return buf.getvalue()


def snapshot(root):
    """Every object below root: kind, bytes, the mode as the host keeps it, modification time."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(base, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = f.read()
            found[rel] = (stat.S_IFMT(st.st_mode), data, KEPT_MODE(st.st_mode), int(st.st_mtime))
    return found


class OpenTest(TempDirTest):
    def make_tree(self):
        self.write("city/a.txt", b"alpha", mode=0o640)
        self.write("city/run.sh", b"#!/bin/sh\n", mode=0o755)
        self.write("city/ro.txt", b"read only", mode=0o444)
        self.write("city/empty.bin", b"")
        self.write("city/sub/big.bin", os.urandom(3 * (1 << 20) + 11))
        self.write("city/sub/数据~.txt", "名前".encode())
        os.makedirs(self.path("city/sub/inner/empty"))
        os.chmod(self.path("city/sub/inner"), 0o750)
        for base, dirs, files in os.walk(self.path("city"), topdown=False):
            for i, n in enumerate(sorted(dirs + files)):
                t = FIXED_TIME + 2 * i
                os.utime(os.path.join(base, n), (t, t), follow_symlinks=False)
        os.utime(self.path("city"), (FIXED_TIME, FIXED_TIME))

    def make_package(self):
        self.make_tree()
        status, _, err = self.run_packager(["-c", "city"])
        self.assertEqual(status, 0, err)
        with open(self.path("city.zip"), "rb") as f:
            return f.read()

    def run_open(self, args, key_env=None, binary=False):
        """(status, standard output bytes, standard error text) of mappack-open in the test's directory.

        binary: standard output is an archive, not lines."""
        status, out, err = self.run_opener(args, key_env=key_env)
        self.assertNotIn(b"\r", err if binary else out + err, "line ends are bare line feeds")
        return status, out, err.decode("utf-8")

    def assertMessage(self, err, *parts):
        """One line, the program's name first, naming what it is about."""
        self.assertRegex(err, r"^mappack-open: [^\n]+\n$")
        for part in parts:
            self.assertIn(part, err)


class RoundTrip(OpenTest):
    def test_extracts_the_tree_with_its_bytes_modes_and_times(self):
        self.make_package()
        for target in ("out", "existing"):
            with self.subTest(target=target):
                if target == "existing":
                    os.mkdir(self.path(target))
                status, out, err = self.run_open(["-x", target, "city.zip"])
                self.assertEqual((status, out, err), (0, b"", ""))
                self.assertEqual(snapshot(self.path(target)), snapshot(self.path("city")))
        # A directory made for the root takes the root's mode and time.
        self.assertEqual(os.stat(self.path("out")).st_mtime, FIXED_TIME)

    def test_times_outside_1970_to_2106_come_back_as_they_were(self):
        # The packager keeps the low 32 bits of the Unix time; the MS-DOS date
        # beside them says which time was meant.
        table = ["1901-12-13T20:45:52Z", "1901-12-14T00:00:00Z", "1969-12-31T23:59:59Z", "1970-01-01T00:00:00Z",
                 "2038-01-19T03:14:08Z", "2100-01-01T00:00:00Z", "2106-02-07T06:28:15Z", "2106-02-07T06:28:16Z",
                 "2200-06-01T12:00:01Z"]
        table = [(when, calendar.timegm(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ"))) for when in table]
        # From -2^31 to past 2^32.
        self.assertEqual((table[0][1], table[2][1], table[4][1], table[7][1]), (-(1 << 31), -1, 1 << 31, 1 << 32))
        os.makedirs(self.path("times"))
        kept = {}
        for i, (when, t) in enumerate(table):
            name = f"t{i}.bin"
            self.write("times/" + name, b"x" * i)
            os.utime(self.path("times", name), (t, t))
            # A file system that cannot hold a time clamps it: nothing to check there.
            if os.stat(self.path("times", name)).st_mtime == t:
                kept[name] = when
        self.assertIn("t2.bin", kept, "1969 at least can be held")
        status, _, err = self.run_packager(["-c", "times"])
        self.assertEqual(status, 0, err)
        status, out, err = self.run_open(["-l", "times.zip"])
        self.assertEqual((status, err), (0, ""))
        listed = {m.group(4): m.group(3) for m in map(LIST_LINE.match, out.decode().splitlines())}
        status, out, err = self.run_open(["-l", "--json", "times.zip"])
        self.assertEqual((status, err), (0, ""))
        in_json = {e["name"]: e["mtime"] for e in map(json.loads, out.decode().splitlines())}
        status, _, err = self.run_open(["-x", "out", "times.zip"])
        self.assertEqual((status, err), (0, ""))
        for i, (when, t) in enumerate(table):
            name = f"t{i}.bin"
            if name not in kept:
                continue
            with self.subTest(when=when):
                self.assertEqual(listed[name], when)
                self.assertEqual(in_json[name], when)
                self.assertEqual(os.stat(self.path("out", name)).st_mtime, t)

    @support.posix_only("Windows keeps only the read-only attribute; it has no umask")
    def test_restored_modes_lose_what_the_umask_takes(self):
        # As a tree made on Windows carries them: every file writable by all, every folder open to all.
        self.write("open/a.txt", b"a", mode=0o666)
        self.write("open/run.sh", b"#!/bin/sh\n", mode=0o777)
        self.write("open/sub/private.txt", b"p", mode=0o600)
        os.chmod(self.path("open/sub"), 0o777)
        os.chmod(self.path("open"), 0o777)
        status, _, err = self.run_packager(["-c", "open"])
        self.assertEqual(status, 0, err)
        status, out, _ = self.run_open(["-l", "--json", "open.zip"])
        self.assertEqual(sorted(json.loads(line)["mode"] for line in out.splitlines()),
                         [0o600, 0o666, 0o777, 0o777, 0o777])
        for mask in (0o022, 0o027, 0o000):
            for mode, target, there in (("-x", "new", False), ("-x", "there", True), ("-u", "swapped", True)):
                with self.subTest(umask=oct(mask), mode=mode, there=there):
                    if there:
                        os.mkdir(self.path(target), 0o700)
                    was = os.umask(mask)
                    try:
                        status, out, err = self.run_open([mode, target, "open.zip"])
                    finally:
                        os.umask(was)
                    self.assertEqual((status, out, err), (0, b"", ""))
                    modes = {rel: stat.S_IMODE(os.lstat(self.path(target, rel)).st_mode)
                             for rel in (".", "a.txt", "run.sh", "sub", "sub/private.txt")}
                    # A folder merged into keeps its own mode.
                    want_root = 0o700 if mode == "-x" and there else 0o777 & ~mask
                    self.assertEqual(modes, {".": want_root, "a.txt": 0o666 & ~mask, "run.sh": 0o777 & ~mask,
                                             "sub": 0o777 & ~mask, "sub/private.txt": 0o600})
                    shutil.rmtree(self.path(target))

    def test_check_prints_the_digest_and_a_summary(self):
        package = self.make_package()
        status, out, err = self.run_open(["-t", "city.zip"])
        self.assertEqual((status, err), (0, ""))
        # Counted on disk: the root and every object below it, the files among them and their bytes.
        tree = snapshot(self.path("city"))
        files = [data for _, data, _, _ in tree.values() if data is not None]
        self.assertEqual(out.decode(), f"md5 {hashlib.md5(package).hexdigest()}\n"
                                       f"ok: {1 + len(tree)} entries, {len(files)} files, "
                                       f"{sum(len(data) for data in files)} bytes\n")

    def test_list_shows_every_entry_in_archive_order_with_utc_times(self):
        package = self.make_package()
        status, out, err = self.run_open(["-l", "city.zip"])
        self.assertEqual((status, err), (0, ""))
        lines = out.decode().splitlines()
        infos = zipfile.ZipFile(io.BytesIO(open_package(package))).infolist()
        self.assertEqual(len(lines), len(infos))
        widths, names = set(), []
        for line, info in zip(lines, infos):
            m = LIST_LINE.match(line)
            self.assertIsNotNone(m, line)
            kind, size, when, name = m.groups()
            widths.add(len(size))
            self.assertEqual(kind, "d" if info.is_dir() else "f")
            self.assertEqual(int(size), info.file_size)
            on_disk = os.stat(self.path("city", *name.split(SEP))).st_mtime
            self.assertEqual(when, time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(on_disk)))
            self.assertEqual(name, info.orig_filename)
            names.append(name)
        self.assertEqual(len(widths), 1, "sizes are right-aligned in one width")
        self.assertIn("sub" + SEP + "数据~.txt", names)

    def test_writes_the_plain_archive_new_or_over_an_existing_file(self):
        package = self.make_package()
        for existing in (None, b"old"):
            with self.subTest(existing=existing):
                if existing is not None:
                    self.write("plain.zip", existing, mode=0o600)
                status, out, err = self.run_open(["-o", "plain.zip", "city.zip"])
                self.assertEqual((status, out, err), (0, b"", ""))
                self.assertEqual(self.read("plain.zip"), open_package(package))
                if existing is not None:
                    self.assertEqual(KEPT_MODE(os.stat(self.path("plain.zip")).st_mode), KEPT_MODE(0o600))
                self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip", "plain.zip"])
                os.remove(self.path("plain.zip"))

    @support.posix_only("Linux names Windows cannot hold (a newline, bytes that are not UTF-8, a backslash)")
    def test_packages_of_odd_trees_hold(self):
        # Names as bytes, a link to a file, a read-only file, an empty directory.
        names = [b"a\nb", b"\xff\xfe", b"\xc3\x28", b"back\\slash", "地图.txt".encode(), b"x" * 255, b" lead", b"-dash"]
        odd = os.fsencode(self.path("odd"))
        os.makedirs(odd)
        for name in names:
            with open(os.path.join(odd, name), "wb") as f:
                f.write(name)
        self.write("odd/ro.txt", b"read only", mode=0o444)
        os.symlink("ro.txt", self.path("odd/link"))
        os.makedirs(self.path("odd/empty"))
        status, _, err = self.run_packager(["-c", "odd"])
        self.assertEqual(status, 0, err)
        for args in (["-t", "odd.zip"], ["-l", "odd.zip"], ["-x", "out", "odd.zip"]):
            with self.subTest(args=args):
                got, out, err = self.run_open(args)
                self.assertEqual((got, err), (0, ""))
        self.assertEqual(self.read("out/link"), b"read only")
        self.assertFalse(os.path.islink(self.path("out/link")))
        self.assertEqual(self.read("out/back/slash"), b"back\\slash")

    def test_the_package_of_a_single_file_is_read_but_not_extracted(self):
        # A root that is a regular file: one file entry, ".", the file itself.
        self.write("single.txt", b"one file", mode=0o640)
        status, _, err = self.run_packager(["-c", "single.txt"])
        self.assertEqual(status, 0, err)
        package = self.read("single.txt.zip")
        status, out, err = self.run_open(["-t", "single.txt.zip"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.decode(), "md5 %s\nok: 1 entries, 1 files, 8 bytes\n" % hashlib.md5(package).hexdigest())
        status, out, err = self.run_open(["-l", "single.txt.zip"])
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out.decode(), r"^f +8 \S+ \.\n$")
        status, out, err = self.run_open(["-l", "--json", "single.txt.zip"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out)["name"], ".")
        status, out, err = self.run_open(["-o", "plain.zip", "single.txt.zip"])
        self.assertEqual((status, out, err), (0, b"", ""))
        with zipfile.ZipFile(self.path("plain.zip")) as z:
            self.assertEqual(z.namelist(), ["."])
            self.assertEqual(z.read("."), b"one file")
        # No name to give the file inside a folder, and a folder's place is no file's:
        # -x and -u say so and make nothing, whether the folder is there or not.
        before = sorted(os.listdir(self.dir))
        for mode in ("-x", "-u"):
            for there in (False, True):
                with self.subTest(mode=mode, there=there):
                    if there:
                        self.write("out/mine.txt", b"mine")
                    status, out, err = self.run_open([mode, "out", "single.txt.zip"])
                    self.assertEqual((status, out), (2, b""), err)
                    self.assertEqual(err, "mappack-open: cannot extract into out: the package holds a single file "
                                          "(its one entry, \".\"), not a tree, and gives it no name to take "
                                          "there\n")
                    if there:
                        self.assertEqual(os.listdir(self.path("out")), ["mine.txt"])
                        shutil.rmtree(self.path("out"))
                    self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_archives_from_other_writers_and_backslash_names(self):
        # Written by Python's zipfile, no data descriptors; names as the Windows build stores them.
        archive = stored_zip([("./", None, 0o40755), ("sub\\inner/", None, 0o40700),
                              ("sub\\a.txt", b"nested", 0o100600), ("top.txt", b"top", 0o100644)])
        with open(self.path("win.zip"), "wb") as f:
            f.write(seal(archive))
        status, out, err = self.run_open(["-x", "out", "win.zip"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read("out/sub/a.txt"), b"nested")
        self.assertEqual(self.read("out/top.txt"), b"top")
        self.assertEqual(KEPT_MODE(os.stat(self.path("out/sub/a.txt")).st_mode), KEPT_MODE(0o600))
        self.assertTrue(os.path.isdir(self.path("out/sub/inner")))
        # No extended timestamp: the MS-DOS time, read as UTC.
        want = int(time.mktime((2021, 3, 4, 5, 6, 8, 0, 0, 0)) - time.timezone)
        self.assertEqual(int(os.stat(self.path("out/top.txt")).st_mtime), want)


class Refusals(OpenTest):
    def test_statuses_and_messages(self):
        package = self.make_package()
        self.write("damaged.zip", package[:100] + bytes([package[100] ^ 1]) + package[101:])
        self.write("tag.zip", package[:-1] + bytes([package[-1] ^ 1]))
        self.write("short.zip", MAGIC + b"\0" * 10)
        self.write("plain.zip", open_package(package))
        os.mkdir(self.path("folder"))
        tag = "tag.zip: wrong key or damaged package: the authentication tag does not match"
        # (arguments, key settings, status, what the message holds; a string: all of it)
        table = [
            (["-t", "tag.zip"], None, 1, tag),
            (["-l", "tag.zip"], None, 1, tag),
            (["-o", "plain-out.zip", "tag.zip"], None, 1, tag),
            (["-x", "out", "tag.zip"], None, 1, tag),
            (["-t", "damaged.zip"], None, 1, ["damaged.zip: wrong key or damaged package"]),
            (["-l", "damaged.zip"], None, 1, ["damaged.zip: wrong key or damaged package"]),
            (["-t", "short.zip"], None, 1, ["short.zip: not a package: 14 bytes"]),
            (["-t", "plain.zip"], None, 1, ["plain.zip: not a package"]),
            (["-t", "city.zip"], {"MAPPACK_KEY": "11" * 32}, 1, ["city.zip: wrong key or damaged package"]),
            (["-t", "nosuch.zip"], None, 2, ["open nosuch.zip: "]),
            (["-t", "folder"], None, 2, ["folder"]),
            (["-t", "city.zip"], {}, 2, ["sealing key: neither MAPPACK_KEY nor MAPPACK_KEY_FILE is set"]),
            (["-t", "city.zip"], {"MAPPACK_KEY": "abc"}, 2, ["MAPPACK_KEY must hold exactly 64 hexadecimal digits"]),
            # The key is checked before the package is even looked for.
            (["-t", "nosuch.zip"], {}, 2, ["sealing key"]),
            ([], None, 2, ["give one of -t, -l, -o and -x"]),
            (["city.zip"], None, 2, ["give one of -t, -l, -o and -x"]),
            (["-t", "-l", "city.zip"], None, 2, ["give only one of"]),
            (["-t"], None, 2, ["give exactly one package"]),
            (["-t", "city.zip", "other.zip"], None, 2, ["give exactly one package"]),
            (["-o"], None, 2, ["-o needs an argument"]),
            (["-q", "city.zip"], None, 2, ["unknown option -q"]),
            (["-o", "folder", "city.zip"], None, 2, ["open folder: is a directory"]),
            (["-x", "city.zip", "city.zip"], None, 2, ["city.zip"]),
        ]
        before = sorted(os.listdir(self.dir))
        for args, key_env, status, message in table:
            with self.subTest(args=args, key_env=key_env):
                got, out, err = self.run_open(args, key_env=key_env)
                self.assertEqual((got, out), (status, b""), err)
                if isinstance(message, str):
                    self.assertEqual(err, "mappack-open: " + message + "\n")
                else:
                    self.assertMessage(err, *message)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_help_goes_to_standard_output(self):
        for args in (["-h"], ["--help"], ["-t", "x", "-h"]):
            with self.subTest(args=args):
                status, out, err = self.run_open(args, key_env={})
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.decode().startswith("Usage: mappack-open -t PACKAGE"), out)

    def test_a_failed_check_leaves_the_output_as_it_was(self):
        package = self.make_package()
        archive = open_package(package)
        # A CRC-32 that lies, under a tag that holds; and a package that is simply damaged.
        cd = int.from_bytes(archive[-6:-2], "little")
        lying = bytearray(archive)
        lying[cd + 16] ^= 0xFF  # the first file's CRC-32 in the central directory
        cases = {"lying.zip": seal(bytes(lying)), "damaged.zip": package[:-1] + bytes([package[-1] ^ 1])}
        for name, data in cases.items():
            self.write(name, data)
        for name in cases:
            for existing in (b"keep me", None):
                with self.subTest(package=name, existing=existing):
                    if existing is not None:
                        self.write("plain.zip", existing)
                    status, out, err = self.run_open(["-o", "plain.zip", name])
                    self.assertEqual(status, 1, err)
                    self.assertMessage(err, name + ": ")
                    if existing is None:
                        self.assertFalse(os.path.exists(self.path("plain.zip")))
                    else:
                        self.assertEqual(self.read("plain.zip"), existing)
                        os.remove(self.path("plain.zip"))
                    self.assertEqual(sorted(os.listdir(self.dir)), sorted(["city", "city.zip"] + list(cases)))
        status, _, err = self.run_open(["-x", "out", "lying.zip"])
        self.assertEqual(status, 1, err)
        self.assertMessage(err, "lying.zip: archive: entry \"", "CRC-32")
        self.assertFalse(os.path.exists(self.path("out")))

    def test_unsafe_entries_are_refused_and_nothing_is_written(self):
        # The absolute name points where the check below looks.
        for name in ("../evil.txt", self.path("evil.txt"), "sub/../../evil.txt", "C:evil.txt", "a//evil.txt"):
            with self.subTest(name=name):
                self.write("bad.zip", seal(stored_zip([("ok.txt", b"fine", 0o100644), (name, b"x", 0o100644)])))
                status, out, err = self.run_open(["-x", "inside/out", "bad.zip"])
                self.assertEqual(status, 1, err)
                self.assertMessage(err, "bad.zip: ", "cannot be extracted safely")
                self.assertFalse(os.path.exists(self.path("inside")))
                self.assertFalse(os.path.exists(self.path("evil.txt")))

    def test_what_mappack_never_writes_is_refused_by_every_mode(self):
        unicode_path = struct.pack("<HHB", 0x7075, 5 + 14, 1) + b"\0\0\0\0" + b"other/name.txt"
        table = [
            ("the same name twice", [("a.txt", b"one", 0o100644), ("a.txt", b"two", 0o100644)],
             'entry "a.txt" appears twice'),
            ("either slash", [("d/x", b"one", 0o100644), ("d\\x", b"two", 0o100644)], "land in one place"),
            ("a file and a directory", [("a", b"x", 0o100644), ("a/", None, 0o40755)], "land in one place"),
            ("a link", [("link", b"a.txt", 0o120777)], "symbolic link"),
            ("a named pipe", [("pipe", b"", 0o10644)], "special file"),
            ("a name that climbs out", [("../x", b"x", 0o100644)], "climbs out"),
            ("another name for other readers", [("plain.txt", b"x", 0o100644, unicode_path)], "another name"),
            # "." is the whole package when a single file is packaged, so it comes alone.
            ("a single file beside other entries", [(".", b"x", 0o100644), ("a.txt", b"a", 0o100644)],
             'entry "." is a file that stands for the whole package'),
            ("a single file beside the root folder", [("./", None, 0o40755), (".", b"x", 0o100644)],
             "stands for the whole package"),
        ]
        for what, entries, text in table:
            with self.subTest(what):
                buf = io.BytesIO()
                with warnings.catch_warnings(), zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
                    warnings.simplefilter("ignore")  # the duplicate name is the point
                    for name, data, mode, *extra in entries:
                        info = zipfile.ZipInfo(name, date_time=(2021, 3, 4, 5, 6, 8))
                        info.create_system = 3
                        info.external_attr = (mode << 16) | (0x10 if data is None else 0)
                        if extra:
                            info.extra = extra[0]
                        z.writestr(info, b"" if data is None else data)
                self.write("bad.zip", seal(buf.getvalue()))
                for args in (["-t", "bad.zip"], ["-l", "bad.zip"], ["-o", "plain.zip", "bad.zip"],
                             ["-x", "out", "bad.zip"]):
                    status, out, err = self.run_open(args)
                    self.assertEqual((status, out), (1, b""), err)
                    self.assertMessage(err, "bad.zip: archive: ", text)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["bad.zip"])

    def test_a_link_in_the_directory_is_not_followed(self):
        self.write("city/a.txt", b"alpha")
        self.write("city/sub/b.txt", b"beta")
        status, _, err = self.run_packager(["-c", "city"])
        self.assertEqual(status, 0, err)
        self.write("outside/target", b"keep")
        os.makedirs(self.path("out"))
        os.symlink("../outside", self.path("out/sub"))
        status, out, err = self.run_open(["-x", "out", "city.zip"])
        self.assertEqual((status, out), (1, b""), err)
        self.assertEqual(err, f"mappack-open: city.zip: cannot extract out{SEP}sub: a symbolic link is in the way\n")
        self.assertEqual(os.listdir(self.path("outside")), ["target"])
        self.assertEqual(self.read("outside/target"), b"keep")
        # The link stays as it was, and a.txt, made before the refusal, is taken away again.
        self.assertTrue(os.path.islink(self.path("out/sub")))
        self.assertEqual(os.listdir(self.path("out")), ["sub"])

    def test_a_refused_extraction_leaves_nothing_it_made(self):
        # Before the link at sub is met, the extraction has made a.txt, empty.bin, ro.txt (read-only) and run.sh.
        self.make_package()
        os.makedirs(self.path("out"))
        os.makedirs(self.path("outside"))
        os.symlink("../outside", self.path("out/sub"))
        status, _, err = self.run_open(["-x", "out", "city.zip"])
        self.assertEqual(status, 1, err)
        self.assertMessage(err, "city.zip: ", "sub")
        self.assertEqual(os.listdir(self.path("outside")), [])
        self.assertEqual(os.listdir(self.path("out")), ["sub"])

def project_version():
    """The one version of the build: project() in the top CMakeLists.txt."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(mappack VERSION (\S+)", f.read()).group(1)


def renamed(archive, placeholder, name):
    """archive with an entry's name bytes replaced, in its local and central records (same length)."""
    assert len(placeholder) == len(name) and archive.count(placeholder) == 2
    return archive.replace(placeholder, name)


# Odd names for listings: (name bytes, as -l shows it, as JSON gives it, whether "name_hex" is added).
ODD_NAMES = [
    (b"nl\nfake", "nl\\nfake", "nl\nfake", False),
    (b"tab\there", "tab\\there", "tab\there", False),
    (b"esc\x1b[31mred", "esc\\x1b[31mred", "esc\x1b[31mred", False),
    (b"del\x7f", "del\\x7f", "del\x7f", False),
    ("c1\u0085\u009b".encode(), "c1\\u0085\\u009b", "c1\u0085\u009b", False),
    (b'quote"', 'quote"', 'quote"', False),
    (b"back\\slash", "back\\slash", "back\\slash", False),
    ("地图.txt".encode(), "地图.txt", "地图.txt", False),
    (b"bad\xff\xfe", "bad\\xff\\xfe", "bad\ufffd\ufffd", True),
    (b"half\xe5\x9c", "half\\xe5\\x9c", "half\ufffd\ufffd", True),
    # What shows as nothing or reorders the line: bidirectional controls, separators, zero widths, tags.
    ("rlo\u202egnp.exe".encode(), "rlo\\u202egnp.exe", "rlo\u202egnp.exe", False),
    ("iso\u2066\u2069lrm\u200e".encode(), "iso\\u2066\\u2069lrm\\u200e", "iso\u2066\u2069lrm\u200e", False),
    ("ls\u2028ps\u2029".encode(), "ls\\u2028ps\\u2029", "ls\u2028ps\u2029", False),
    ("zw\u200b\u200d\u2060\ufeff".encode(), "zw\\u200b\\u200d\\u2060\\ufeff", "zw\u200b\u200d\u2060\ufeff", False),
    ("tag\U000e0041".encode(), "tag\\U000e0041", "tag\U000e0041", False),
]


class ScriptInterface(OpenTest):
    def test_version_and_usage(self):
        for flag in ("-V", "--version"):
            with self.subTest(flag=flag):
                status, out, err = self.run_open([flag], key_env={})
                self.assertEqual((status, out, err), (0, f"mappack-open {project_version()}\n".encode(), ""))
        _, usage, _ = self.run_open(["-h"], key_env={})
        for option in (b"-V, --version", b"--md5 HEX", b"--json", b"-o ARCHIVE"):
            self.assertIn(option, usage)

    def test_md5_is_held_to_before_anything_is_written(self):
        package = self.make_package()
        digest = hashlib.md5(package).hexdigest()
        wrong = hashlib.md5(b"other").hexdigest()
        mismatch = f"city.zip: MD5 mismatch: expected {wrong}, actual {digest}"
        archive = open_package(package)
        # (mode's arguments, what is written when it holds: (name, bytes) or a folder's name)
        modes = [(["-t"], None), (["-l"], None), (["-o", "plain.zip"], ("plain.zip", archive)),
                 (["-o", "-"], None), (["-x", "out"], "out"), (["-u", "out"], "out")]
        for args, written in modes:
            for given in (digest, digest.upper()):
                with self.subTest(args=args, given=given):
                    status, out, err = self.run_open(args + ["--md5", given, "city.zip"], binary=True)
                    self.assertEqual((status, err), (0, ""))
                    if args == ["-o", "-"]:
                        self.assertEqual(out, archive)
                    if isinstance(written, tuple):
                        self.assertEqual(self.read(written[0]), written[1])
                        os.remove(self.path(written[0]))
                    elif written:
                        self.assertEqual(snapshot(self.path(written)), snapshot(self.path("city")))
                        shutil.rmtree(self.path(written))
            with self.subTest(args=args, given="wrong"):
                status, out, err = self.run_open(["--md5", wrong] + args + ["city.zip"])
                self.assertEqual((status, out), (1, b""), err)
                self.assertEqual(err, f"mappack-open: {mismatch}\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip"])
        for bad in ("abc", digest[:-1], digest + "0", "g" + digest[1:], " " + digest[1:]):
            with self.subTest(bad=bad):
                status, out, err = self.run_open(["-t", "--md5", bad, "city.zip"])
                self.assertEqual((status, out), (2, b""), err)
                self.assertMessage(err, "--md5 needs 32 hexadecimal digits", "; see mappack-open -h")
        for args, text in ((["-t", "city.zip", "--md5"], "--md5 needs an argument"),
                           (["-t", "--md5", digest, "--md5", digest, "city.zip"], "give --md5 only once"),
                           (["-t", "--json", "city.zip"], "--json goes only with -l")):
            with self.subTest(args=args):
                status, out, err = self.run_open(args)
                self.assertEqual((status, out), (2, b""), err)
                self.assertMessage(err, text, "; see mappack-open -h")

    def test_the_package_is_never_its_own_output(self):
        package = self.make_package()
        os.link(self.path("city.zip"), self.path("hard.zip"))
        os.symlink("city.zip", self.path("soft.zip"))
        for output in ("city.zip", "." + SEP + "city.zip", "hard.zip", "soft.zip"):
            with self.subTest(output=output):
                status, out, err = self.run_open(["-o", output, "city.zip"])
                self.assertEqual((status, out), (2, b""), err)
                self.assertEqual(err, f"mappack-open: cannot write {output}: it is the package itself\n")
                self.assertEqual(self.read("city.zip"), package)
                self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip", "hard.zip", "soft.zip"])

    def test_standard_output_gets_the_archive_only_once_it_held(self):
        package = self.make_package()
        self.write("tag.zip", package[:-1] + bytes([package[-1] ^ 1]))
        status, out, err = self.run_open(["-o", "-", "city.zip"], binary=True)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, open_package(package))
        status, out, err = self.run_open(["-o", "-", "tag.zip"])
        self.assertEqual((status, out), (1, b""))
        self.assertMessage(err, "tag.zip: wrong key or damaged package")
        self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip", "tag.zip"])

    def test_a_reader_that_closes_the_pipe_ends_the_run_quietly(self):
        # A listing and an archive of megabytes: far more than the pipe and
        # the test's read buffer hold, so the run is still writing when the
        # reader closes its end, and its next write finds no reader.
        for d in range(4):
            for i in range(1000):
                self.write(f"big/d{d}/{i:04d}".ljust(200, "x"), b"")
        status, _, err = self.run_packager(["-c", "big"])
        self.assertEqual(status, 0, err)
        # As `cat big | head -1` ends: by SIGPIPE (a shell shows 141); Windows has no signal, only the status.
        gone = on_host(posix=-signal.SIGPIPE, windows=141)
        for args in (["-l"], ["-l", "--json"], ["-o", "-"]):
            with self.subTest(args=args):
                with start(OPEN_EXE, args + ["big.zip"], self.dir, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE) as proc:
                    first = proc.stdout.readline() if args[0] == "-l" else proc.stdout.read(4096)
                    proc.stdout.close()
                    err = proc.stderr.read().decode()
                    status = proc.wait(timeout=120)
                self.assertTrue(first)
                self.assertEqual((status, err), (gone, ""))
                self.assertEqual(sorted(os.listdir(self.dir)), ["big", "big.zip"])

    @support.posix_only("/dev/full")
    def test_a_failed_write_to_standard_output_is_told(self):
        # Only a reader that went away ends the run quietly.
        self.make_package()
        for args in (["-l"], ["-t"], ["-o", "-"], ["-V"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    status, _, err = self.run_opener(args + ["city.zip"], stdout=full)
                self.assertEqual(status, 2)
                self.assertEqual(err.decode(), "mappack-open: write standard output: no space left on device\n")

    def test_a_package_changed_between_the_passes_releases_nothing_past_the_change(self):
        # Four blocks of a MiB; the pipe holds far less, so the second pass waits
        # on it with most of the package still to read.
        self.write("big/data.bin", os.urandom(4 << 20))
        status, _, err = self.run_packager(["-c", "big"])
        self.assertEqual(status, 0, err)
        package = self.read("big.zip")
        archive = open_package(package)
        block, header = 1 << 20, 16

        def flip(f):
            # A bit of the file's data in the third block: the plaintext flips the same bit.
            f.seek(2 * block + 100)
            f.write(bytes([package[2 * block + 100] ^ 0x20]))

        def cut(f):
            f.truncate(2 * block + block // 2)

        for change in (flip, cut):
            with self.subTest(change=change.__name__):
                self.write("big.zip", package)
                with start(OPEN_EXE, ["-o", "-", "big.zip"], self.dir, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE) as proc:
                    first = proc.stdout.read(4096)
                    with open(self.path("big.zip"), "r+b") as f:
                        change(f)
                    rest = proc.stdout.read()
                    err = proc.stderr.read().decode()
                    status = proc.wait(timeout=120)
                self.assertEqual(status, 1, err)
                self.assertMessage(err, "big.zip: the package changed after it was checked")
                # Every block before the changed one, and not a byte of it.
                self.assertEqual(first + rest, archive[:2 * block - header])

    @support.posix_only("named pipes and devices as paths")
    def test_pipes_and_devices_as_outputs(self):
        package = self.make_package()
        archive = open_package(package)
        self.write("tag.zip", package[:-1] + bytes([package[-1] ^ 1]))
        os.mkfifo(self.path("fifo"))
        for name, status, want in (("city.zip", 0, archive), ("tag.zip", 1, b"")):
            with self.subTest(package=name):
                got = []
                reader = threading.Thread(target=lambda: got.append(self.read("fifo")))
                reader.start()
                code, out, err = self.run_open(["-o", "fifo", name])
                reader.join(timeout=60)
                # A refused package closes the pipe: its reader is not left waiting.
                self.assertFalse(reader.is_alive())
                self.assertEqual((code, out, got), (status, b"", [want]), err)
        status, out, err = self.run_open(["-o", "/dev/null", "city.zip"])
        self.assertEqual((status, out, err), (0, b"", ""))
        status, out, err = self.run_opener(["-o", "/dev/stdout", "city.zip"])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, archive)
        self.assertTrue(stat.S_ISFIFO(os.stat(self.path("fifo")).st_mode))
        self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip", "fifo", "tag.zip"])


class OddNames(OpenTest):
    def odd_package(self):
        """A package of one file per odd name, in ODD_NAMES order, the bytes placed over ASCII placeholders."""
        entries = [(f"n{i:02d}".ljust(len(name), "_"), name, bytes([i]) * i, 0o100640)
                   for i, (name, *_) in enumerate(ODD_NAMES)]
        archive = stored_zip([(placeholder, data, mode) for placeholder, _, data, mode in entries])
        for placeholder, name, _, _ in entries:
            archive = renamed(archive, placeholder.encode(), name)
        self.write("odd.zip", seal(archive))
        return zipfile.ZipFile(io.BytesIO(archive)).infolist()

    def test_list_escapes_names(self):
        self.odd_package()
        status, out, err = self.run_open(["-l", "odd.zip"])
        self.assertEqual((status, err), (0, ""))
        lines = out.decode("utf-8").split("\n")
        self.assertEqual(lines.pop(), "")
        self.assertEqual([LIST_LINE.match(line).group(4) for line in lines], [shown for _, shown, _, _ in ODD_NAMES])

    def test_json_lines_parse_and_keep_every_name(self):
        infos = self.odd_package()
        status, out, err = self.run_open(["-l", "--json", "odd.zip"])
        self.assertEqual((status, err), (0, ""))
        lines = out.split(b"\n")
        self.assertEqual(lines.pop(), b"")
        self.assertEqual(len(lines), len(ODD_NAMES))
        for line, info, (raw, _, name, hexed) in zip(lines, infos, ODD_NAMES):
            with self.subTest(name=raw):
                self.assertTrue(all(b >= 0x20 and b != 0x7F for b in line), line)
                # No control, format character or separator raw in the line either.
                self.assertEqual([c for c in line.decode() if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp")],
                                 [], line)
                entry = json.loads(line)
                want = {"name": name, "kind": "file", "size": info.file_size, "mtime": "2021-03-04T05:06:08Z",
                        "mode": 0o640, "crc32": "%08x" % info.CRC}
                if hexed:
                    want["name_hex"] = raw.hex()
                self.assertEqual(entry, want)
                self.assertEqual(list(entry)[:2], ["name", "name_hex"] if hexed else ["name", "kind"])

    def test_refusals_escape_names(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the duplicate name is the point
            twice = stored_zip([("esc_x", b"1", 0o100644), ("esc_x", b"2", 0o100644)])
        self.write("twice.zip", seal(twice.replace(b"esc_x", b"e\x1b[2J")))
        status, out, err = self.run_open(["-t", "twice.zip"])
        self.assertEqual((status, out), (1, b""), err)
        self.assertEqual(err, 'mappack-open: twice.zip: archive: entry "e\\x1b[2J" appears twice\n')
        # A name that reads as something else where it is shown.
        self.write("rlo.zip", seal(renamed(stored_zip([("rlo_xyz/../../etc", b"1", 0o100644)]), b"rlo_xyz",
                                           "a\u202e\u200b".encode())))
        for args in (["-t", "rlo.zip"], ["-l", "rlo.zip"], ["-x", "out", "rlo.zip"]):
            with self.subTest(args=args):
                status, out, err = self.run_open(args)
                self.assertEqual((status, out), (1, b""), err)
                self.assertRegex(err, r'^mappack-open: rlo.zip: archive: entry "a\\u202e\\u200b/\.\./\.\./etc" [^\n]+\n$')

    @support.posix_only("names with controls in the directory")
    def test_extraction_messages_escape_names(self):
        # What is in an entry's way is named by its path in the directory.
        name = b"e\x1b[2J\nx\x9b"
        self.write("one.zip", seal(renamed(stored_zip([("placehol", b"1", 0o100644)]), b"placehol", name)))
        os.makedirs(os.path.join(os.fsencode(self.path("out")), name))
        status, out, err = self.run_open(["-x", "out", "one.zip"])
        self.assertEqual((status, out), (1, b""), err)
        self.assertEqual(err, "mappack-open: one.zip: cannot extract out/e\\x1b[2J\\nx\\x9b: a directory is in the way\n")


if __name__ == "__main__":
    unittest.main()
