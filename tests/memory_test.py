"""Peak memory of a whole run on a tree of several GiB, and of libmappack
opening the package it made: bounded by a fixed amount plus a little per
entry, never by the size of the data, and on a deep tree never by a path
kept per level."""
import os
import subprocess
import unittest

from mappack_support import EXE, KEY_HEX, TempDirTest

GiB = 1 << 30
FIXED_BOUND = 32 << 20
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


def packed_peak(test, tree):
    """Runs mappack on tree; returns its own peak RSS in bytes. Taken from the
    child's own usage, not the process's children as a whole, so that one
    test's run does not count in another's."""
    env = dict(os.environ, MAPPACK_KEY=KEY_HEX)
    env.pop("MAPPACK_KEY_FILE", None)
    with open(os.path.join(test.dir, "stderr"), "w+b") as err:
        proc = subprocess.Popen([os.path.abspath(EXE), "-c", tree], cwd=test.dir, env=env,
                                stdout=subprocess.DEVNULL, stderr=err)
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
        env = dict(os.environ, MAPPACK_KEY=KEY_HEX)
        env.pop("MAPPACK_KEY_FILE", None)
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
        os.mkdir(self.path("deep"))
        fd = os.open(self.path("deep"), os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(fd)
        names = sum(2 * k for k in range(depth + 1))
        try:
            peak = packed_peak(self, self.path("deep"))
        finally:
            # Deeper than a recursive removal has frames for.
            subprocess.run(["rm", "-rf", "--", self.path("deep")], check=True)
        bound = FIXED_BOUND + PER_ENTRY * (depth + 1) + 2 * names
        self.assertLess(peak, bound, "peak RSS %.1f MiB at depth %d, bound %.1f MiB"
                        % (peak / 2**20, depth, bound / 2**20))


if __name__ == "__main__":
    unittest.main()
