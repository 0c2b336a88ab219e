"""The Windows build installed under a prefix: libmappack-1.dll (exporting the
C interface alone, importing only system DLLs) with its import library, the
static library, <mappack.h>, pkg-config and CMake files, all of it in the
zip cpack makes, with a README for Windows users and the licence, and no
debug sections in what runs. The example is
cross-built against what was installed, with pkg-config (against the DLL and
statically) and with CMake, and run under Wine on a package made by
mappack.exe."""
import os
import re
import shutil
import subprocess
import unittest
import zipfile

from mappack_support import BUILD, KEY_HEX, RUNNER, TempDirTest, key_environment, run_checked

# Wine's loader, where the build names no runner.
WINE = RUNNER or ["/usr/lib/wine/wine64"]
REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
EXAMPLE = os.path.join(REPO, "examples", "c")
CC = "x86_64-w64-mingw32-gcc-posix"
OBJDUMP = "x86_64-w64-mingw32-objdump"
# What the DLL exports is what the shared library's symbol map names, every release's.
with open(os.path.join(REPO, "src", "lib", "mappack.map")) as f:
    API = sorted(re.findall(r"^\s*(mappack_\w+);", f.read(), re.M))
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll", "ws2_32.dll", "bcrypt.dll", "ntdll.dll"}


def run(args, **kw):
    return run_checked(args, timeout=600, **kw)


def imports(binary):
    return {m.lower() for m in re.findall(r"DLL Name: (\S+)", run([OBJDUMP, "-p", binary]))}


def exports(dll):
    # "[Ordinal/Name Pointer] Table" rows: "\t[   0] mappack_close"
    table = run([OBJDUMP, "-p", dll]).split("[Ordinal/Name Pointer] Table")[1]
    return sorted(re.findall(r"^\s+\[\s*\d+\] (\S+)", table, re.M))


def sections(binary):
    # "  3 .debug_info   00001234  ...": the name after the index.
    return re.findall(r"^\s*\d+ (\S+)", run([OBJDUMP, "-h", binary]), re.M)


def debug_sections(binary):
    return [name for name in sections(binary) if name.startswith((".debug", ".zdebug"))]


class WindowsInstall(TempDirTest):
    temp_prefix = "mappack-win-install-"

    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.dir, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", self.prefix])

    def wine(self, args, env_key=KEY_HEX, cwd=None):
        return subprocess.run(WINE + args, capture_output=True, timeout=300,
                              env=key_environment({"MAPPACK_KEY": env_key}), cwd=cwd or self.dir)

    def test_the_installed_library(self):
        dll = os.path.join(self.prefix, "bin", "libmappack-1.dll")
        for rel in ("bin/libmappack-1.dll", "lib/libmappack.dll.a", "lib/libmappack.a", "include/mappack.h",
                    "lib/pkgconfig/mappack.pc", "lib/cmake/mappack/mappackConfig.cmake",
                    "lib/cmake/mappack/mappackConfigVersion.cmake", "lib/cmake/mappack/mappackTargets.cmake",
                    "bin/mappack.exe", "bin/mappack-open.exe", "bin/mappack-patch.exe"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, rel)), rel)
        self.assertEqual(exports(dll), API)
        self.assertLessEqual(imports(dll), SYSTEM_DLLS)

    def test_the_zip_holds_programs_and_library(self):
        out = os.path.join(self.dir, "cpack")
        run(["cpack", "-G", "ZIP", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD)
        zips = [f for f in os.listdir(out) if f.endswith(".zip")]
        self.assertEqual(len(zips), 1, os.listdir(out))
        unpacked = os.path.join(self.dir, "unpacked")
        with zipfile.ZipFile(os.path.join(out, zips[0])) as z:
            names = {n.split("/", 1)[1] for n in z.namelist() if not n.endswith("/")}
            z.extractall(unpacked)
        top = os.path.join(unpacked, os.listdir(unpacked)[0])
        for rel in ("bin/mappack.exe", "bin/mappack-open.exe", "bin/mappack-patch.exe", "bin/libmappack-1.dll",
                    "lib/libmappack.dll.a",
                    "lib/libmappack.a", "include/mappack.h", "lib/pkgconfig/mappack.pc",
                    "lib/cmake/mappack/mappackConfig.cmake", "README.txt", "LICENSE.txt"):
            self.assertIn(rel, names)
        with open(os.path.join(REPO, "LICENSE"), "rb") as f:
            licence = f.read()
        with open(os.path.join(top, "LICENSE.txt"), "rb") as f:
            self.assertEqual(f.read(), licence.replace(b"\n", b"\r\n"))
        with open(os.path.join(top, "README.txt"), "rb") as f:
            readme = f.read()
        # Notepad's line breaks throughout, and what a Windows user needs first.
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"))
        for words in (b"PATH", b"RandomNumberGenerator", b"icacls", b"MAPPACK_KEY_FILE", b"mappack-open -x"):
            self.assertIn(words, readme)
        # Shipped without debug sections; they stay in the build tree, linked by name.
        binaries = sorted(n for n in names if n.endswith((".exe", ".dll")))
        self.assertEqual(binaries, ["bin/libmappack-1.dll", "bin/mappack-open.exe", "bin/mappack-patch.exe",
                                    "bin/mappack.exe"])
        for rel in binaries:
            with self.subTest(binary=rel):
                self.assertEqual(debug_sections(os.path.join(top, rel)), [])
                built = os.path.join(BUILD, os.path.basename(rel))
                self.assertIn(".gnu_debuglink", sections(built))
                self.assertIn(".debug_info", debug_sections(built + ".debug"))

    def test_the_example_builds_against_it_and_reads_a_package(self):
        files = {"a.txt": b"alpha\n", "tiles/0/0.bin": os.urandom(100000)}
        for rel, data in files.items():
            p = os.path.join(self.dir, "city", rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        made = self.wine([os.path.join(self.prefix, "bin", "mappack.exe"), "-c", "city"])
        self.assertEqual(made.returncode, 0, made.stderr)

        env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(self.prefix, "lib", "pkgconfig"))
        env.pop("PKG_CONFIG_PATH", None)
        pc = lambda *args: run(["pkg-config"] + list(args) + ["mappack"], env=env).split()
        source = os.path.join(EXAMPLE, "read_package.c")
        dll = os.path.join(self.prefix, "bin", "libmappack-1.dll")
        exes = {}
        shared = os.path.join(self.dir, "pc", "read_package.exe")
        os.makedirs(os.path.dirname(shared))
        run([CC, "-std=c99", "-Wall", "-Werror", source, "-o", shared] + pc("--cflags", "--libs"))
        exes["pkg-config"] = shared
        static = os.path.join(self.dir, "static", "read_package.exe")
        os.makedirs(os.path.dirname(static))
        flags = ["-l:libmappack.a" if f == "-lmappack" else f for f in pc("--static", "--libs")]
        run([CC, "-std=c99", "-Wall", "-Werror", source, "-o", static, "-static"] + pc("--static", "--cflags") + flags)
        self.assertLessEqual(imports(static), SYSTEM_DLLS)
        exes["static"] = static
        build = os.path.join(self.dir, "cmake")
        run(["cmake", "-S", EXAMPLE, "-B", build, "-G", "Ninja",
             "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(REPO, "cmake", "toolchain-mingw64.cmake"),
             "-Dmappack_DIR=" + os.path.join(self.prefix, "lib", "cmake", "mappack"), "-DCMAKE_C_FLAGS=-Wall -Werror"])
        run(["cmake", "--build", build])
        exes["cmake"] = os.path.join(build, "read_package.exe")
        for how, exe in exes.items():
            with self.subTest(how=how):
                if how != "static":
                    self.assertIn("libmappack-1.dll", imports(exe))
                    shutil.copy(dll, os.path.dirname(exe))
                listing = self.wine([exe, "city.zip"])
                self.assertEqual(listing.returncode, 0, listing.stderr)
                self.assertEqual(listing.stdout.decode().splitlines(),
                                 ["d 0 ./", "f 6 a.txt", "d 0 tiles/", "d 0 tiles\\0/", "f 100000 tiles\\0\\0.bin"])
                for flags in ([], ["-n"]):
                    got = self.wine([exe] + flags + ["city.zip", "tiles/0/0.bin"])
                    self.assertEqual((got.returncode, got.stdout), (0, files["tiles/0/0.bin"]), got.stderr)
                wrong = self.wine([exe, "city.zip"], env_key="11" * 32)
                self.assertEqual(wrong.returncode, 1)
                self.assertIn(b"wrong key or damaged package", wrong.stderr)


if __name__ == "__main__":
    unittest.main()
