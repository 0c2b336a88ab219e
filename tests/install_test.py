"""Installing: cmake --install puts the programs, their manual pages and
libmappack (shared and static, its header, pkg-config and CMake files and its
manual page) under the prefix; the example program builds against what was
installed with pkg-config, statically and with CMake, and reads a package
made by mappack; cpack splits it all into three Debian packages, which
lintian accepts, with hardened programs and library, Debian's copyright and
changelog files and bash completion."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from mappack_support import BUILD, SANITIZED, TempDirTest, key_environment, run_program
from mappack_support import run_checked as run

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "c")
PROGRAMS = [p for p in ("mappack", "mappack-open") if os.path.exists(os.path.join(BUILD, p))]
# The C interface by the version node each name shipped in: a program linked
# against an earlier release must still find what it asked for there.
API_NODES = {
    "MAPPACK_1": ["mappack_version", "mappack_key_from_env", "mappack_open", "mappack_close", "mappack_count",
                  "mappack_entry_at", "mappack_find", "mappack_read", "mappack_md5"],
    "MAPPACK_1.1": ["mappack_version_number", "mappack_entry_count", "mappack_entry_info_at", "mappack_find_entry",
                    "mappack_package_md5", "mappack_open_options_new", "mappack_open_options_free",
                    "mappack_open_options_set_flags", "mappack_open_options_set_progress", "mappack_open_with"],
    "MAPPACK_1.2": ["mappack_open_options_add_trusted_key", "mappack_open_options_set_min_release"],
    "MAPPACK_1.3": ["mappack_apply_patch"],
}
API = sorted(name for names in API_NODES.values() for name in names)
VERSION = "1.3.0"
DEB_VERSION = VERSION + "-1"
REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def cached(name):
    """A setting of the build's CMake cache."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^%s:\w+=(.*)$" % name, f.read(), re.M).group(1)


LIBDIR = cached("CMAKE_INSTALL_LIBDIR")
# CI installs every tool (scripts/install-deps.sh); elsewhere a missing one skips its check.
IN_CI = os.environ.get("MAPPACK_CI") == "1" or bool(os.environ.get("CI"))


def need_tool(test, tool):
    if shutil.which(tool) is None:
        if IN_CI:
            test.fail("%s is missing: scripts/install-deps.sh installs it" % tool)
        test.skipTest("%s is not installed" % tool)


class InstalledTree(TempDirTest):
    """Checks of an installed tree, and the example built against it."""
    temp_prefix = "mappack-install-"

    def check_programs(self, root):
        for program in PROGRAMS:
            with self.subTest(program=program):
                exe = os.path.join(root, "bin", program)
                self.assertTrue(os.access(exe, os.X_OK), exe)
                status, out, err = run_program(exe, ["-h"], self.dir, timeout=30)
                self.assertEqual(status, 0, err)
                self.assertIn({"mappack": b"-c", "mappack-open": b"-t"}[program], out + err)
                with gzip.open(os.path.join(root, "share/man/man1", program + ".1.gz")) as f:
                    page = f.read()
                self.assertTrue(page.startswith(b".TH " + program.upper().encode()), page[:40])
                for section in (b"SYNOPSIS", b"ENVIRONMENT", b"EXIT STATUS", b"WHAT A FAILURE LEAVES", b"EXAMPLES"):
                    self.assertIn(b".SH " + section, page)

    def check_library(self, root):
        lib = os.path.join(root, LIBDIR)
        self.assertEqual(os.readlink(os.path.join(lib, "libmappack.so")), "libmappack.so.1")
        self.assertEqual(os.readlink(os.path.join(lib, "libmappack.so.1")), "libmappack.so.1." + VERSION[2:])
        shared = os.path.join(lib, "libmappack.so." + VERSION)
        self.assertIn("Library soname: [libmappack.so.1]", run(["readelf", "-d", shared]))
        # The C interface and nothing else, each name in the node of the release that brought it.
        exported = [line.split()[-1] for line in run(["nm", "-D", "--defined-only", shared]).splitlines()]
        self.assertEqual(sorted(exported), sorted([name + "@@" + node for node, names in API_NODES.items()
                                                   for name in names] + list(API_NODES)))
        # The later node builds on the earlier one.
        self.assertRegex(run(["readelf", "-V", shared]), r"Parent 1: MAPPACK_1\n")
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
        run([os.path.join(BUILD, "mappack"), "-c", "city"], cwd=self.dir, env=key_environment())
        return os.path.join(self.dir, "city.zip"), files

    def check_example(self, exe, package, files):
        env = key_environment()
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
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, LIBDIR, "pkgconfig"))
        env.pop("PKG_CONFIG_LIBDIR", None)
        pc = lambda *args: run(["pkg-config"] + list(args) + ["mappack"], env=env).split()
        self.assertEqual(pc("--modversion"), [VERSION])
        source = os.path.join(EXAMPLE, "read_package.c")
        lib = os.path.join(root, LIBDIR)
        # A sanitized build's library holds instrumented code: every program linking it needs the runtime first.
        sanitize = ["-fsanitize=address,undefined"] if SANITIZED else []
        shared = os.path.join(self.dir, "read_package_pc")
        run(["cc", "-std=c99", "-Wall", "-Werror", source, "-o", shared, "-Wl,-rpath," + lib] + sanitize +
            pc("--cflags", "--libs"))
        # What the example calls came with the first release: it asks for them there.
        wanted = [line.split()[-1] for line in run(["nm", "-D", "--undefined-only", shared]).splitlines()
                  if "mappack_" in line]
        self.assertIn("mappack_open@MAPPACK_1", wanted)
        self.assertEqual([name for name in wanted if not name.endswith("@MAPPACK_1")], [])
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


class Install(InstalledTree):
    def test_install_under_a_prefix_and_build_against_it(self):
        self.assertIn("mappack", PROGRAMS)
        prefix = os.path.join(self.dir, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.check_programs(prefix)
        self.check_library(prefix)
        package, files = self.make_package()
        for exe in self.build_examples(prefix):
            self.check_example(exe, package, files)


class DebianPackages(InstalledTree):
    """The three .debs cpack makes, built once and unpacked into one tree."""

    @classmethod
    def setUpClass(cls):
        cls._debs_tmp = tempfile.TemporaryDirectory(prefix="mappack-debs-")
        out = os.path.join(cls._debs_tmp.name, "cpack")
        run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD)
        cls.debs = {re.sub(r"_.*", "", f): os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")}
        cls.root = os.path.join(cls._debs_tmp.name, "root")
        for deb in cls.debs.values():
            run(["dpkg-deb", "-x", deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        cls._debs_tmp.cleanup()

    def field(self, name, field):
        return run(["dpkg-deb", "-f", self.debs[name], field]).strip()

    def control_files(self, name):
        """The members of a package's control part: name to bytes."""
        out = os.path.join(self.dir, "control-" + name)
        run(["dpkg-deb", "-e", self.debs[name], out])
        files = {}
        for f in os.listdir(out):
            with open(os.path.join(out, f), "rb") as g:
                files[f] = g.read()
        return files

    def test_fields_and_contents(self):
        self.assertEqual(sorted(self.debs), ["libmappack-dev", "libmappack1", "mappack"])
        fields = {name: run(["dpkg-deb", "-f", deb, "Package", "Version", "Section", "Depends", "Maintainer"])
                  for name, deb in self.debs.items()}
        # "lrwxrwxrwx root/root 0 2026-12-16 10:00 ./usr/lib/x -> y": the path, links and files alike.
        contents = {name: sorted(line.split(None, 5)[5].split(" -> ")[0]
                                 for line in run(["dpkg-deb", "-c", deb]).splitlines() if not line.startswith("d"))
                    for name, deb in self.debs.items()}
        for name in self.debs:
            self.assertIn("Version: " + DEB_VERSION, fields[name])
            self.assertIn("Maintainer: mappack developers <maintainers@mappack.dev>", fields[name])
        synopses = {"mappack": "package map directories into sealed files, and open them",
                    "libmappack1": "read packages made by mappack - shared library",
                    "libmappack-dev": "read packages made by mappack - development files"}
        for name, synopsis in synopses.items():
            description = self.field(name, "Description").splitlines()
            self.assertEqual(description[0], synopsis)
            self.assertNotIn(" " + synopsis, description[1:])
        self.assertIn("Section: utils", fields["mappack"])
        for library in ("libc6", "libssl3", "libdeflate0", "libstdc++6"):
            self.assertIn(library, fields["mappack"])
            self.assertIn(library, fields["libmappack1"])
        self.assertNotIn("libmappack", fields["mappack"].split("Depends:")[1])
        self.assertIn("Section: libs", fields["libmappack1"])
        self.assertIn("Section: libdevel", fields["libmappack-dev"])
        self.assertIn("libmappack1 (= %s)" % DEB_VERSION, fields["libmappack-dev"])
        docs = lambda package: ["./usr/share/doc/%s/%s" % (package, f) for f in ("changelog.Debian.gz", "copyright")] + \
            ["./usr/share/lintian/overrides/" + package]
        lib = "./usr/" + LIBDIR
        self.assertEqual(contents["libmappack1"],
                         sorted([lib + "/libmappack.so.1", lib + "/libmappack.so." + VERSION] + docs("libmappack1")))
        self.assertEqual(contents["mappack"], sorted(["./usr/bin/mappack", "./usr/bin/mappack-open",
                                                      "./usr/share/bash-completion/completions/mappack",
                                                      "./usr/share/bash-completion/completions/mappack-open",
                                                      "./usr/share/man/man1/mappack-open.1.gz",
                                                      "./usr/share/man/man1/mappack.1.gz"] + docs("mappack")))
        for path in ["./usr/include/mappack.h", lib + "/libmappack.so", lib + "/libmappack.a",
                     lib + "/pkgconfig/mappack.pc"] + docs("libmappack-dev"):
            self.assertIn(path, contents["libmappack-dev"])

    def test_the_library_package_tells_others_what_they_need(self):
        control = self.control_files("libmappack1")
        self.assertIn(b"libmappack 1 libmappack1", control["shlibs"])
        # dpkg's trigger runs ldconfig; no maintainer script of its own.
        self.assertEqual(control["triggers"], b"activate-noawait ldconfig\n")
        self.assertNotIn("postinst", control)
        self.assertNotIn("postrm", control)
        # The symbols file names exactly what the library exports, at the version that brought it.
        symbols = control["symbols"].decode().splitlines()
        self.assertEqual(symbols[0], "libmappack.so.1 libmappack1 #MINVER#")
        listed = sorted(line.split()[0] for line in symbols if line.startswith(" "))
        shared = os.path.join(self.root, "usr", LIBDIR, "libmappack.so." + VERSION)
        exported = [line.split()[-1].replace("@@", "@") for line in
                    run(["nm", "-D", "--defined-only", shared]).splitlines()]
        # A version node is itself exported, by its own name, unversioned in nm's listing.
        self.assertEqual(listed, sorted(name if "@" in name else name + "@" + name for name in exported))

    def test_copyright_and_changelog_in_every_package(self):
        with open(os.path.join(REPO, "LICENSE")) as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License\n\nCopyright (c) 2026 mappack developers\n"), licence[:80])
        permission = licence[licence.index("Permission is hereby granted"):].strip()
        for package in sorted(self.debs):
            with self.subTest(package=package):
                doc = os.path.join(self.root, "usr/share/doc", package)
                with open(os.path.join(doc, "copyright")) as f:
                    header, files, licence_paragraph = f.read().split("\n\n")
                self.assertIn("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", header)
                self.assertIn("Upstream-Name: mappack", header)
                self.assertEqual(files, "Files: *\nCopyright: 2026 mappack developers\nLicense: Expat")
                first, *text = licence_paragraph.rstrip("\n").split("\n")
                self.assertEqual(first, "License: Expat")
                # Continuation lines: one space in front, " ." for an empty line.
                self.assertTrue(all(line.startswith(" ") for line in text), text)
                self.assertEqual("\n".join("" if line == " ." else line[1:] for line in text), permission)

                changelog = os.path.join(doc, "changelog.Debian.gz")
                with open(changelog, "rb") as f:
                    head = f.read(10)
                # gzip -n: no file name and no time stored, so builds repeat.
                self.assertEqual((head[:3], head[3] & 0x08, head[4:8]), (b"\x1f\x8b\x08", 0, bytes(4)))
                plain = os.path.join(self.dir, package + ".changelog")
                with gzip.open(changelog) as f, open(plain, "wb") as g:
                    g.write(f.read())
                parsed = run(["dpkg-parsechangelog", "-l", plain])
                self.assertIn("Source: mappack", parsed)
                self.assertIn("Version: " + self.field(package, "Version"), parsed)
                self.assertIn("Maintainer: " + self.field(package, "Maintainer"), parsed)
                self.assertRegex(parsed, r"Distribution: (unstable|bookworm)\n")
                self.assertIn("Urgency: medium", parsed)

    def test_lintian_accepts_every_package(self):
        need_tool(self, "lintian")
        if SANITIZED:
            self.skipTest("a sanitized build is not shipped")
        proc = subprocess.run(["lintian", "--no-cfg"] + [self.debs[n] for n in sorted(self.debs)],
                              capture_output=True, timeout=600)
        out = proc.stdout.decode(errors="replace")
        self.assertEqual([line for line in out.splitlines() if line[:2] in ("E:", "W:")], [], out)
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode(errors="replace"))

    def test_hardening_check_passes_the_programs_and_the_library(self):
        need_tool(self, "hardening-check")
        if SANITIZED:
            self.skipTest("a sanitized build is not shipped")
        for rel in ("bin/mappack", "bin/mappack-open", LIBDIR + "/libmappack.so." + VERSION):
            with self.subTest(binary=rel):
                # Debian 12's C library start files carry no control-flow marking, so no
                # program linked there has it (/usr/bin/ls neither); the objects are checked below.
                proc = subprocess.run(["hardening-check", "--nocfprotection", os.path.join(self.root, "usr", rel)],
                                      capture_output=True, timeout=120)
                out = proc.stdout.decode(errors="replace")
                self.assertEqual(proc.returncode, 0, out + proc.stderr.decode(errors="replace"))
                for check in ("Stack protected", "Fortify Source functions", "Read-only relocations",
                              "Immediate binding") + (("Position Independent Executable",) if "bin/" in rel else ()):
                    self.assertRegex(out, r"%s: yes" % check)
        # -fcf-protection on every object of the library: each carries the marking.
        archive = os.path.join(self.root, "usr", LIBDIR, "libmappack.a")
        members = run(["ar", "t", archive]).split()
        notes = run(["readelf", "-n", archive])
        if "x86" in notes:
            self.assertEqual(notes.count("x86 feature: IBT, SHSTK"), len(members), notes)

    def test_bash_completion(self):
        need_tool(self, "bash")
        completions = os.path.join(self.root, "usr/share/bash-completion/completions")
        for folder in ("maps", "my maps/inner", "st*r", "star"):
            os.makedirs(os.path.join(self.dir, folder))
        for name in ("maps.zip", "my maps.zip"):
            with open(os.path.join(self.dir, name), "wb"):
                pass
        # (command line up to the cursor, what is offered)
        table = [
            (["mappack-open", "--v"], ["--version"]),
            (["mappack-open", "--"], ["--help", "--json", "--md5", "--min-release", "--trust", "--version"]),
            (["mappack-open", "--t"], ["--trust"]),
            (["mappack-open", "-x", "ma"], ["maps"]),
            (["mappack-open", "-u", "ma"], ["maps"]),
            (["mappack-open", "-o", "ma"], ["maps", "maps.zip"]),
            (["mappack-open", "-t", "ma"], ["maps", "maps.zip"]),
            (["mappack-open", "--md5", ""], []),
            (["mappack-open", "--min-release", ""], []),
            (["mappack-open", "--trust", "ma"], ["maps", "maps.zip"]),
            (["mappack", "-c", "ma"], ["maps"]),
            (["mappack", "--c", "ma"], ["maps"]),
            (["mappack", "-"], ["--help", "-c", "-h"]),
            # A name with a space is one offer, and the word may be typed quoted.
            (["mappack-open", "-x", "my"], ["my maps"]),
            (["mappack-open", "-t", "my"], ["my maps", "my maps.zip"]),
            (["mappack-open", "-u", "my\\ m"], ["my maps"]),
            (["mappack-open", "-x", "'my m"], ["my maps"]),
            (["mappack-open", "-o", '"my maps.'], ["my maps.zip"]),
            (["mappack-open", "-x", "my\\ maps/"], ["my maps/inner"]),
            (["mappack", "-c", "my\\ m"], ["my maps"]),
            (["mappack", "-c", '"my'], ["my maps"]),
            # An offer is not a pattern to expand.
            (["mappack-open", "-x", "st"], ["st*r", "star"]),
            (["mappack", "-c", "st"], ["st*r", "star"]),
        ]
        for words, offered in table:
            with self.subTest(words=words):
                program = words[0]
                script = ('source "$1"; complete -p %s; f=$(complete -p %s); f=${f#*-F }; f=${f%%%% *}; '
                          'COMP_WORDS=("${@:2}"); COMP_CWORD=$(($# - 2)); "$f"; '
                          'for w in "${COMPREPLY[@]}"; do echo "offer $w"; done' % (program, program))
                proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash",
                                       os.path.join(completions, program)] + words,
                                      capture_output=True, timeout=30, cwd=self.dir)
                out = proc.stdout.decode()
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn("complete -F ", out.splitlines()[0])
                self.assertTrue(out.splitlines()[0].endswith(" " + program), out)
                self.assertEqual(sorted(line[6:] for line in out.splitlines() if line.startswith("offer ")), offered)

    def test_installed_from_the_packages(self):
        self.check_programs(os.path.join(self.root, "usr"))
        self.check_library(os.path.join(self.root, "usr"))
        package, files = self.make_package()
        for exe in self.build_examples(os.path.join(self.root, "usr")):
            self.check_example(exe, package, files)

if __name__ == "__main__":
    unittest.main()
