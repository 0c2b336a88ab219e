"""The program end to end, run in temporary directories.

The same tests run against the Linux build and, under Wine (MAPPACK_RUNNER),
against the Windows build; where the two differ, the table or constant holds
each host's expectation (on_host). What only the Linux build has is marked
posix_only; what only the Windows build has is in windows_e2e_test.py.
"""
import hashlib
import io
import os
import re
import resource
import signal
import struct
import time
import unittest
import zipfile

from mappack_support import EXE, KEY, KEY_HEX, MAGIC, SEP, TempDirTest, host_path, on_host, open_package, posix_only

DESCRIPTION = "地图包路径"
MISSING_PATH = "未输入地图包路径 -c"
LOG_LINE = re.compile(r"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) " + re.escape(MISSING_PATH) + "\n")
DIGEST_LINE = re.compile(r"^md5 ([0-9a-f]{32})\n$")
FIXED_TIME = 1614834368  # 2021-03-04 05:06:08 UTC, an even second

# Windows failure texts end in the system's own words, which differ between
# systems and languages: there only their form is checked, one line.
SYSTEM_WORDS = r"\S[^\n]*\S"
NO_SUCH_FILE = on_host(posix=re.escape("no such file or directory"), windows=SYSTEM_WORDS)
IS_A_DIRECTORY = on_host(posix=re.escape("is a directory"), windows=SYSTEM_WORDS)
PERMISSION_DENIED = on_host(posix=re.escape("permission denied"), windows=SYSTEM_WORDS)
# The program token as Wine passes it is Windows' name for the file.
# A line of a failure's trace: a function or what a layer was doing, and where
# in the sources below src/.
FRAME = r"\t([^\n]+) \(((?:[\w.-]+/)*[\w.-]+\.(?:cpp|h)):([1-9]\d*)\)\n"
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src")
PROGRAM_TOKEN_FORM = on_host(posix=r"^/.*/mappack$", windows=r"^[A-Z]:\\.*mappack\.exe$")
# External attributes of writable files and directories: Windows has only the read-only attribute.
FILE_ATTRS = on_host(posix=0x81A40000, windows=0x81B60000)
DIR_ATTRS = on_host(posix=0x41ED0010, windows=0x41FF0010)
# Nested names are joined with "\" on Windows, which takes the UTF-8 flag.
NESTED_FLAG = on_host(posix=0x0000, windows=0x0800)


def entry_names(archive):
    return zipfile.ZipFile(io.BytesIO(archive)).namelist()


def usage(token):
    return f"Usage of {token}:\n  -c string\n    \t{DESCRIPTION}\n"


def dos_time_and_date(unix_seconds):
    t = time.gmtime(unix_seconds)
    return t.tm_sec // 2 + (t.tm_min << 5) + (t.tm_hour << 11), t.tm_mday + (t.tm_mon << 5) + ((t.tm_year - 1980) << 9)


def md5_line(data):
    return "md5 " + hashlib.md5(data).hexdigest() + "\n"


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


class ProgramTest(TempDirTest):
    def run_program(self, args, cwd=None, **kw):
        """(status, standard error) of a run in cwd (default: the test's directory)."""
        status, out, err = self.run_packager(args, cwd, **kw)
        self.assertEqual(out, b"", "standard output is never written")
        self.assertNotIn(b"\r", err, "line ends are bare line feeds")
        return status, err.decode("utf-8")

    def package(self, rel):
        """The package at rel and the archive inside it."""
        data = self.read(rel)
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
        """Files and directories below root, 0644 and 0755, all of one time."""
        for d in dirs:
            os.makedirs(self.path(root, d), exist_ok=True)
        for rel, data in files.items():
            self.write(os.path.join(root, rel), data, mode=0o644)
        for base, subdirs, names in os.walk(self.path(root), topdown=False):
            for n in subdirs:
                os.chmod(os.path.join(base, n), 0o755)
            for n in subdirs + names:
                os.utime(os.path.join(base, n), (mtime, mtime), follow_symlinks=False)
        os.chmod(self.path(root), 0o755)
        os.utime(self.path(root), (mtime, mtime))

    def failure(self, err):
        """The failure text and the trace of a failure block: its frames as (name, file, line), innermost first,
        and the thread it names, if any."""
        m = re.fullmatch(r"panic: ([^\n]+)\n\ntrace:\n((?:" + FRAME + r")*)"
                         r"(?:\ton the (?P<thread>[\w-]+) thread\n)?\tmain\n", err)
        self.assertIsNotNone(m, err)
        # the trace names places, not addresses (the text itself may hold a temporary path such as .../4bv0xp5a)
        self.assertNotRegex(m.group(2), r"\b0x[0-9a-fA-F]+")
        frames = [(f.group(1), f.group(2), int(f.group(3))) for f in re.finditer(FRAME, m.group(2))]
        return m.group(1), frames, m.group("thread")

    def assert_failure(self, err, pattern):
        """A failure block whose text is all of pattern."""
        text = self.failure(err)[0]
        self.assertRegex(text, "^(?:" + pattern + ")$")

    def assert_only(self, *names):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))


class Success(ProgramTest):
    def test_packages_the_tree_and_reports_the_digest(self):
        big = os.urandom(3 * (1 << 20) + 5)  # several read buffers: the CRC-32 is continued across them
        nested = os.urandom(70000)
        self.tree("maps/city", {"a.txt": b"alpha", "ro.txt": b"read only", ".hidden": b"dot file",
                                "sub/a.txt": b"nested", "sub/b.bin": nested, "B.txt": b"", "big.bin": big},
                  dirs=["sub/inner", "rodir"])
        os.chmod(self.path("maps/city/ro.txt"), 0o444)
        os.chmod(self.path("maps/city/rodir"), 0o555)
        want = [  # byte order, depth first
            ("./", 0x0000, DIR_ATTRS, None),
            (".hidden", 0x0008, FILE_ATTRS, b"dot file"),
            ("B.txt", 0x0008, FILE_ATTRS, b""),
            ("a.txt", 0x0008, FILE_ATTRS, b"alpha"),
            ("big.bin", 0x0008, FILE_ATTRS, big),
            ("ro.txt", 0x0008, 0x81240001, b"read only"),
            ("rodir/", 0x0000, 0x416D0011, None),
            ("sub/", 0x0000, DIR_ATTRS, None),
            ("sub" + SEP + "a.txt", 0x0008 | NESTED_FLAG, FILE_ATTRS, b"nested"),
            ("sub" + SEP + "b.bin", 0x0008 | NESTED_FLAG, FILE_ATTRS, nested),
            ("sub" + SEP + "inner/", 0x0000 | NESTED_FLAG, DIR_ATTRS, None),
        ]
        dos_time, dos_date = dos_time_and_date(FIXED_TIME)
        for map_dir in ("maps/city", "maps/city/", "./maps//city"):
            with self.subTest(map_dir=map_dir):
                status, err = self.run_program(["-c", map_dir])
                self.assertEqual(status, 0, err)
                self.assertRegex(err, DIGEST_LINE)
                data, archive = self.package("city.zip")
                self.assertEqual(err, md5_line(data))
                self.assert_only("city.zip", "maps")
                z, entries = self.entries(archive)
                self.assertEqual([e.name for e in entries], [w[0] for w in want])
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

    def test_two_runs_seal_with_different_nonces(self):
        self.tree("m", {"x": b"same"})
        self.write("m.zip", b"x" * 5000)
        packages, digests = [], []
        for _ in range(2):
            status, err = self.run_program(["-c", "m"])
            self.assertEqual(status, 0, err)
            data, _ = self.package("m.zip")
            self.assertEqual(err, md5_line(data))
            digests.append(err)
            packages.append(data)
        self.assertNotEqual(digests[0], digests[1])
        self.assertNotEqual(packages[0][4:16], packages[1][4:16])
        self.assertEqual(open_package(packages[0]), open_package(packages[1]))
        self.assert_only("m", "m.zip")

    @posix_only("Windows has no permission bits to keep")
    def test_replaces_an_existing_file_and_keeps_its_permission_bits(self):
        self.write("m/x", b"x")
        self.write("m.zip", b"old content" * 1000, mode=0o640)
        status, err = self.run_program(["-c", "m"])
        self.assertEqual(status, 0, err)
        self.assertEqual(os.stat(self.path("m.zip")).st_mode & 0o7777, 0o640)
        self.assertEqual(entry_names(open_package(self.read("m.zip"))), ["./", "x"])

    def test_a_regular_file_as_root_is_one_entry_named_dot(self):
        self.write("notes.txt", b"hello")
        status, err = self.run_program(["-c", "notes.txt"])
        self.assertEqual(status, 0, err)
        z = zipfile.ZipFile(io.BytesIO(open_package(self.read("notes.txt.zip"))))
        self.assertEqual(z.namelist(), ["."])
        self.assertEqual(z.read("."), b"hello")

    def test_an_output_of_the_longest_name_is_sealed(self):
        name = "m" * 251  # the package's name, 255 bytes, is as long as a name can be
        self.write(name + "/x", b"x")
        status, err = self.run_program(["-c", name])
        self.assertEqual(status, 0, err)
        _, entries = self.entries(self.package(name + ".zip")[1])
        self.assertEqual([e.name for e in entries], ["./", "x"])
        self.assert_only(name, name + ".zip")

    def test_chinese_names(self):
        self.tree("城市", {"文件.txt": "内容".encode(), "街道/路.txt": b"road"})
        status, err = self.run_program(["-c", "城市"])
        self.assertEqual(status, 0, err)
        data, archive = self.package("城市.zip")
        self.assertEqual(err, md5_line(data))
        z, entries = self.entries(archive)
        self.assertEqual([(e.name, e.flags) for e in entries],
                         [("./", 0), ("文件.txt", 0x0808), ("街道/", 0x0800), ("街道" + SEP + "路.txt", 0x0808)])
        self.assertEqual(z.read("文件.txt"), "内容".encode())

    def test_key_file_forms(self):
        self.write("m/x", b"x")
        self.write("hex.key", KEY_HEX.encode() + b"\r\n")
        self.write("raw.key", KEY)
        self.write("upper.key", KEY_HEX.upper().encode() + b"\r\n")
        table = [  # the setting as a user would give it: a relative path, or the host's full one
            ("hex.key", host_path(self.path("hex.key"))),
            ("raw.key", host_path(self.path("raw.key"))),
            ("upper.key", "upper.key"),
            ("upper.key", host_path(self.path("upper.key"))),
        ]
        for name, setting in table:
            with self.subTest(name=name, setting=setting):
                status, err = self.run_program(["-c", "m"], key_env={"MAPPACK_KEY_FILE": setting})
                self.assertEqual(status, 0, err)
                data, archive = self.package("m.zip")
                self.assertEqual(err, md5_line(data))
                self.assertEqual(entry_names(archive), ["./", "x"])
                os.remove(self.path("m.zip"))


class OptionsAndUsage(ProgramTest):
    def test_parser_outcomes(self):
        token = host_path(EXE)
        self.assertRegex(token, PROGRAM_TOKEN_FORM)
        u = usage(token)
        table = [
            (["-h"], 0, u),
            (["--help"], 0, u),
            (["--help=yes"], 0, u),
            (["-help=1"], 0, u),
            (["-c", "x", "-h"], 0, u),
            (["-x"], 2, "flag provided but not defined: -x\n" + u),
            (["--xyz=1"], 2, "flag provided but not defined: -xyz\n" + u),
            (["-C", "x"], 2, "flag provided but not defined: -C\n" + u),
            (["-地图"], 2, "flag provided but not defined: -地图\n" + u),
            (["-c"], 2, "flag needs an argument: -c\n" + u),
            (["---c"], 2, "bad flag syntax: ---c\n" + u),
            (["---c", "m"], 2, "bad flag syntax: ---c\n" + u),
            (["-=x"], 2, "bad flag syntax: -=x\n" + u),
            (["-c", "m", "-=v"], 2, "bad flag syntax: -=v\n" + u),
        ]
        for args, want_status, want_err in table:
            with self.subTest(args=args):
                self.assertEqual(self.run_program(args), (want_status, want_err))
                self.assertEqual(os.listdir(self.dir), [])

    @posix_only("a runner cannot pass the token; windows_e2e_test types it in cmd")
    def test_usage_names_the_program_as_typed(self):
        status, out, err = self.run_packager(["-h"], argv0="./tools/mappack")
        self.assertEqual((status, out, err.decode()), (0, b"", usage("./tools/mappack")))

    def test_missing_map_directory_logs_and_creates_nothing(self):
        self.write("m/x")
        table = [[], ["-c", ""], ["-c="], ["m", "-c", "m"], ["maps", "-c", "x"], ["--", "-c", "m"], ["-", "-c", "m"]]
        for args in table:
            # Looked for before the key: the same with a key as without one.
            for key_env in (None, {}):
                with self.subTest(args=args, key_env=key_env):
                    before = time.time()
                    status, err = self.run_program(args, key_env=key_env)
                    after = time.time()
                    self.assertEqual(status, 1)
                    m = LOG_LINE.fullmatch(err)
                    self.assertIsNotNone(m, err)
                    # Local time, to the second.
                    stamp = time.mktime(tuple(int(g) for g in m.groups()) + (0, 0, -1))
                    self.assertGreaterEqual(stamp, int(before) - 1)
                    self.assertLessEqual(stamp, after + 1)
                    self.assert_only("m")

    def test_dash_c_takes_the_next_argument_even_when_it_looks_like_an_option(self):
        self.write("-h/x", b"x")
        status, err = self.run_program(["-c", "-h"])
        self.assertEqual(status, 0, err)
        self.assertEqual(entry_names(self.package("-h.zip")[1]), ["./", "x"])


class Failures(ProgramTest):
    def test_missing_root_leaves_an_empty_archive(self):
        status, err = self.run_program(["-c", "nosuch"])
        self.assertEqual(status, 2)
        self.assert_failure(err, "lstat nosuch: " + NO_SUCH_FILE)
        self.assertEqual(self.read("nosuch.zip"), b"PK\x05\x06" + bytes(18))
        self.assert_only("nosuch.zip")

    def test_a_failed_walk_keeps_what_the_output_held(self):
        # Once an entry is written, the archive so far would be the tree in
        # the clear: the output keeps what it held, or stays absent, and
        # nothing is left beside it.
        self.tree("m", {"a.txt": b"secret a", "c.txt": b"secret c", "d/x": b"secret x"})
        cases = [("a link to a directory", lambda p: os.symlink("d", p),
                  re.escape("read m" + SEP + "b: ") + IS_A_DIRECTORY)]
        # How Wine shows a link that leads nowhere is not the point here.
        cases += on_host(posix=[("a dangling link", lambda p: os.symlink("nowhere", p),
                                 re.escape("open m" + SEP + "b: ") + NO_SUCH_FILE)], windows=[])
        for name, make, failure in cases:
            for before in (b"previous package", None):
                with self.subTest(name, output_existed=before is not None):
                    make(self.path("m", "b"))
                    if before is not None:
                        self.write("m.zip", before)
                    status, err = self.run_program(["-c", "m"])
                    os.remove(self.path("m", "b"))
                    self.assertEqual(status, 2, err)
                    self.assert_failure(err, failure)
                    if before is None:
                        self.assert_only("m")
                    else:
                        self.assertEqual(self.read("m.zip"), before)
                        self.assert_only("m", "m.zip")
                        os.remove(self.path("m.zip"))

    def test_key_problems_end_the_run_before_anything_is_created(self):
        self.write("m/x")
        missing = host_path(self.path("none"))

        def text(t):
            return re.escape("sealing key: " + t)

        digits = text("MAPPACK_KEY must hold exactly 64 hexadecimal digits")
        table = [
            ({}, text("neither MAPPACK_KEY nor MAPPACK_KEY_FILE is set; set one of them to the 32-byte key")),
            ({"MAPPACK_KEY": KEY_HEX, "MAPPACK_KEY_FILE": ""},
             text("MAPPACK_KEY and MAPPACK_KEY_FILE are both set; set only one of them")),
            ({"MAPPACK_KEY": ""}, text("MAPPACK_KEY is set but empty")),
            ({"MAPPACK_KEY": "zz" + KEY_HEX[2:]}, digits),
            ({"MAPPACK_KEY": KEY_HEX[:-2]}, digits),
            ({"MAPPACK_KEY": KEY_HEX[:-1]}, digits),
            ({"MAPPACK_KEY_FILE": missing}, text("MAPPACK_KEY_FILE: open " + missing + ": ") + NO_SUCH_FILE),
        ]
        for env, pattern in table:
            with self.subTest(env=env):
                status, err = self.run_program(["-c", "m"], key_env=env)
                self.assertEqual(status, 2)
                self.assert_failure(err, pattern)
                self.assertNotIn(KEY_HEX[2:40], err)
                self.assert_only("m")

    def test_output_path_that_is_a_directory(self):
        self.write("m/x")
        os.mkdir(self.path("m.zip"))
        status, err = self.run_program(["-c", "m"])
        self.assertEqual(status, 2)
        self.assert_failure(err, re.escape("open m.zip: is a directory"))
        self.assert_only("m", "m.zip")

    def test_output_path_that_cannot_hold_an_archive(self):
        self.write("m/x", b"x" * 200000)
        for make, reason in ((lambda p: os.symlink("/dev/null", p), "is a character device"),
                             (os.mkfifo, "is a named pipe")):
            with self.subTest(reason=reason):
                make(self.path("m.zip"))
                status, err = self.run_program(["-c", "m"], timeout=30)
                self.assertEqual(status, 2)
                self.assert_failure(err, re.escape("open m.zip: %s; the archive needs a regular file" % reason))
                self.assert_only("m", "m.zip")
                os.remove(self.path("m.zip"))

    @unittest.skipIf(os.geteuid() == 0, "root writes read-only files, under Wine too")
    def test_a_read_only_output_fails_before_archiving(self):
        self.write("m/x", b"x")
        self.write("m.zip", b"keep", mode=0o444)
        status, err = self.run_program(["-c", "m"])
        self.assertEqual(status, 2)
        self.assert_failure(err, "open m.zip: " + PERMISSION_DENIED)
        self.assertEqual(self.read("m.zip"), b"keep")
        self.assert_only("m", "m.zip")

    def test_a_closed_error_stream_does_not_stop_the_replacement(self):
        self.write("m/x", b"x")
        r, w = os.pipe()
        os.close(r)
        try:
            status, _, _ = self.run_packager(["-c", "m"], stdout=None, stderr=w, timeout=30)
        finally:
            os.close(w)
        self.assertEqual(status, 0)
        self.assertEqual(entry_names(open_package(self.read("m.zip"))), ["./", "x"])

    def test_link_to_a_directory_fails_on_the_first_read(self):
        self.tree("m", {"a.txt": b"a", "d/x": b"x"})
        os.symlink("d", self.path("m/e"))
        self.write("m.zip", b"previous package")
        status, err = self.run_program(["-c", "m"])
        self.assertEqual(status, 2)
        self.assert_failure(err, re.escape("read m" + SEP + "e: ") + IS_A_DIRECTORY)
        # Entries were written before the failure: the output keeps what it held.
        self.assertEqual(self.read("m.zip"), b"previous package")
        self.assert_only("m", "m.zip")

    def test_special_files_end_the_run_without_hanging(self):
        cases = [("fifo", lambda p: os.mkfifo(p), "is a named pipe"),
                 ("dev", lambda p: os.symlink("/dev/zero", p), "is a character device"),
                 ("pipe-link", lambda p: (os.mkfifo(p + ".target"), os.symlink(p + ".target", p)), "is a named pipe")]
        for name, make, reason in cases:
            with self.subTest(name=name):
                root = self.path("m-" + name)
                os.makedirs(root)
                self.write("m-%s/a" % name, b"a")
                make(os.path.join(root, "b"))
                status, err = self.run_program(["-c", "m-" + name], timeout=30)
                self.assertEqual(status, 2, err)
                text = "archive m-%s%sb: %s, which cannot be archived" % (name, SEP, reason)
                self.assert_failure(err, re.escape(text))
                # Nothing held the output's name, and nothing does now.
                self.assertFalse(os.path.exists(self.path("m-%s.zip" % name)))

    def assert_origin(self, frame):
        """A frame that names a real place in the sources, one that makes a failure."""
        name, file, line = frame
        self.assertFalse(os.path.isabs(file), frame)
        with open(os.path.join(SOURCES, file), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertLessEqual(line, len(lines), frame)
        self.assertRegex(lines[line - 1], r"\b(?:fail|refuse|\w*Failure|\w*Fail)\(", frame)
        self.assertRegex(name, r"^\w+$", frame)

    @posix_only("the pipes are made on the Linux side; how Wine lists them is not the point here")
    def test_the_trace_names_where_the_failure_was_made(self):
        # Deep in the walk: found while visiting a file two folders down, and
        # at the root itself; and the key's failure, which the file system's caused.
        self.write("deep/sub/inner/a", b"a")
        self.write("deep/sub/inner/c", b"c")
        self.write("deep/z", b"z")
        os.mkfifo(self.path("deep/sub/inner/b"))
        os.mkfifo(self.path("lone"))
        for args, key in ((["-c", "deep"], None), (["-c", "lone"], None),
                          (["-c", "deep"], {"MAPPACK_KEY_FILE": self.path("no-such-key")})):
            with self.subTest(args=args, key=key):
                status, err = self.run_program(args, timeout=30, key_env=key)
                self.assertEqual(status, 2, err)
                _, frames, thread = self.failure(err)
                self.assertGreaterEqual(len(frames), 2, err)
                self.assert_origin(frames[0])
                # Met on the main thread: none named.
                self.assertIsNone(thread, err)
                for name, file, line in frames[1:]:
                    self.assertTrue(os.path.isfile(os.path.join(SOURCES, file)), err)
                    self.assertGreater(line, 0)

    @posix_only("a limit on the file size is a POSIX resource limit")
    def test_failed_write_of_the_package_keeps_what_the_output_held(self):
        self.write("m/data", os.urandom(5000))
        # A file-size limit just short of the package's size.
        status, _, _ = self.run_packager(["-c", "m"])
        self.assertEqual(status, 0)
        limit = os.path.getsize(self.path("m.zip")) - 16

        def limit_file_size():
            # SIGXFSZ keeps its default action: the program must not die of it.
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        for previous in (None, b"previous content"):
            with self.subTest(previous=previous):
                if previous is None:
                    os.remove(self.path("m.zip"))
                else:
                    self.write("m.zip", previous)
                status, _, err = self.run_packager(["-c", "m"], preexec_fn=limit_file_size, timeout=60)
                self.assertEqual(status, 2, err)
                # The file that failed is the package being written, not the output.
                self.assertIn(b"panic: write temporary file beside m.zip: file too large\n", err)
                # Met on the thread that writes the blocks, and told so.
                _, frames, thread = self.failure(err.decode("utf-8"))
                self.assert_origin(frames[0])
                self.assertEqual(thread, "writer")
                self.assertNotIn(b"md5 ", err)
                if previous is None:
                    self.assert_only("m")
                else:
                    self.assertEqual(self.read("m.zip"), previous)
                    self.assert_only("m", "m.zip")


class Links(ProgramTest):
    def test_an_output_link_is_replaced_where_it_points(self):
        self.write("m/x", b"x")
        self.write("elsewhere/real.zip", b"old")
        os.symlink("elsewhere/real.zip", self.path("m.zip"))
        status, err = self.run_program(["-c", "m"])
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.islink(self.path("m.zip")))
        data, archive = self.package("elsewhere/real.zip")
        self.assertEqual(err, md5_line(data))
        self.assertEqual(entry_names(archive), ["./", "x"])
        self.assertEqual(os.listdir(self.path("elsewhere")), ["real.zip"])

    def test_other_hard_links_of_the_output_keep_what_they_held(self):
        # (what the output held, its other names); a name inside the tree is left out of the archive too.
        table = [(b"old", ["other-name"]), (b"", ["m/alias"]), (b"old", ["other-name", "m/alias"])]
        for held, links in table:
            with self.subTest(held=held, links=links):
                for rel in ("m.zip", "other-name", "m/alias"):
                    if os.path.exists(self.path(rel)):
                        os.remove(self.path(rel))
                self.write("m/a", b"a")
                self.write("m.zip", held)
                for rel in links:
                    os.link(self.path("m.zip"), self.path(rel))
                status, err = self.run_program(["-c", "m"])
                self.assertEqual(status, 0, err)
                data, archive = self.package("m.zip")
                self.assertEqual(err, md5_line(data))
                self.assertEqual(entry_names(archive), ["./", "a"])
                for rel in links:
                    self.assertEqual(self.read(rel), held, rel)
                self.assert_only("m", "m.zip", *[rel for rel in links if "/" not in rel])


class SelfInclusion(ProgramTest):
    def test_the_output_never_archives_itself(self):
        self.write("big", os.urandom(3 << 20))
        self.write("sub/x", b"x")
        cwd_name = os.path.basename(self.dir)
        for map_dir, out_name in ((".", "..zip"), ("./", "..zip"), ("../" + cwd_name, cwd_name + ".zip")):
            with self.subTest(map_dir=map_dir):
                status, err = self.run_program(["-c", map_dir], timeout=60)
                self.assertEqual(status, 0, err)
                _, archive = self.package(out_name)
                names = entry_names(archive)
                self.assertEqual(names, ["./", "big", "sub/", "sub" + SEP + "x"])
                self.assertNotIn(out_name, names)
                self.assertFalse(any(n.startswith(".") and n.endswith("tmp") for n in names), names)
                self.assertLess(len(archive), (3 << 20) + 4096 + 2 * os.path.getsize(self.path("sub/x")) + 4096)
                self.assert_only("big", "sub", out_name)
                os.remove(self.path(out_name))


if __name__ == "__main__":
    unittest.main()
