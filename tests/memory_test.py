"""Peak memory of a whole run on a tree of several GiB: bounded by a fixed
amount plus a little per entry, never by the size of the data."""
import os
import resource
import subprocess
import unittest

from mappack_support import EXE, KEY_HEX, TempDirTest

GiB = 1 << 30
FIXED_BOUND = 32 << 20
PER_ENTRY = 100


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
        env = dict(os.environ, MAPPACK_KEY=KEY_HEX)
        env.pop("MAPPACK_KEY_FILE", None)
        proc = subprocess.run([os.path.abspath(EXE), "-c", tree], cwd=self.dir, env=env, capture_output=True,
                              timeout=900)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024  # KiB on Linux
        # The only child this test process waits for is the run, so this is its peak.
        package = os.path.getsize(self.path("tree.zip"))
        self.assertGreater(package, 3 * GiB + (64 << 20))
        bound = FIXED_BOUND + PER_ENTRY * entries
        self.assertLess(peak, bound, "peak RSS %.1f MiB for %d entries, bound %.1f MiB"
                        % (peak / 2**20, entries, bound / 2**20))


if __name__ == "__main__":
    unittest.main()
