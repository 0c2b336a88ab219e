"""The layout holds: each folder under src/ includes only the folders below it,
the packager and the opener never carry each other's side, and the shipped
library holds the reader and nothing of the programs."""
import os
import re
import subprocess
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
BUILD = os.environ.get("MAPPACK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))

# Folder: the folders its files may include from (and "mappack.h", the C interface, for lib).
BELOW = {
    "base": set(),
    "platform": {"base"},
    "sign": {"base", "platform"},
    "zip": {"base", "platform"},
    "seal": {"base", "platform", "core"},
    "core": {"base", "platform"},
    "reader": {"base", "platform", "sign", "zip", "seal", "core"},
    "delta": {"base", "platform", "sign", "zip", "seal", "core", "reader"},
    "extract": {"base", "platform", "sign", "zip", "seal", "core", "reader", "delta"},
    "diff": {"base", "platform", "sign", "zip", "seal", "core", "reader", "delta"},
    "pack": {"base", "platform", "zip", "seal", "core", "sign"},
    "cli": {"base", "platform", "zip", "seal", "core", "sign", "reader", "delta", "diff", "extract", "pack"},
    "lib": {"base", "platform", "sign", "zip", "seal", "core", "reader", "delta"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Sources of what only a program has: no member of the shipped library may come from them.
PROGRAM_ONLY = ("cli", "diff", "extract", "pack")
PROGRAM_ONLY_PLATFORM = re.compile(r"^(console|process|fs_batch)_")


def nm(*args):
    return subprocess.run(["nm", *args], capture_output=True, text=True, check=True).stdout


class Includes(unittest.TestCase):
    def test_each_folder_includes_only_itself_and_the_layers_below(self):
        self.assertEqual(sorted(d for d in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, d))), sorted(BELOW))
        seen = 0
        for folder, below in BELOW.items():
            for name in sorted(os.listdir(os.path.join(SRC, folder))):
                if not name.endswith((".h", ".cpp")):
                    continue
                with open(os.path.join(SRC, folder, name), encoding="utf-8") as f:
                    for inc in INCLUDE.findall(f.read()):
                        seen += 1
                        with self.subTest(file=f"{folder}/{name}", include=inc):
                            if folder == "lib" and inc == "mappack.h":
                                continue
                            self.assertIn("/", inc, "includes name their folder")
                            self.assertIn(inc.split("/")[0], below | {folder})
        self.assertGreater(seen, 100, "the scan found the sources")


class Symbols(unittest.TestCase):
    """What each program and the library carry, from their symbol tables."""

    PACKER_ONLY = r"compressDir|PackageMap|TreeArchiver|ReadAhead|zip::Writer"
    OPENER_ONLY = r"PackageReader|OpenedPackage|extractionPath|runOpen"

    def built(self, name):
        path = os.path.join(BUILD, name)
        if not os.path.exists(path):
            self.skipTest(f"{path} is not built")
        return path

    def symbols(self, program):
        out = nm("-C", self.built(program))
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

    def test_the_static_library_holds_no_program_code(self):
        archive = self.built("libmappack.a")
        members = subprocess.run(["ar", "t", archive], capture_output=True, text=True, check=True).stdout.split()
        program_sources = {os.path.splitext(n)[0] for d in PROGRAM_ONLY for n in os.listdir(os.path.join(SRC, d))
                           if n.endswith(".cpp")}
        for member in members:
            stem = member.split(".")[0]
            with self.subTest(member=member):
                self.assertNotIn(stem, program_sources)
                self.assertIsNone(PROGRAM_ONLY_PLATFORM.match(stem))
        for needed in ("mappack", "opened_package", "package_reader", "reader", "seal"):
            self.assertIn(needed + ".cpp.o", members, "the reader is there")
        # Every global definition is the C interface or in the project's namespace,
        # so that a program linking the archive keeps every other name for itself.
        for line in nm("-g", "--defined-only", archive).splitlines():
            parts = line.split()
            if len(parts) != 3 or parts[1] not in "TDBR":
                continue
            with self.subTest(symbol=parts[2]):
                self.assertRegex(parts[2], r"^(mappack_|_ZN7mappack|_ZNK7mappack|_ZTVN7mappack|_ZTSN7mappack|_ZTIN7mappack"
                                           r"|_ZGVZN7mappack|_ZZN7mappack)")

    def test_the_shared_library_exports_only_the_c_interface(self):
        library = self.built("libmappack.so.1")
        exported = [line.split()[-1] for line in nm("-D", "--defined-only", library).splitlines()
                    if line.split() and line.split()[-2] not in ("A",)]
        self.assertNotEqual(exported, [])
        for name in exported:
            with self.subTest(symbol=name):
                self.assertRegex(name, r"^mappack_[a-z0-9_]+(@@?MAPPACK_[0-9.]+)?$")


if __name__ == "__main__":
    unittest.main()
