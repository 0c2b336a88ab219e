"""End-to-end tests of the Windows program, run from Linux under Wine.

MAPPACK_EXE names mappack.exe and MAPPACK_RUNNER the Wine loader
(/usr/lib/wine/wine64); scripts/windows-test.sh sets both, a Wine prefix and a
running wineserver. Where Wine shows something differently from Windows, the
tests check what Wine can show; the README lists the differences.
"""
import hashlib
import io
import os
import re
import shlex
import struct
import subprocess
import time
import unittest
import zipfile

import mappack_support as support
from mappack_support import KEY_HEX, MAGIC, TempDirTest, open_package

if not support.RUNNER:
    raise unittest.SkipTest("set MAPPACK_RUNNER to the Wine loader to run the Windows program")

# Wine must not add lines of its own to standard error, must not try to open
# windows, and must pass UTF-8 arguments and file names through as they are.
os.environ["WINEDEBUG"] = "-all"
os.environ["LC_ALL"] = "C.UTF-8"
for _name in ("DISPLAY", "WAYLAND_DISPLAY"):
    os.environ.pop(_name, None)

EXE = os.path.abspath(support.EXE)
DESCRIPTION = "地图包路径"
MISSING_PATH = "未输入地图包路径 -c"
FIXED_TIME = 1614834368  # 2021-03-04 05:06:08 UTC, an even second
LOG_LINE = re.compile(r"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) " + re.escape(MISSING_PATH) + "\n")


def wine_name(path):
    """Wine's own Windows name for a Linux path, as a program started by Wine sees it."""
    out = subprocess.run(support.RUNNER + ["winepath", "-w", path], capture_output=True, check=True, timeout=60)
    return out.stdout.decode().strip()


def usage(token):
    return f"Usage of {token}:\n  -c string\n    \t{DESCRIPTION}\n"


def dos_time_and_date(unix_seconds):
    t = time.gmtime(unix_seconds)
    return t.tm_sec // 2 + (t.tm_min << 5) + (t.tm_hour << 11), t.tm_mday + (t.tm_mon << 5) + ((t.tm_year - 1980) << 9)


class Entry:
    """One archive entry as both of its headers describe it."""

    def __init__(self, archive, info):
        self.name = info.orig_filename
        self.flags = info.flag_bits
        self.attrs = info.external_attr
        self.info = info
        sig, need, flags, method, dtime, ddate, crc, csize, usize, nlen, xlen = struct.unpack_from(
            "<IHHHHHIIIHH", archive, info.header_offset)
        assert sig == 0x04034B50
        self.local = dict(need=need, flags=flags, method=method, time=dtime, date=ddate, crc=crc, csize=csize,
                          usize=usize, name=archive[info.header_offset + 30:info.header_offset + 30 + nlen])
        extra = archive[info.header_offset + 30 + nlen:info.header_offset + 30 + nlen + xlen]
        self.mtime = struct.unpack_from("<HHBI", extra)[3] if xlen == 9 else None


class WindowsProgramTest(TempDirTest):
    def run_program(self, args, cwd=None, **kw):
        status, out, err = support.run(args, cwd or self.dir, **kw)
        self.assertEqual(out, b"", "standard output is never written")
        self.assertNotIn(b"\r", err, "line ends are bare line feeds")
        return status, err.decode("utf-8")

    def package(self, rel):
        with open(self.path(rel), "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], MAGIC)
        archive = open_package(data)
        self.assertEqual(len(data), len(archive) + 32)
        return data, archive

    def entries(self, archive):
        z = zipfile.ZipFile(io.BytesIO(archive))
        # zipfile recomputes every CRC-32 from the bytes and reports the first mismatch.
        self.assertIsNone(z.testzip())
        return z, [Entry(archive, i) for i in z.infolist()]

    def tree(self, root, files, dirs=(), mtime=FIXED_TIME):
        for d in dirs:
            os.makedirs(self.path(root, d), exist_ok=True)
        for rel, data in files.items():
            self.write(os.path.join(root, rel), data)
        for base, subdirs, names in os.walk(self.path(root), topdown=False):
            for n in subdirs + names:
                os.utime(os.path.join(base, n), (mtime, mtime), follow_symlinks=False)
        os.utime(self.path(root), (mtime, mtime))


class CommandLine(WindowsProgramTest):
    def test_usage_names_the_program_as_wine_started_it(self):
        token = wine_name(EXE)
        self.assertRegex(token, r"^[A-Z]:\\.*mappack\.exe$")
        for args in (["-h"], ["--help"], ["-help=1"], ["-c", "x", "-h"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_program(args), (0, usage(token)))

    def test_usage_names_the_program_as_typed_in_cmd(self):
        exe_dir = os.path.dirname(EXE)
        for typed in ("mappack", "mappack.exe", ".\\mappack"):
            with self.subTest(typed=typed):
                proc = subprocess.run(support.RUNNER + ["cmd", "/c", typed, "-h"], cwd=exe_dir, capture_output=True,
                                      timeout=120)
                self.assertEqual((proc.returncode, proc.stderr.decode()), (0, usage(typed)))

    def test_parser_messages_and_exit_statuses(self):
        u = usage(wine_name(EXE))
        table = [
            (["-x"], 2, "flag provided but not defined: -x\n" + u),
            (["--xyz=1"], 2, "flag provided but not defined: -xyz\n" + u),
            (["-C", "x"], 2, "flag provided but not defined: -C\n" + u),
            (["-地图"], 2, "flag provided but not defined: -地图\n" + u),
            (["-c"], 2, "flag needs an argument: -c\n" + u),
            (["---c"], 2, "bad flag syntax: ---c\n" + u),
            (["-=x"], 2, "bad flag syntax: -=x\n" + u),
        ]
        for args, status, text in table:
            with self.subTest(args=args):
                self.assertEqual(self.run_program(args), (status, text))
        self.assertEqual(os.listdir(self.dir), [])

    def test_missing_path_log_line_in_local_time(self):
        for args in ([], ["-c", ""], ["-c="], ["maps", "-c", "x"]):
            with self.subTest(args=args):
                before = time.time()
                status, err = self.run_program(args)
                after = time.time()
                self.assertEqual(status, 1)
                m = LOG_LINE.fullmatch(err)
                self.assertIsNotNone(m, err)
                stamp = time.mktime(tuple(int(g) for g in m.groups()) + (0, 0, -1))
                self.assertGreaterEqual(stamp, int(before) - 1)
                self.assertLessEqual(stamp, after + 1)
        self.assertEqual(os.listdir(self.dir), [])


    def test_a_console_shows_the_chinese_text(self):
        # Under a terminal the error stream is a console: the text must arrive as
        # characters, not as UTF-8 bytes read in the console's code page.
        command = " ".join(shlex.quote(a) for a in support.RUNNER + [EXE, "-h"])
        proc = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=self.dir, capture_output=True,
                              timeout=120, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(proc.returncode, 0, proc.stdout)
        shown = proc.stdout.decode("utf-8", errors="replace")
        self.assertIn(DESCRIPTION, shown)
        self.assertIn("Usage of ", shown)


class Packaging(WindowsProgramTest):
    def test_package_opens_and_archive_follows_the_windows_rules(self):
        big = os.urandom(3 * (1 << 20) + 5)  # several read buffers: the CRC-32 is continued across them
        self.tree("city", {"a.txt": b"alpha", "ro.txt": b"read only", ".hidden": b"dot file",
                           "sub/a.txt": b"nested", "B.txt": b"", "big.bin": big}, dirs=["sub/inner", "rodir"])
        os.chmod(self.path("city", "ro.txt"), 0o444)
        os.chmod(self.path("city", "rodir"), 0o555)
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        data, archive = self.package("city.zip")
        self.assertEqual(err, "md5 " + hashlib.md5(data).hexdigest() + "\n")
        z, entries = self.entries(archive)

        dir_attrs, file_attrs = 0x41FF0010, 0x81B60000
        want = [  # byte order, depth first; nested names joined with "\"
            ("./", 0x0000, dir_attrs, None),
            (".hidden", 0x0008, file_attrs, b"dot file"),
            ("B.txt", 0x0008, file_attrs, b""),
            ("a.txt", 0x0008, file_attrs, b"alpha"),
            ("big.bin", 0x0008, file_attrs, big),
            ("ro.txt", 0x0008, 0x81240001, b"read only"),
            ("rodir/", 0x0000, 0x416D0011, None),
            ("sub/", 0x0000, dir_attrs, None),
            ("sub\\a.txt", 0x0808, file_attrs, b"nested"),
            ("sub\\inner/", 0x0800, dir_attrs, None),
        ]
        self.assertEqual([e.name for e in entries], [w[0] for w in want])
        dos_time, dos_date = dos_time_and_date(FIXED_TIME)
        for e, (name, flags, attrs, content) in zip(entries, want):
            with self.subTest(name=name):
                self.assertEqual(e.flags, flags)
                self.assertEqual(e.local["flags"], flags)
                self.assertEqual(e.local["name"], name.encode())
                self.assertEqual(e.attrs, attrs, hex(e.attrs))
                self.assertEqual(e.info.create_version, 20)
                self.assertEqual(e.info.create_system, 3)
                self.assertEqual((e.local["crc"], e.local["csize"], e.local["usize"]), (0, 0, 0))
                self.assertEqual((e.local["time"], e.local["date"]), (dos_time, dos_date))
                self.assertEqual(e.mtime, FIXED_TIME)
                if content is not None:
                    self.assertEqual(z.read(e.info), content)

    def test_names_the_system_would_rewrite_keep_their_own_bytes(self):
        # Trailing dots and spaces, and device names, must reach the files themselves.
        files = {"b": b"plain b", "b.": b"dotted b", "c ": b"spaced c", "aux": b"not a device",
                 "com1": b"nor this", "nul.txt": b"nor this one", "d./inner.txt": b"below a dotted directory"}
        self.tree("odd", files)
        status, err = self.run_program(["-c", "odd"])
        self.assertEqual(status, 0, err)
        z, entries = self.entries(self.package("odd.zip")[1])
        for rel, content in files.items():
            with self.subTest(name=rel):
                self.assertEqual(z.read(rel.replace("/", "\\")), content)

    def test_an_output_of_the_longest_name_is_sealed(self):
        name = "m" * 251  # the package's name, 255 characters, is as long as a name can be
        self.tree(name, {"x": b"x"})
        status, err = self.run_program(["-c", name])
        self.assertEqual(status, 0, err)
        _, entries = self.entries(self.package(name + ".zip")[1])
        self.assertEqual([e.name for e in entries], ["./", "x"])
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([name, name + ".zip"]))

    def test_a_bare_drive_packages_its_current_directory(self):
        # "Z:" is the current directory of drive Z; its package ".zip" lands inside it
        # and is left out of its own archive.
        self.tree("here", {"a.txt": b"a", "sub/b.txt": b"b"})
        status, err = self.run_program(["-c", "Z:"], cwd=self.path("here"))
        self.assertEqual(status, 0, err)
        _, entries = self.entries(self.package(os.path.join("here", ".zip"))[1])
        self.assertEqual([e.name for e in entries], ["./", "a.txt", "sub/", "sub\\b.txt"])

    def test_a_typed_root_is_resolved_as_the_system_resolves_it(self):
        # The system drops a trailing dot from what a user types: "r." is the folder r.
        # Below it, names are literal: the dotted file keeps its own bytes.
        self.tree("r", {"a.txt": b"a", "b.": b"dotted"})
        status, err = self.run_program(["-c", "r."])
        self.assertEqual(status, 0, err)
        z, entries = self.entries(self.package("r..zip")[1])
        self.assertEqual([e.name for e in entries], ["./", "a.txt", "b."])
        self.assertEqual(z.read("b."), b"dotted")

    def test_chinese_names(self):
        self.tree("城市", {"文件.txt": "内容".encode(), "街道/路.txt": b"road"})
        status, err = self.run_program(["-c", "城市"])
        self.assertEqual(status, 0, err)
        data, archive = self.package("城市.zip")
        self.assertEqual(err, "md5 " + hashlib.md5(data).hexdigest() + "\n")
        z, entries = self.entries(archive)
        self.assertEqual([(e.name, e.flags) for e in entries],
                         [("./", 0), ("文件.txt", 0x0808), ("街道/", 0x0800), ("街道\\路.txt", 0x0808)])
        self.assertEqual(z.read("文件.txt"), "内容".encode())

    def test_each_run_draws_a_fresh_nonce_and_replaces_the_package(self):
        self.tree("city", {"a.txt": b"a"})
        self.write("city.zip", b"x" * 5000)
        digests = []
        for _ in range(2):
            status, err = self.run_program(["-c", "city"])
            self.assertEqual(status, 0, err)
            data, archive = self.package("city.zip")
            digests.append(err)
            self.assertEqual(err, "md5 " + hashlib.md5(data).hexdigest() + "\n")
        self.assertNotEqual(digests[0], digests[1])
        self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip"])

    def test_output_name_takes_only_slash_as_separator(self):
        self.tree("maps/city", {"a.txt": b"a"})
        # Backslashes are part of the name: the package lands beside the directory.
        status, err = self.run_program(["-c", "maps\\city"])
        self.assertEqual(status, 0, err)
        self.package(os.path.join("maps", "city.zip"))
        # A "/" path gives the last element in the current directory.
        status, err = self.run_program(["-c", "maps/city"])
        self.assertEqual(status, 0, err)
        self.package("city.zip")
        self.assertEqual(sorted(os.listdir(self.dir)), ["city.zip", "maps"])

    def test_package_inside_the_tree_is_left_out_of_it(self):
        # "city\" gives city\.zip inside the walked directory; "." gives ..zip in it.
        for arg, cwd, package in (("city\\", "", os.path.join("city", ".zip")), (".", "city", os.path.join("city", "..zip"))):
            with self.subTest(arg=arg):
                self.tree("city", {"a.txt": b"a", "sub/b.txt": b"b"})
                status, err = self.run_program(["-c", arg], cwd=self.path(cwd) if cwd else None)
                self.assertEqual(status, 0, err)
                _, archive = self.package(package)
                _, entries = self.entries(archive)
                self.assertEqual([e.name for e in entries], ["./", "a.txt", "sub/", "sub\\b.txt"])
                self.assertEqual(sorted(os.listdir(self.path("city"))), sorted(["a.txt", "sub", os.path.basename(package)]))
                os.remove(self.path(package))

    def test_paths_longer_than_max_path(self):
        parts = ["level%d-%s" % (i, "d" * 40) for i in range(7)]
        self.tree("deep", {os.path.join(*parts, "f.txt"): b"deep"})
        self.assertGreater(len(self.dir) + len("\\".join(parts)), 260)
        status, err = self.run_program(["-c", "deep"])
        self.assertEqual(status, 0, err)
        _, archive = self.package("deep.zip")
        z, entries = self.entries(archive)
        self.assertEqual(z.read("\\".join(parts + ["f.txt"])), b"deep")
        self.assertEqual(len(entries), 1 + len(parts) + 1)

    def test_link_to_a_file_carries_the_targets_bytes(self):
        # Archived as the file it leads to, never marked as a link.
        self.tree("city", {"target": b"hello"})
        os.symlink("target", self.path("city", "link"))
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        _, archive = self.package("city.zip")
        z, entries = self.entries(archive)
        self.assertEqual([e.name for e in entries], ["./", "link", "target"])
        self.assertEqual(z.read("link"), b"hello")
        self.assertNotEqual(entries[1].attrs >> 28, 0xA)


class Outputs(WindowsProgramTest):
    def test_output_that_cannot_hold_an_archive_is_refused_without_waiting(self):
        self.tree("city", {"a.txt": b"a" * 100000})
        for make, reason in ((os.mkfifo, "is a named pipe"),):
            with self.subTest(reason=reason):
                make(self.path("city.zip"))
                status, err = self.run_program(["-c", "city"], timeout=60)
                self.assertEqual(status, 2)
                self.assertEqual(Failures.failure(self, err)[0],
                                 "open city.zip: %s; the archive needs a regular file" % reason)
                os.remove(self.path("city.zip"))

    def test_output_link_is_replaced_where_it_points(self):
        self.tree("city", {"a.txt": b"a"})
        self.write("elsewhere/real.zip", b"old")
        os.symlink("elsewhere/real.zip", self.path("city.zip"))
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.islink(self.path("city.zip")))
        data, archive = self.package(os.path.join("elsewhere", "real.zip"))
        self.assertEqual(err, "md5 " + hashlib.md5(data).hexdigest() + "\n")
        self.assertEqual([e.name for e in self.entries(archive)[1]], ["./", "a.txt"])
        self.assertEqual(os.listdir(self.path("elsewhere")), ["real.zip"])

    def test_other_hard_links_of_the_output_keep_what_they_held(self):
        self.tree("city", {"a.txt": b"a"})
        self.write("city.zip", b"old")
        os.link(self.path("city.zip"), self.path("other-name"))
        # A name for the output inside the tree is left out of the archive as well.
        os.link(self.path("city.zip"), self.path("city", "alias"))
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        data, archive = self.package("city.zip")
        self.assertEqual(err, "md5 " + hashlib.md5(data).hexdigest() + "\n")
        with open(self.path("other-name"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual([e.name for e in self.entries(archive)[1]], ["./", "a.txt"])
        self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip", "other-name"])


OPEN_EXE = os.path.abspath(os.environ.get("MAPPACK_OPEN_EXE", os.path.join(os.path.dirname(EXE), "mappack-open.exe")))


class OpenRoundTrip(WindowsProgramTest):
    """mappack-open.exe on packages made by mappack.exe."""

    def run_open(self, args):
        env = {k: v for k, v in os.environ.items() if k not in ("MAPPACK_KEY", "MAPPACK_KEY_FILE")}
        env["MAPPACK_KEY"] = KEY_HEX
        proc = subprocess.run(support.RUNNER + [OPEN_EXE] + args, cwd=self.dir, env=env, capture_output=True,
                              timeout=120)
        self.assertNotIn(b"\r", proc.stdout + proc.stderr, "line ends are bare line feeds")
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    def test_check_list_write_and_extract(self):
        files = {"a.txt": b"alpha", "ro.txt": b"read only", "sub/数据.txt": "名前".encode(),
                 "sub/big.bin": os.urandom((1 << 20) + 7), "B.txt": b""}
        self.tree("city", files, dirs=["sub/inner"])
        os.chmod(self.path("city", "ro.txt"), 0o444)
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        data, archive = self.package("city.zip")

        status, out, err = self.run_open(["-t", "city.zip"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, f"md5 {hashlib.md5(data).hexdigest()}\nok: 8 entries, 5 files, "
                              f"{sum(len(b) for b in files.values())} bytes\n")

        status, out, err = self.run_open(["-l", "city.zip"])
        self.assertEqual((status, err), (0, ""))
        names = [re.fullmatch(r"[df] +\d+ \S+ \S+ (.*)", line).group(1) for line in out.splitlines()]
        self.assertEqual(names, [i.orig_filename for i in zipfile.ZipFile(io.BytesIO(archive)).infolist()])
        self.assertIn("sub\\数据.txt", names)

        status, out, err = self.run_open(["-o", "plain.zip", "city.zip"])
        self.assertEqual((status, out, err), (0, "", ""))
        with open(self.path("plain.zip"), "rb") as f:
            self.assertEqual(f.read(), archive)

        status, out, err = self.run_open(["-x", "out", "city.zip"])
        self.assertEqual((status, out, err), (0, "", ""))
        for rel, content in files.items():
            with self.subTest(rel=rel):
                with open(self.path("out", rel), "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(int(os.stat(self.path("out", rel)).st_mtime), FIXED_TIME)
        self.assertTrue(os.path.isdir(self.path("out", "sub", "inner")))
        self.assertEqual(int(os.stat(self.path("out", "sub")).st_mtime), FIXED_TIME)
        # Read-only is the one permission Windows keeps; Wine shows it as mode 444.
        self.assertEqual(os.stat(self.path("out", "ro.txt")).st_mode & 0o222, 0)
        self.assertNotEqual(os.stat(self.path("out", "a.txt")).st_mode & 0o200, 0)

    def test_a_damaged_package_is_refused_and_leaves_nothing(self):
        self.tree("city", {"a.txt": b"alpha"})
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        data, _ = self.package("city.zip")
        with open(self.path("city.zip"), "wb") as f:
            f.write(data[:-1] + bytes([data[-1] ^ 1]))
        for args in (["-t", "city.zip"], ["-o", "plain.zip", "city.zip"], ["-x", "out", "city.zip"]):
            with self.subTest(args=args):
                status, out, err = self.run_open(args)
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(err, "mappack-open: city.zip: wrong key or damaged package: "
                                      "the authentication tag does not match\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip"])


    def test_links_in_the_directory_are_not_followed(self):
        self.tree("city", {"a.txt": b"alpha", "sub/b.txt": b"beta"})
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        self.write("outside/target", b"keep")
        os.makedirs(self.path("out"))
        os.symlink("../outside", self.path("out", "sub"))
        status, out, err = self.run_open(["-x", "out", "city.zip"])
        self.assertEqual((status, out), (1, ""), err)
        self.assertRegex(err, r"^mappack-open: city\.zip: cannot extract [^\n]*sub[^\n]*a symbolic link[^\n]*\n$")
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["sub"])
        # Wine shows a link to a file as a plain file, or fails to look at it:
        # it may be refused or replaced, but never written through.
        os.remove(self.path("out", "sub"))
        os.symlink("../outside/target", self.path("out", "a.txt"))
        status, out, err = self.run_open(["-x", "out", "city.zip"])
        self.assertEqual(out, "")
        self.assertEqual(os.listdir(self.path("outside")), ["target"])
        with open(self.path("outside", "target"), "rb") as f:
            self.assertEqual(f.read(), b"keep")


class Failures(WindowsProgramTest):
    def failure(self, err):
        """The failure text and the trace lines of a failure block."""
        m = re.fullmatch(r"panic: (.*)\n\ntrace:\n((?:\t\w+\n)+)", err, re.S)
        self.assertIsNotNone(m, err)
        return m.group(1), m.group(2).split()

    def test_missing_root_leaves_an_empty_archive(self):
        status, err = self.run_program(["-c", "nosuch"])
        self.assertEqual(status, 2)
        text, trace = self.failure(err)
        self.assertTrue(text.startswith("lstat nosuch: "), text)
        reason = text[len("lstat nosuch: "):]
        # The system's message, on one line, its line break removed.
        self.assertRegex(reason, r"^\S[^\n]*\S$")
        self.assertEqual(trace[-1], "main")
        with open(self.path("nosuch.zip"), "rb") as f:
            archive = f.read()
        self.assertEqual(len(archive), 22)
        self.assertEqual(archive[:4], b"PK\x05\x06")

    def test_output_path_that_is_a_directory(self):
        self.tree("city", {"a.txt": b"a"})
        os.mkdir(self.path("city.zip"))
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 2)
        self.assertEqual(self.failure(err)[0], "open city.zip: is a directory")

    @unittest.skipIf(os.geteuid() == 0, "Wine lets root write read-only files")
    def test_read_only_output_fails_before_archiving(self):
        self.tree("city", {"a.txt": b"a"})
        self.write("city.zip", b"keep", mode=0o444)
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 2)
        self.assertTrue(self.failure(err)[0].startswith("open city.zip: "), err)
        with open(self.path("city.zip"), "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_named_pipe_is_refused_without_waiting(self):
        self.tree("city", {"a.txt": b"a"})
        os.mkfifo(self.path("city", "fifo"))
        status, err = self.run_program(["-c", "city"], timeout=60)
        self.assertEqual(status, 2)
        self.assertEqual(self.failure(err)[0],
                         "archive city\\fifo: is a named pipe, which cannot be archived")

    def test_link_to_a_directory_opens_and_its_first_read_fails(self):
        self.tree("city", {"a.txt": b"a", "d/x": b"x"})
        os.symlink("d", self.path("city", "e"))
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 2)
        text, trace = self.failure(err)
        self.assertTrue(text.startswith("read city\\e: "), text)
        # The unsealed archive stays, finished: ./, a.txt, d/, d\x and the link's entry with no bytes.
        with open(self.path("city.zip"), "rb") as f:
            archive = f.read()
        z, entries = self.entries(archive)
        self.assertEqual([e.name for e in entries], ["./", "a.txt", "d/", "d\\x", "e"])
        self.assertEqual(entries[-1].attrs >> 16, 0xA1B6)
        self.assertEqual(z.read("e"), b"")

    def test_key_settings(self):
        self.tree("city", {"a.txt": b"a"})
        self.write("key.txt", KEY_HEX.upper().encode() + b"\r\n")
        table = [
            ({}, 2, "sealing key: neither MAPPACK_KEY nor MAPPACK_KEY_FILE is set"),
            ({"MAPPACK_KEY": ""}, 2, "sealing key: MAPPACK_KEY is set but empty"),
            ({"MAPPACK_KEY": KEY_HEX[:-1]}, 2, "sealing key: MAPPACK_KEY must hold exactly 64 hexadecimal digits"),
            ({"MAPPACK_KEY_FILE": "key.txt"}, 0, None),
            ({"MAPPACK_KEY_FILE": wine_name(self.path("key.txt"))}, 0, None),
        ]
        for env, status, message in table:
            with self.subTest(env=env):
                got, err = self.run_program(["-c", "city"], key_env=env)
                self.assertEqual(got, status, err)
                if message is None:
                    self.package("city.zip")
                    os.remove(self.path("city.zip"))
                else:
                    self.assertTrue(self.failure(err)[0].startswith(message), err)
                    self.assertFalse(os.path.exists(self.path("city.zip")))

    def test_key_set_in_cmd(self):
        # The form the README gives for cmd: no space before "&&", or it joins the value.
        self.tree("city", {"a.txt": b"a"})
        env = {k: v for k, v in os.environ.items() if k not in ("MAPPACK_KEY", "MAPPACK_KEY_FILE")}
        command = f"set MAPPACK_KEY={KEY_HEX}&& {wine_name(EXE)} -c city"
        proc = subprocess.run(support.RUNNER + ["cmd", "/c", command], cwd=self.dir, env=env, capture_output=True,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        data, _ = self.package("city.zip")
        self.assertEqual(proc.stderr.decode(), "md5 " + hashlib.md5(data).hexdigest() + "\n")


if __name__ == "__main__":
    unittest.main()
