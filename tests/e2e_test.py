"""The program end to end, run in temporary directories."""
import hashlib
import io
import os
import re
import resource
import signal
import struct
import subprocess
import unittest
import zipfile

from mappack_support import EXE, KEY, KEY_HEX, TempDirTest, open_package, run

USAGE = "Usage of {}:\n  -c string\n    \t地图包路径\n"
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 未输入地图包路径 -c\n$")
DIGEST_LINE = re.compile(r"^md5 ([0-9a-f]{32})\n$")


def entry_names(archive):
    return zipfile.ZipFile(io.BytesIO(archive)).namelist()


class Success(TempDirTest):
    def test_packages_the_tree_and_reports_the_digest(self):
        self.write("maps/city/a.txt", b"abc")
        self.write("maps/city/sub/b.bin", os.urandom(70000))
        for map_dir in ("maps/city", "maps/city/", "./maps//city"):
            status, out, err = run(["-c", map_dir], cwd=self.dir)
            self.assertEqual((status, out), (0, b""), err)
            digest = DIGEST_LINE.match(err.decode())
            self.assertIsNotNone(digest, err)
            package = self.read("city.zip")
            self.assertEqual(hashlib.md5(package).hexdigest(), digest.group(1))
            archive = open_package(package)
            self.assertEqual(len(package), len(archive) + 32)
            self.assertEqual(entry_names(archive), ["./", "a.txt", "sub/", "sub/b.bin"])
            self.assertEqual(sorted(os.listdir(self.dir)), ["city.zip", "maps"])

    def test_two_runs_seal_with_different_nonces(self):
        self.write("m/x", b"same")
        packages, digests = [], []
        for _ in range(2):
            status, _, err = run(["-c", "m"], cwd=self.dir)
            self.assertEqual(status, 0, err)
            digests.append(err)
            packages.append(self.read("m.zip"))
        self.assertNotEqual(digests[0], digests[1])
        self.assertNotEqual(packages[0][4:16], packages[1][4:16])
        self.assertEqual(open_package(packages[0]), open_package(packages[1]))

    def test_replaces_an_existing_file_and_keeps_its_permission_bits(self):
        self.write("m/x", b"x")
        self.write("m.zip", b"old content" * 1000, mode=0o640)
        status, _, err = run(["-c", "m"], cwd=self.dir)
        self.assertEqual(status, 0, err)
        self.assertEqual(os.stat(self.path("m.zip")).st_mode & 0o7777, 0o640)
        self.assertEqual(entry_names(open_package(self.read("m.zip"))), ["./", "x"])

    def test_a_regular_file_as_root_is_one_entry_named_dot(self):
        self.write("notes.txt", b"hello")
        status, _, err = run(["-c", "notes.txt"], cwd=self.dir)
        self.assertEqual(status, 0, err)
        z = zipfile.ZipFile(io.BytesIO(open_package(self.read("notes.txt.zip"))))
        self.assertEqual(z.namelist(), ["."])
        self.assertEqual(z.read("."), b"hello")

    def test_an_output_of_the_longest_name_is_sealed(self):
        name = "m" * 251  # the package's name, 255 bytes, is as long as a name can be
        self.write(name + "/x", b"x")
        status, _, err = run(["-c", name], cwd=self.dir)
        self.assertEqual(status, 0, err)
        self.assertEqual(entry_names(open_package(self.read(name + ".zip"))), ["./", "x"])
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([name, name + ".zip"]))

    def test_key_file_forms(self):
        self.write("m/x", b"x")
        for name, content in (("hex", KEY_HEX.encode() + b"\r\n"), ("raw", KEY)):
            key_file = self.write("keys/" + name, content)
            status, _, err = run(["-c", "m"], cwd=self.dir, key_env={"MAPPACK_KEY_FILE": key_file})
            self.assertEqual(status, 0, err)
            self.assertEqual(entry_names(open_package(self.read("m.zip"))), ["./", "x"])


class OptionsAndUsage(TempDirTest):
    def test_parser_outcomes(self):
        prog = os.path.abspath(EXE)
        usage = USAGE.format(prog)
        table = [
            (["-h"], 0, usage),
            (["--help=yes"], 0, usage),
            (["-x"], 2, "flag provided but not defined: -x\n" + usage),
            (["-c"], 2, "flag needs an argument: -c\n" + usage),
            (["---c", "m"], 2, "bad flag syntax: ---c\n" + usage),
            (["-c", "m", "-=v"], 2, "bad flag syntax: -=v\n" + usage),
        ]
        for args, want_status, want_err in table:
            with self.subTest(args=args):
                status, out, err = run(args, cwd=self.dir)
                self.assertEqual((status, out, err.decode()), (want_status, b"", want_err))
                self.assertEqual(os.listdir(self.dir), [])

    def test_usage_names_the_program_as_typed(self):
        status, _, err = run(["-h"], cwd=self.dir, argv0="./tools/mappack")
        self.assertEqual((status, err.decode()), (0, USAGE.format("./tools/mappack")))

    def test_missing_map_directory_logs_and_creates_nothing(self):
        for args in ([], ["-c", ""], ["-c="], ["m", "-c", "m"], ["--", "-c", "m"], ["-", "-c", "m"]):
            with self.subTest(args=args):
                self.write("m/x")
                status, out, err = run(args, cwd=self.dir, key_env={})
                self.assertEqual((status, out), (1, b""))
                self.assertRegex(err.decode(), LOG_LINE)
                self.assertEqual(os.listdir(self.dir), ["m"])

    def test_dash_c_takes_the_next_argument_even_when_it_looks_like_an_option(self):
        self.write("-h/x", b"x")
        status, _, err = run(["-c", "-h"], cwd=self.dir)
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.exists(self.path("-h.zip")))


class Failures(TempDirTest):
    def assert_failure_block(self, err, first_line):
        text = err.decode()
        self.assertTrue(text.startswith("panic: " + first_line + "\n\n"), text)
        self.assertNotIn("0x", text)  # the trace names calls, not addresses

    def assert_only(self, *names):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def test_missing_root_leaves_an_empty_archive(self):
        status, out, err = run(["-c", "nosuch"], cwd=self.dir)
        self.assertEqual((status, out), (2, b""))
        self.assert_failure_block(err, "lstat nosuch: no such file or directory")
        self.assertEqual(self.read("nosuch.zip"), b"PK\x05\x06" + bytes(18))
        self.assert_only("nosuch.zip")

    def test_key_problems_end_the_run_before_anything_is_created(self):
        self.write("m/x")
        bad_hex = "zz" + KEY_HEX[2:]
        table = [
            ({}, "neither MAPPACK_KEY nor MAPPACK_KEY_FILE is set"),
            ({"MAPPACK_KEY": KEY_HEX, "MAPPACK_KEY_FILE": ""}, "both set"),
            ({"MAPPACK_KEY": ""}, "MAPPACK_KEY is set but empty"),
            ({"MAPPACK_KEY": bad_hex}, "MAPPACK_KEY must hold exactly 64 hexadecimal digits"),
            ({"MAPPACK_KEY": KEY_HEX[:-2]}, "MAPPACK_KEY must hold exactly 64 hexadecimal digits"),
            ({"MAPPACK_KEY_FILE": self.path("none")}, "no such file or directory"),
        ]
        for env, mention in table:
            with self.subTest(env=env):
                status, out, err = run(["-c", "m"], cwd=self.dir, key_env=env)
                self.assertEqual((status, out), (2, b""))
                self.assertTrue(err.startswith(b"panic: sealing key: "), err)
                self.assertIn(mention, err.decode())
                self.assertNotIn(KEY_HEX[2:40], err.decode())
                self.assert_only("m")

    def test_output_path_that_is_a_directory(self):
        self.write("m/x")
        os.mkdir(self.path("m.zip"))
        status, _, err = run(["-c", "m"], cwd=self.dir)
        self.assertEqual(status, 2)
        self.assert_failure_block(err, "open m.zip: is a directory")
        self.assert_only("m", "m.zip")

    def test_output_path_that_cannot_hold_an_archive(self):
        self.write("m/x", b"x" * 200000)
        for make, reason in ((lambda p: os.symlink("/dev/null", p), "is a character device"),
                             (os.mkfifo, "is a named pipe")):
            with self.subTest(reason=reason):
                make(self.path("m.zip"))
                status, _, err = run(["-c", "m"], cwd=self.dir, timeout=30)
                self.assertEqual(status, 2)
                self.assert_failure_block(err, "open m.zip: %s; the archive needs a regular file" % reason)
                self.assert_only("m", "m.zip")
                os.remove(self.path("m.zip"))

    def test_a_closed_error_stream_does_not_stop_the_replacement(self):
        self.write("m/x", b"x")
        r, w = os.pipe()
        os.close(r)
        try:
            env = dict(os.environ, MAPPACK_KEY=KEY_HEX)
            env.pop("MAPPACK_KEY_FILE", None)
            status = subprocess.run([os.path.abspath(EXE), "-c", "m"], cwd=self.dir, env=env, stderr=w,
                                    timeout=30).returncode
        finally:
            os.close(w)
        self.assertEqual(status, 0)
        self.assertEqual(entry_names(open_package(self.read("m.zip"))), ["./", "x"])

    def test_link_to_a_directory_fails_on_the_first_read(self):
        self.write("m/a", b"a")
        os.mkdir(self.path("m/d"))
        os.symlink("d", self.path("m/e"))
        status, _, err = run(["-c", "m"], cwd=self.dir)
        self.assertEqual(status, 2)
        self.assert_failure_block(err, "read m/e: is a directory")
        # The archive as far as it was written, finished and readable.
        names = entry_names(self.read("m.zip"))
        self.assertEqual(names, ["./", "a", "d/", "e"])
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
                status, _, err = run(["-c", "m-" + name], cwd=self.dir, timeout=30)
                self.assertEqual(status, 2, err)
                self.assert_failure_block(err, "archive m-%s/b: %s, which cannot be archived" % (name, reason))
                self.assertEqual(entry_names(self.read("m-%s.zip" % name)), ["./", "a"])

    def test_failed_write_of_the_package_keeps_what_the_output_held(self):
        self.write("m/data", os.urandom(5000))
        # A file-size limit just short of the package's size.
        status, _, _ = run(["-c", "m"], cwd=self.dir)
        self.assertEqual(status, 0)
        limit = os.path.getsize(self.path("m.zip")) - 16

        def limit_file_size():
            # SIGXFSZ keeps its default action: the program must not die of it.
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        env = dict(os.environ, MAPPACK_KEY=KEY_HEX)
        env.pop("MAPPACK_KEY_FILE", None)
        for previous in (None, b"previous content"):
            with self.subTest(previous=previous):
                if previous is None:
                    os.remove(self.path("m.zip"))
                else:
                    self.write("m.zip", previous)
                proc = subprocess.run([os.path.abspath(EXE), "-c", "m"], cwd=self.dir, env=env, capture_output=True,
                                      preexec_fn=limit_file_size, timeout=60)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                # The file that failed is the package being written, not the output.
                self.assertIn(b"panic: write temporary file beside m.zip: file too large\n", proc.stderr)
                self.assertNotIn(b"md5 ", proc.stderr)
                if previous is None:
                    self.assert_only("m")
                else:
                    self.assertEqual(self.read("m.zip"), previous)
                    self.assert_only("m", "m.zip")


class Links(TempDirTest):
    def test_an_output_link_is_replaced_where_it_points(self):
        self.write("m/x", b"x")
        os.mkdir(self.path("elsewhere"))
        self.write("elsewhere/real.zip", b"old")
        os.symlink("elsewhere/real.zip", self.path("m.zip"))
        status, _, err = run(["-c", "m"], cwd=self.dir)
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.islink(self.path("m.zip")))
        self.assertEqual(entry_names(open_package(self.read("elsewhere/real.zip"))), ["./", "x"])
        self.assertEqual(sorted(os.listdir(self.path("elsewhere"))), ["real.zip"])

    def test_other_hard_links_of_the_output_keep_what_they_held(self):
        self.write("m/x", b"x")
        self.write("m.zip", b"old")
        os.link(self.path("m.zip"), self.path("other-name"))
        status, _, err = run(["-c", "m"], cwd=self.dir)
        self.assertEqual(status, 0, err)
        package = self.read("m.zip")
        self.assertEqual(self.read("other-name"), b"old")
        self.assertEqual(entry_names(open_package(package)), ["./", "x"])
        self.assertEqual(hashlib.md5(package).hexdigest(), DIGEST_LINE.match(err.decode()).group(1))
        self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip", "other-name"])


class SelfInclusion(TempDirTest):
    def test_the_output_never_archives_itself(self):
        self.write("big", os.urandom(3 << 20))
        self.write("sub/x", b"x")
        cwd_name = os.path.basename(self.dir)
        for map_dir, out_name in ((".", "..zip"), ("./", "..zip"), ("../" + cwd_name, cwd_name + ".zip")):
            with self.subTest(map_dir=map_dir):
                status, _, err = run(["-c", map_dir], cwd=self.dir, timeout=60)
                self.assertEqual(status, 0, err)
                archive = open_package(self.read(out_name))
                names = entry_names(archive)
                self.assertNotIn(out_name, names)
                self.assertFalse(any(n.startswith(".") and n.endswith("tmp") for n in names), names)
                self.assertIn("big", names)
                self.assertLess(len(archive), (3 << 20) + 4096 + 2 * os.path.getsize(self.path("sub/x")) + 4096)
                os.remove(self.path(out_name))

    def test_a_hard_link_to_the_output_is_left_out_too(self):
        self.write("m/a", b"a")
        self.write("m.zip", b"")
        os.link(self.path("m.zip"), self.path("m/alias"))
        status, _, err = run(["-c", "m"], cwd=self.dir)
        self.assertEqual(status, 0, err)
        self.assertEqual(entry_names(open_package(self.read("m.zip"))), ["./", "a"])


if __name__ == "__main__":
    unittest.main()
