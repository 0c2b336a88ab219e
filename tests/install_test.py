"""Installing: cmake --install puts the programs, their manual pages and
libmappack (shared and static, its header, pkg-config and CMake files and its
manual page) under the prefix; the example program builds against what was
installed with pkg-config, statically and with CMake, and reads a package
made by mappack; cpack splits it all into three Debian packages."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from mappack_support import KEY_HEX

BUILD = os.path.abspath(os.environ.get("MAPPACK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build")))
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "c")
PROGRAMS = [p for p in ("mappack", "mappack-open") if os.path.exists(os.path.join(BUILD, p))]
API = sorted(["mappack_version", "mappack_key_from_env", "mappack_open", "mappack_close", "mappack_count",
              "mappack_entry_at", "mappack_find", "mappack_read", "mappack_md5"])
VERSION = "1.0.0"


def run(args, **kw):
    proc = subprocess.run(args, capture_output=True, timeout=300, **kw)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(map(str, args)), proc.returncode,
                                                        proc.stdout.decode(errors="replace"),
                                                        proc.stderr.decode(errors="replace")))
    return proc.stdout.decode()


class Install(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="mappack-install-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def check_programs(self, root):
        for program in PROGRAMS:
            with self.subTest(program=program):
                exe = os.path.join(root, "bin", program)
                self.assertTrue(os.access(exe, os.X_OK), exe)
                proc = subprocess.run([exe, "-h"], capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn({"mappack": b"-c", "mappack-open": b"-t"}[program], proc.stdout + proc.stderr)
                with gzip.open(os.path.join(root, "share/man/man1", program + ".1.gz")) as f:
                    page = f.read()
                self.assertTrue(page.startswith(b".TH " + program.upper().encode()), page[:40])
                for section in (b"SYNOPSIS", b"ENVIRONMENT", b"EXIT STATUS", b"WHAT A FAILURE LEAVES", b"EXAMPLES"):
                    self.assertIn(b".SH " + section, page)

    def check_library(self, root):
        lib = os.path.join(root, "lib")
        self.assertEqual(os.readlink(os.path.join(lib, "libmappack.so")), "libmappack.so.1")
        self.assertEqual(os.readlink(os.path.join(lib, "libmappack.so.1")), "libmappack.so.1." + VERSION[2:])
        shared = os.path.join(lib, "libmappack.so." + VERSION)
        self.assertIn("Library soname: [libmappack.so.1]", run(["readelf", "-d", shared]))
        # The C interface and nothing else, under one version node.
        exported = [line.split()[-1] for line in run(["nm", "-D", "--defined-only", shared]).splitlines()]
        self.assertEqual(sorted(exported), sorted([name + "@@MAPPACK_1" for name in API] + ["MAPPACK_1"]))
        self.assertIn("mappack_open", run(["nm", os.path.join(lib, "libmappack.a")]))
        with open(os.path.join(root, "include", "mappack.h")) as f:
            header = f.read()
        for name in API:
            self.assertRegex(header, r"MAPPACK_API [^;]*\b%s\(" % name)
        for name in ("mappackConfig.cmake", "mappackConfigVersion.cmake", "mappackTargets.cmake"):
            self.assertTrue(os.path.isfile(os.path.join(lib, "cmake", "mappack", name)), name)
        with gzip.open(os.path.join(root, "share/man/man3/libmappack.3.gz")) as f:
            page = f.read()
        self.assertTrue(page.startswith(b".TH LIBMAPPACK 3"), page[:40])
        for section in (b"SYNOPSIS", b"RETURN VALUE", b"THREADS", b"AFTER A VERIFIED OPEN", b"EXAMPLES"):
            self.assertIn(b".SH " + section, page)

    def make_package(self):
        """A small tree packaged by the built mappack: the package and the bytes of its files."""
        files = {"a.txt": b"alpha\n", "tiles/0/0.bin": os.urandom(200000), "tiles/0/1.bin": b""}
        for rel, data in files.items():
            p = os.path.join(self.dir, "city", rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        env = dict(os.environ, MAPPACK_KEY=KEY_HEX)
        env.pop("MAPPACK_KEY_FILE", None)
        run([os.path.join(BUILD, "mappack"), "-c", "city"], cwd=self.dir, env=env)
        return os.path.join(self.dir, "city.zip"), files

    def check_example(self, exe, package, files):
        env = {k: v for k, v in os.environ.items() if k not in ("MAPPACK_KEY", "MAPPACK_KEY_FILE")}
        env["MAPPACK_KEY"] = KEY_HEX
        for flags in ([], ["-n"]):
            with self.subTest(exe=os.path.basename(exe), flags=flags):
                listing = run([exe] + flags + [package], env=env)
                self.assertEqual(listing.splitlines(), ["d 0 ./", "f 6 a.txt", "d 0 tiles/", "d 0 tiles/0/",
                                                        "f 200000 tiles/0/0.bin", "f 0 tiles/0/1.bin"])
                for name, data in files.items():
                    proc = subprocess.run([exe] + flags + [package, name], env=env, capture_output=True, timeout=60)
                    self.assertEqual((proc.returncode, proc.stdout), (0, data), proc.stderr)
        proc = subprocess.run([exe, package, "nothing.txt"], env=env, capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        proc = subprocess.run([exe, package], env=dict(env, MAPPACK_KEY="11" * 32), capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"wrong key or damaged package", proc.stderr)

    def build_examples(self, root):
        """The example built against the tree at root three ways; the executables."""
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, "lib", "pkgconfig"))
        env.pop("PKG_CONFIG_LIBDIR", None)
        pc = lambda *args: run(["pkg-config"] + list(args) + ["mappack"], env=env).split()
        self.assertEqual(pc("--modversion"), [VERSION])
        source = os.path.join(EXAMPLE, "read_package.c")
        lib = os.path.join(root, "lib")
        # A sanitized build's library holds instrumented code: every program linking it needs the runtime first.
        sanitize = ["-fsanitize=address,undefined"] if os.environ.get("MAPPACK_SANITIZED") == "1" else []
        shared = os.path.join(self.dir, "read_package_pc")
        run(["cc", "-std=c99", "-Wall", "-Werror", source, "-o", shared, "-Wl,-rpath," + lib] + sanitize +
            pc("--cflags", "--libs"))
        # Statically: the archive and what it needs from pkg-config's private libraries.
        static = os.path.join(self.dir, "read_package_static")
        flags = ["-l:libmappack.a" if f == "-lmappack" else f for f in pc("--static", "--libs")]
        run(["cc", "-std=c99", source, "-o", static] + sanitize + pc("--cflags") + flags)
        self.assertNotIn("libmappack", run(["readelf", "-d", static]))
        build = os.path.join(self.dir, "example-build")
        run(["cmake", "-S", EXAMPLE, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + root,
             "-DCMAKE_C_FLAGS=" + " ".join(["-Wall", "-Werror"] + sanitize)])
        run(["cmake", "--build", build])
        return [shared, static, os.path.join(build, "read_package")]

    def test_install_under_a_prefix_and_build_against_it(self):
        self.assertIn("mappack", PROGRAMS)
        prefix = os.path.join(self.dir, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.check_programs(prefix)
        self.check_library(prefix)
        package, files = self.make_package()
        for exe in self.build_examples(prefix):
            self.check_example(exe, package, files)

    def test_debian_packages(self):
        out = os.path.join(self.dir, "cpack")
        run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD)
        debs = {re.sub(r"_.*", "", f): os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")}
        self.assertEqual(sorted(debs), ["libmappack-dev", "libmappack1", "mappack"])
        fields = {name: run(["dpkg-deb", "-f", deb, "Package", "Version", "Section", "Depends"])
                  for name, deb in debs.items()}
        # "lrwxrwxrwx root/root 0 2026-12-16 10:00 ./usr/lib/x -> y": the path, links and files alike.
        contents = {name: sorted(line.split(None, 5)[5].split(" -> ")[0] for line in run(["dpkg-deb", "-c", deb]).splitlines()
                                 if not line.startswith("d"))
                    for name, deb in debs.items()}
        self.assertIn("Section: utils", fields["mappack"])
        for library in ("libc6", "libssl3", "libdeflate0", "libstdc++6"):
            self.assertIn(library, fields["mappack"])
            self.assertIn(library, fields["libmappack1"])
        self.assertNotIn("libmappack", fields["mappack"].split("Depends:")[1])
        self.assertIn("Section: libs", fields["libmappack1"])
        self.assertIn("Section: libdevel", fields["libmappack-dev"])
        self.assertIn("libmappack1 (= %s)" % VERSION, fields["libmappack-dev"])
        self.assertEqual(contents["libmappack1"], ["./usr/lib/libmappack.so.1", "./usr/lib/libmappack.so." + VERSION])
        self.assertEqual(contents["mappack"], ["./usr/bin/mappack", "./usr/bin/mappack-open",
                                               "./usr/share/man/man1/mappack-open.1.gz",
                                               "./usr/share/man/man1/mappack.1.gz"])
        self.assertIn("./usr/include/mappack.h", contents["libmappack-dev"])
        self.assertIn("./usr/lib/libmappack.so", contents["libmappack-dev"])
        self.assertIn("./usr/lib/libmappack.a", contents["libmappack-dev"])
        # Other packages learn from it which libmappack1 they need.
        self.assertIn("libmappack 1 libmappack1", run(["dpkg-deb", "-I", debs["libmappack1"], "shlibs"]))
        root = os.path.join(self.dir, "root")
        for deb in debs.values():
            run(["dpkg-deb", "-x", deb, root])
        self.check_programs(os.path.join(root, "usr"))
        self.check_library(os.path.join(root, "usr"))
        package, files = self.make_package()
        for exe in self.build_examples(os.path.join(root, "usr")):
            self.check_example(exe, package, files)


if __name__ == "__main__":
    unittest.main()
