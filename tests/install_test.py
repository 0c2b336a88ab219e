"""Installing: cmake --install puts the programs and their manual pages under
the prefix, and cpack makes a Debian package that holds them and depends on
the shared libraries they link."""
import gzip
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("MAPPACK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
PROGRAMS = [p for p in ("mappack", "mappack-open") if os.path.exists(os.path.join(BUILD, p))]


class Install(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="mappack-install-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def check_tree(self, root):
        for program in PROGRAMS:
            with self.subTest(program=program):
                exe = os.path.join(root, "bin", program)
                self.assertTrue(os.access(exe, os.X_OK), exe)
                proc = subprocess.run([exe, "-h"], capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn({"mappack": b"-c", "mappack-open": b"-t"}[program], proc.stdout + proc.stderr)
                page = gzip.decompress(open(os.path.join(root, "share/man/man1", program + ".1.gz"), "rb").read())
                self.assertTrue(page.startswith(b".TH " + program.upper().encode()), page[:40])
                for section in (b"SYNOPSIS", b"ENVIRONMENT", b"EXIT STATUS", b"WHAT A FAILURE LEAVES", b"EXAMPLES"):
                    self.assertIn(b".SH " + section, page)

    def test_install_under_a_prefix(self):
        self.assertIn("mappack", PROGRAMS)
        prefix = os.path.join(self.dir, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
        self.check_tree(prefix)

    def test_debian_package(self):
        out = os.path.join(self.dir, "cpack")
        subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                       check=True, capture_output=True, cwd=BUILD)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"], capture_output=True, text=True,
                                check=True).stdout
        self.assertIn("Package: mappack", fields)
        for library in ("libc6", "libssl3", "libdeflate0", "libstdc++6"):
            self.assertIn(library, fields)
        root = os.path.join(self.dir, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        self.check_tree(os.path.join(root, "usr"))


if __name__ == "__main__":
    unittest.main()
