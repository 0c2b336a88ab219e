"""The layout holds: the packager and the opener are siblings that never
include or link each other, the shared core includes neither, and the
platform layer only the vocabulary below it."""
import os
import re
import subprocess
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
BUILD = os.environ.get("MAPPACK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))

# Folder: the folders its files may include from.
ALLOWED = {
    "base": {"base"},
    "platform": {"base", "platform"},
    "core": {"base", "platform", "core"},
    "pack": {"base", "platform", "core", "pack"},
    "open": {"base", "platform", "core", "open"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


class Includes(unittest.TestCase):
    def test_each_folder_includes_only_the_layers_it_builds_on(self):
        seen = 0
        for folder, allowed in ALLOWED.items():
            for name in sorted(os.listdir(os.path.join(SRC, folder))):
                if not name.endswith((".h", ".cpp")):
                    continue
                with open(os.path.join(SRC, folder, name), encoding="utf-8") as f:
                    for inc in INCLUDE.findall(f.read()):
                        seen += 1
                        top = inc.split("/")[0]
                        with self.subTest(file=f"{folder}/{name}", include=inc):
                            self.assertIn("/", inc, "includes name their folder")
                            self.assertIn(top, allowed)
        self.assertGreater(seen, 50, "the scan found the sources")


class Symbols(unittest.TestCase):
    """What each program carries, from its symbol table."""

    PACKER_ONLY = r"compressDir|PackageMap|TreeArchiver|PackageStream|ReadAhead|zip::Writer"
    OPENER_ONLY = r"PackageReader|ArchiveReader|TreeExtractor|extractionPath|runOpen"

    def symbols(self, program):
        path = os.path.join(BUILD, program)
        if not os.path.exists(path):
            self.skipTest(f"{path} is not built")
        out = subprocess.run(["nm", "-C", path], capture_output=True, text=True, check=True).stdout
        self.assertIn(" main", out, "the program keeps its symbols")
        return out

    def test_neither_program_carries_the_others_side(self):
        for program, foreign, own in (("mappack-open", self.PACKER_ONLY, self.OPENER_ONLY),
                                      ("mappack", self.OPENER_ONLY, self.PACKER_ONLY)):
            with self.subTest(program=program):
                out = self.symbols(program)
                self.assertEqual(re.findall(foreign, out), [])
                self.assertNotEqual(re.findall(own, out), [], "its own side is there")

    def test_the_one_shot_seal_is_not_in_the_programs(self):
        for program in ("mappack", "mappack-open"):
            with self.subTest(program=program):
                self.assertNotIn("encryptZipAESGCM", self.symbols(program))


if __name__ == "__main__":
    unittest.main()
