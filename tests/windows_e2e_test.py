"""End-to-end tests of what only the Windows program has, run from Linux under Wine.

MAPPACK_EXE names mappack.exe and MAPPACK_RUNNER the Wine loader
(/usr/lib/wine/wine64); scripts/windows-test.sh sets both, a Wine prefix and a
running wineserver. What both hosts share (options, the log line, packaging,
failures, key settings, mappack-open) runs from e2e_test.py and
open_e2e_test.py, against this program too. Where Wine shows something
differently from Windows, the tests check what Wine can show; docs/windows.md
lists the differences.
"""
import os
import shlex
import subprocess
import unittest

from e2e_test import DESCRIPTION, ProgramTest, md5_line, usage
from mappack_support import EXE, KEY_HEX, RUNNER, key_environment, wine_name

if not RUNNER:
    raise unittest.SkipTest("set MAPPACK_RUNNER to the Wine loader to run the Windows program")


class CommandLine(ProgramTest):
    def test_usage_names_the_program_as_typed_in_cmd(self):
        exe_dir = os.path.dirname(EXE)
        for typed in ("mappack", "mappack.exe", ".\\mappack"):
            with self.subTest(typed=typed):
                proc = subprocess.run(RUNNER + ["cmd", "/c", typed, "-h"], cwd=exe_dir, capture_output=True,
                                      timeout=120)
                self.assertEqual((proc.returncode, proc.stderr.decode()), (0, usage(typed)))

    def test_a_console_shows_the_chinese_text(self):
        # Under a terminal the error stream is a console: the text must arrive as
        # characters, not as UTF-8 bytes read in the console's code page.
        command = " ".join(shlex.quote(a) for a in RUNNER + [EXE, "-h"])
        proc = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=self.dir, capture_output=True,
                              timeout=120, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(proc.returncode, 0, proc.stdout)
        shown = proc.stdout.decode("utf-8", errors="replace")
        self.assertIn(DESCRIPTION, shown)
        self.assertIn("Usage of ", shown)

    def test_key_set_in_cmd(self):
        # The form the README gives for cmd: no space before "&&", or it joins the value.
        self.tree("city", {"a.txt": b"a"})
        command = f"set MAPPACK_KEY={KEY_HEX}&& {wine_name(EXE)} -c city"
        proc = subprocess.run(RUNNER + ["cmd", "/c", command], cwd=self.dir, env=key_environment({}),
                              capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        data, _ = self.package("city.zip")
        self.assertEqual(proc.stderr.decode(), md5_line(data))


class WindowsNames(ProgramTest):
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
        self.assert_only("city.zip", "maps")

    def test_a_trailing_backslash_puts_the_package_inside_the_tree(self):
        # "city\" gives city\.zip inside the walked directory, which leaves it out.
        self.tree("city", {"a.txt": b"a", "sub/b.txt": b"b"})
        status, err = self.run_program(["-c", "city\\"])
        self.assertEqual(status, 0, err)
        _, entries = self.entries(self.package(os.path.join("city", ".zip"))[1])
        self.assertEqual([e.name for e in entries], ["./", "a.txt", "sub/", "sub\\b.txt"])
        self.assertEqual(sorted(os.listdir(self.path("city"))), [".zip", "a.txt", "sub"])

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

    def test_folders_far_above_the_walk_are_walked_on_after_it_comes_back(self):
        # Far above the walk a folder keeps no paths, and takes them back when
        # the walk returns to it: what is left in it must come out whole.
        depth = 40
        files = {os.path.join(*["d"] * depth, "leaf"): b"leaf"}
        for k in (0, 5, 20, depth - 1):
            files[os.path.join(*["d"] * k, "z")] = b"z%d" % k
            files[os.path.join(*["d"] * k, "zz", "f")] = b"zz%d" % k
        self.tree("deep", files)
        status, err = self.run_program(["-c", "deep"])
        self.assertEqual(status, 0, err)
        _, archive = self.package("deep.zip")
        z, entries = self.entries(archive)
        self.assertEqual(z.read("\\".join(["d"] * depth + ["leaf"])), b"leaf")
        for k in (0, 5, 20, depth - 1):
            self.assertEqual(z.read("\\".join(["d"] * k + ["z"])), b"z%d" % k)
            self.assertEqual(z.read("\\".join(["d"] * k + ["zz", "f"])), b"zz%d" % k)
        self.assertEqual(len(entries), 1 + depth + 1 + 4 * 3)


class LinksUnderWine(ProgramTest):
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

    def test_a_link_to_a_file_in_the_extraction_directory_is_not_written_through(self):
        # Wine shows a link to a file as a plain file, or fails to look at it:
        # it may be refused or replaced, but never written through.
        self.tree("city", {"a.txt": b"alpha", "sub/b.txt": b"beta"})
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        self.write("outside/target", b"keep")
        os.makedirs(self.path("out"))
        os.symlink("../outside/target", self.path("out", "a.txt"))
        status, out, err = self.run_opener(["-x", "out", "city.zip"])
        self.assertEqual(out, b"")
        self.assertNotIn(b"\r", err)
        self.assertEqual(os.listdir(self.path("outside")), ["target"])
        self.assertEqual(self.read("outside/target"), b"keep")



class Updates(ProgramTest):
    def test_merge_and_update_over_an_installed_tree(self):
        self.tree("city", {"a.txt": b"alpha", "sub/b.txt": b"beta", "new/c.txt": b"gamma"})
        status, err = self.run_program(["-c", "city"])
        self.assertEqual(status, 0, err)
        self.write("out/a.txt", b"old alpha")
        self.write("out/sub/b.txt", b"old beta")
        self.write("out/mine.txt", b"the user's")
        status, out, err = self.run_opener(["-x", "out", "city.zip"])
        self.assertEqual((status, out, err), (0, b"", b""))
        for rel, content in {"a.txt": b"alpha", "sub/b.txt": b"beta", "new/c.txt": b"gamma",
                             "mine.txt": b"the user's"}.items():
            self.assertEqual(self.read(os.path.join("out", rel)), content)
        # No exchange of two folders here: two renames, and the run says so.
        status, out, err = self.run_opener(["-u", "out", "city.zip"])
        self.assertEqual((status, out), (0, b""), err)
        self.assertEqual(err, b"mappack-open: out: this file system cannot exchange two folders in one step; "
                              b"the old tree was moved aside and the new one renamed into its place\n")
        self.assertFalse(os.path.exists(self.path("out", "mine.txt")))
        self.assertEqual(self.read(os.path.join("out", "new", "c.txt")), b"gamma")
        self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip", "out"])


if __name__ == "__main__":
    unittest.main()
