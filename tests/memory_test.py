"""Peak memory of a whole run on a tree of several GiB, and of libmappack
opening the package it made: bounded by a fixed amount plus a little per
entry, never by the size of the data, and on a deep tree never by a path
kept per level."""
import os
import subprocess
import unittest

from mappack_support import EXE, TempDirTest, key_environment, start

GiB = 1 << 30
# The packager's block ring (16 MiB) and the rest of a run's fixed needs.
FIXED_BOUND = 40 << 20
PER_ENTRY = 100
# The example program built against the library (tests/CMakeLists.txt).
EXAMPLE = os.environ.get("MAPPACK_EXAMPLE_EXE")


def peak_of(args, env):
    """Status and peak RSS in bytes of one process."""
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(args, env=env, stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        err = proc.stderr.read()
        proc.stderr.close()
    return proc.returncode, usage.ru_maxrss * 1024, err  # KiB on Linux


def packed_peak(test, tree, **extra):
    """Runs mappack on tree; returns its own peak RSS in bytes. Taken from the
    child's own usage, not the process's children as a whole, so that one
    test's run does not count in another's."""
    with open(os.path.join(test.dir, "stderr"), "w+b") as err:
        proc = start(EXE, ["-c", tree], test.dir, env=dict(key_environment(), **extra), stdout=subprocess.DEVNULL,
                     stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        test.assertEqual(proc.returncode, 0, err.read())
    return usage.ru_maxrss * 1024  # KiB on Linux


class PeakMemory(TempDirTest):
    def test_several_gib_in_bounded_memory(self):
        tree = self.path("tree")
        # Sparse files: gigabytes to archive without gigabytes of disk for the input.
        for i, size in enumerate((2 * GiB, GiB + 12345, 64 << 20)):
            p = self.write("tree/big/f%d" % i)
            os.truncate(p, size)
        entries = 3 + 3  # the files, ./, big/ and small/
        for d in range(40):
            for f in range(250):
                self.write("tree/small/d%02d/f%03d" % (d, f), b"x" * (f % 7))
            entries += 251
        peak = packed_peak(self, tree)
        package = os.path.getsize(self.path("tree.zip"))
        self.assertGreater(package, 3 * GiB + (64 << 20))
        bound = FIXED_BOUND + PER_ENTRY * entries
        self.assertLess(peak, bound, "peak RSS %.1f MiB for %d entries, bound %.1f MiB"
                        % (peak / 2**20, entries, bound / 2**20))
        if not EXAMPLE:
            self.skipTest("MAPPACK_EXAMPLE_EXE is not set")
        env = key_environment()
        # A verified open reads every byte of the package; the handle keeps the index.
        for flags in ([], ["-n"]):
            with self.subTest(flags=flags):
                status, peak, err = peak_of([EXAMPLE] + flags + [self.path("tree.zip")], env)
                self.assertEqual(status, 0, err)
                self.assertLess(peak, bound, "libmappack: peak RSS %.1f MiB for %d entries, bound %.1f MiB"
                                % (peak / 2**20, entries, bound / 2**20))

    def test_a_deep_tree_costs_no_path_per_level(self):
        # Every entry carries its whole name, so the central records hold the
        # square of the depth in names, and each open folder its path: twice
        # the names' bytes. A path per entry of every level costs four times.
        depth = 5000
        make_chain(self.path("deep"), depth)
        names = sum(2 * k for k in range(depth + 1))
        try:
            peak = packed_peak(self, self.path("deep"))
        finally:
            # Deeper than a recursive removal has frames for.
            subprocess.run(["rm", "-rf", "--", self.path("deep")], check=True)
        bound = FIXED_BOUND + PER_ENTRY * (depth + 1) + 2 * names
        self.assertLess(peak, bound, "peak RSS %.1f MiB at depth %d, bound %.1f MiB"
                        % (peak / 2**20, depth, bound / 2**20))


def make_chain(root, depth, files=()):
    """root/d/d/.../d, depth levels, each also holding the given files: made
    relative to an open parent, as the paths pass the system's limit."""
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        for name in files:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        os.mkdir("d", dir_fd=fd)
        inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    os.close(fd)


class SpilledCentralRecords(TempDirTest):
    """Central records past the threshold go to a file and are read back."""

    def plain_archive(self, tree, threshold):
        extra = {} if threshold is None else {"MAPPACK_TEST_SPILL_THRESHOLD": str(threshold)}
        packed_peak(self, tree, **extra)
        package = tree + ".zip"
        status, _, err = self.run_opener(["-t", package])
        self.assertEqual(status, 0, err)
        plain = self.path("plain.zip")
        status, _, err = self.run_opener(["-o", plain, package])
        self.assertEqual(status, 0, err)
        with open(plain, "rb") as f:
            return f.read()

    def test_spilled_records_give_the_same_archive_byte_for_byte(self):
        tree = self.path("tree")
        for d in range(12):
            for f in range(25):
                self.write("tree/d%02d/f%02d" % (d, f), b"x" * (d * f % 9))
            # Names of every length up to the longest, and one needing the UTF-8 flag.
            self.write("tree/d%02d/%s" % (d, "n" * (20 * d + 1)), b"long")
            self.write("tree/d%02d/\u00e9t\u00e9%d" % (d, d), b"utf-8")
        os.makedirs(self.path("tree/empty/below"))
        kept = self.plain_archive(tree, None)
        self.assertGreater(len(kept), 20000)
        # Everything spilled, chunks of one record, of a few, of many, and
        # nothing spilled (the threshold above the records' size).
        for threshold in (0, 1, 300, 4000, 1 << 20):
            with self.subTest(threshold=threshold):
                self.assertEqual(self.plain_archive(tree, threshold), kept)
        self.assertEqual(sorted(os.listdir(self.dir)), ["plain.zip", "stderr", "tree", "tree.zip"])

    def test_a_deep_tree_costs_neither_its_names_nor_a_path_per_level(self):
        # 10,000 levels hold 100 MB of names in their central records, which
        # go to the spill file; the walk keeps one path.
        depth = 10000
        make_chain(self.path("deep"), depth)
        try:
            peak = packed_peak(self, self.path("deep"))
        finally:
            subprocess.run(["rm", "-rf", "--", self.path("deep")], check=True)
        bound = FIXED_BOUND + PER_ENTRY * (depth + 1) + 8 * depth
        self.assertLess(peak, bound, "peak RSS %.1f MiB at depth %d, bound %.1f MiB"
                        % (peak / 2**20, depth, bound / 2**20))

    def test_files_at_every_level_of_a_deep_tree_cost_no_path_per_level(self):
        # Two files in a folder are read ahead: the read-ahead of a folder far
        # above the walk must not keep its path, nor its memory.
        depth = 10000
        make_chain(self.path("deep"), depth, files=("a", "b"))
        try:
            peak = packed_peak(self, self.path("deep"))
        finally:
            subprocess.run(["rm", "-rf", "--", self.path("deep")], check=True)
        bound = FIXED_BOUND + PER_ENTRY * (3 * depth + 1) + 8 * depth
        self.assertLess(peak, bound, "peak RSS %.1f MiB at depth %d, bound %.1f MiB"
                        % (peak / 2**20, depth, bound / 2**20))


if __name__ == "__main__":
    unittest.main()
