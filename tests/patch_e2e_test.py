"""mappack-patch end to end: patches made between releases packaged by
mappack, applied to the base package and to the tree extracted from it,
refused when the base or the patch is not what it must be, and the base or
the tree kept whole through a full disk and kills.

Run against the Linux build and, under Wine (MAPPACK_RUNNER), against the
Windows build; what needs strace, mounts or signals is Linux's alone."""
import base64
import hashlib
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import time
import unittest

import mappack_support as support
from mappack_support import (AS_ROOT, EXE, KEY_HEX, STRACE, WINDOWS, TempDirTest, posix_only,
                             program_stderr, start, strace, traced_env)

PATCH_EXE = os.path.abspath(os.environ.get("MAPPACK_PATCH_EXE", os.path.join(
    os.path.dirname(EXE), "mappack-patch.exe" if WINDOWS else "mappack-patch")))
MINISIGN = shutil.which("minisign")
KILLED = (-signal.SIGKILL, 128 + signal.SIGKILL)
OTHER_KEY = "11" * 32
# What a run of the packager or the opener leaves beside what it writes.
LEFTOVER = re.compile(r"\.mappack")
# Windows cannot exchange two folders: -u says it renamed them instead.
UPDATE_NOTICE = re.compile(r"this file system cannot exchange two folders in one step")


def identity(package):
    """What a patch records of a package: size, nonce, tag and MD5, as -l --json shows them."""
    return {"size": len(package), "nonce": package[4:16].hex(), "tag": package[-16:].hex(),
            "md5": hashlib.md5(package).hexdigest()}


def snapshot(root):
    """Every object below root: kind, the size and MD5 of its bytes, the mode as the host keeps it, the
    modification time."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(base, name)
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = f.read()
            mode = (st.st_mode & 0o200 != 0) if WINDOWS else stat.S_IMODE(st.st_mode)
            digest = None if data is None else (len(data), hashlib.md5(data).hexdigest())
            found[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), digest, mode, int(st.st_mtime))
    return found


def flip(data, at):
    b = bytearray(data)
    b[at] ^= 0x01
    return bytes(b)


class PatchTest(TempDirTest):
    temp_prefix = "mappack-patch-"

    def run_patch(self, args, key_env=None, env=None, prefix=(), timeout=300):
        """(status, standard output text, the program's standard error text) of mappack-patch in the test's
        directory."""
        if env is None:
            env = support.key_environment(key_env)
            env.pop("MAPPACK_TRUST_FILE", None)
        status, out, err = support.run_program(PATCH_EXE, args, self.dir, env=env, prefix=prefix, timeout=timeout)
        out, err = out.decode("utf-8"), program_stderr(err.decode("utf-8", errors="replace"))
        self.assertNotIn("\r", out + err, "line ends are bare line feeds")
        return status, out, err

    def assertMessage(self, err, *parts):
        """One line, the program's name first, holding every part."""
        self.assertRegex(err, r"^mappack-patch: [^\n]+\n$")
        for part in parts:
            self.assertIn(part, err)

    def listing(self):
        """The test directory's names, with the times and bytes of its files."""
        seen = {}
        for name in os.listdir(self.dir):
            p = self.path(name)
            seen[name] = self.read(name) if os.path.isfile(p) else None
        return seen


class CommandLine(PatchTest):
    def test_usage_errors_are_status_2_and_write_nothing(self):
        digest = "0f343b0931126a20f133d67c2b018a3b"
        self.write("p.patch", b"not looked at")
        # (arguments, what the message holds, after "mappack-patch: " and before "; see mappack-patch -h")
        table = [
            ([], "give one of -m, -a, -u and -l"),
            (["p.patch"], "give one of -m, -a, -u and -l"),
            (["-m"], "-m needs an argument"),
            (["-a"], "-a needs an argument"),
            (["-u"], "-u needs an argument"),
            (["-a", "", "p.patch"], "-a needs an argument"),
            (["-m", "p.patch", "base.zip"], "-m needs the two packages, BASE and TARGET"),
            (["-m", "p.patch", "base.zip", "target.zip", "more.zip"], "-m needs the two packages, BASE and TARGET"),
            (["-a", "base.zip"], "give exactly one patch"),
            (["-a", "base.zip", "p.patch", "q.patch"], "give exactly one patch"),
            (["-l"], "give exactly one patch"),
            (["-l", ""], "an empty name"),
            (["-u", "dir"], "give exactly one patch"),
            (["-l", "-a", "base.zip", "p.patch"], "give only one of -m, -a, -u and -l"),
            (["-a", "base.zip", "-u", "dir", "p.patch"], "give only one of -m, -a, -u and -l"),
            (["-l", "-o", "out.zip", "p.patch"], "-o goes only with -a"),
            (["-u", "dir", "-o", "out.zip", "p.patch"], "-o goes only with -a"),
            (["-a", "base.zip", "-o"], "-o needs an argument"),
            (["-a", "base.zip", "-o", "x.zip", "-o", "y.zip", "p.patch"], "give -o only once"),
            # mappack-open's "-o -" is standard output; a target, put in place by a rename, cannot go there.
            (["-a", "base.zip", "-o", "-", "p.patch"], "-o needs a file, not -"),
            (["-a", "base.zip", "--json", "p.patch"], "--json goes only with -l"),
            (["-l", "--md5", digest, "p.patch"], "--md5 goes only with -a"),
            (["-m", "p.patch", "b.zip", "t.zip", "--md5", digest], "--md5 goes only with -a"),
            (["-a", "base.zip", "--md5", "abc", "p.patch"], "--md5 needs 32 hexadecimal digits, not abc"),
            (["-a", "base.zip", "--md5", digest + "0", "p.patch"], "--md5 needs 32 hexadecimal digits"),
            (["-a", "base.zip", "--md5", "g" + digest[1:], "p.patch"], "--md5 needs 32 hexadecimal digits"),
            (["-a", "base.zip", "--md5", digest, "--md5", digest, "p.patch"], "give --md5 only once"),
            (["-a", "base.zip", "p.patch", "--md5"], "--md5 needs an argument"),
            (["-l", "--trust", "k.pub", "p.patch"], "--trust and --min-release go only with -a"),
            (["-u", "dir", "--trust", "k.pub", "p.patch"], "--trust and --min-release go only with -a"),
            (["-m", "p.patch", "b.zip", "t.zip", "--min-release", "3"], "--trust and --min-release go only with -a"),
            (["-a", "base.zip", "--min-release", "3", "p.patch"], "--min-release needs a trusted key"),
            (["-a", "base.zip", "--trust", "k.pub", "--min-release", "x3", "p.patch"],
             "--min-release needs a release number, not x3"),
            (["-a", "base.zip", "--trust", "k.pub", "--min-release", "3", "--min-release", "4", "p.patch"],
             "give --min-release only once"),
            (["-q", "p.patch"], "unknown option -q"),
            (["-l", "--list", "p.patch"], "unknown option --list"),
        ]
        before = self.listing()
        for args, message in table:
            with self.subTest(args=args):
                status, out, err = self.run_patch(args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertTrue(err.startswith("mappack-patch: " + message), err)
                self.assertMessage(err, "; see mappack-patch -h")
                self.assertEqual(self.listing(), before)

    def test_help_and_version_need_no_key_and_go_to_standard_output(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(mappack VERSION (\S+)", f.read()).group(1)
        for args in (["-h"], ["--help"], ["-l", "p.patch", "-h"], ["-a", "base.zip", "-h", "p.patch"]):
            with self.subTest(args=args):
                status, out, err = self.run_patch(args, key_env={})
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith("Usage: mappack-patch -m PATCH BASE TARGET | -a PACKAGE PATCH"), out)
                for option in ("-o FILE", "--json", "--md5 HEX", "--trust FILE", "--min-release N", "-V, --version"):
                    self.assertIn(option, out)
        for args in (["-V"], ["--version"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_patch(args, key_env={}), (0, "mappack-patch %s\n" % version, ""))

    def test_key_settings_are_checked_before_any_file_is_looked_at(self):
        # (key settings, what the message holds); no file named exists.
        table = [
            ({}, "sealing key: neither MAPPACK_KEY nor MAPPACK_KEY_FILE is set"),
            ({"MAPPACK_KEY": "abc"}, "MAPPACK_KEY must hold exactly 64 hexadecimal digits"),
            ({"MAPPACK_KEY": KEY_HEX, "MAPPACK_KEY_FILE": "k"}, "MAPPACK_KEY"),
        ]
        modes = [["-l", "nosuch.patch"], ["-a", "nosuch.zip", "nosuch.patch"], ["-u", "nodir", "nosuch.patch"],
                 ["-m", "new.patch", "nosuch1.zip", "nosuch2.zip"]]
        for key_env, message in table:
            for args in modes:
                with self.subTest(key_env=key_env, args=args):
                    status, out, err = self.run_patch(args, key_env=key_env)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertMessage(err, message)
                    self.assertEqual(os.listdir(self.dir), [])

    def test_the_trust_setting_is_read_only_where_it_applies(self):
        env = dict(support.key_environment(), MAPPACK_TRUST_FILE="")
        status, out, err = self.run_patch(["-a", "nosuch.zip", "nosuch.patch"], env=env)
        self.assertEqual((status, out), (2, ""), err)
        self.assertEqual(err, "mappack-patch: MAPPACK_TRUST_FILE is set but empty\n")
        # -l, -u and -m have no signature to check: the setting is not theirs.
        status, out, err = self.run_patch(["-l", "nosuch.patch"], env=env)
        self.assertEqual(status, 2, err)
        self.assertNotIn("MAPPACK_TRUST_FILE", err)
        self.assertMessage(err, "nosuch.patch")



class Releases(PatchTest):
    """Three releases of one map, each packaged by mappack: v2 rewrites, adds
    and removes small files, moves a folder, changes a page of a large file and
    inserts bytes in its middle, and gives everything a new time; v3 changes v2
    a little again. p12 and p23 are
    the patches between them, made once per test."""

    def setUp(self):
        super().setUp()
        rng = random.Random(27)
        blob = lambda n: bytes(rng.randrange(256) for _ in range(n)) if n < 4096 else rng.randbytes(n)
        v1 = {"a.txt": b"alpha\n", "old/gone.txt": b"removed in v2\n", "keep/moved.bin": blob(200000),
              "big.bin": blob(3 << 20), "empty.bin": b""}
        for i in range(30):
            v1["roads/r%02d.bin" % i] = blob(rng.randrange(1000, 4000))
        v2 = dict(v1)
        v2["a.txt"] = b"alpha, second release\n"
        del v2["old/gone.txt"]
        v2["new/moved.bin"] = v2.pop("keep/moved.bin")
        for i in (3, 17):
            v2["roads/r%02d.bin" % i] = blob(2500)
        v2["roads/r30.bin"] = blob(3000)
        big = bytearray(v1["big.bin"])
        big[1 << 20:(1 << 20) + 4096] = blob(4096)
        big[len(big) // 2:len(big) // 2] = blob(64 << 10)
        v2["big.bin"] = bytes(big)
        v3 = dict(v2)
        v3["c.txt"] = b"only in v3\n"
        v3["big.bin"] = v2["big.bin"][:-5000] + blob(7000)
        self.trees = {1: v1, 2: v2, 3: v3}
        self.packages = {}
        for n, files in self.trees.items():
            for rel, data in files.items():
                self.write(os.path.join("v%d" % n, rel), data, mode=0o640 if rel == "a.txt" else None)
            # Each release is a rebuild: every file and folder has a time of its own, files that kept their bytes
            # included.
            when = 1614834368 + 1000 * n
            for base, dirs, names in os.walk(self.path("v%d" % n), topdown=False):
                for name in dirs + names:
                    os.utime(os.path.join(base, name), (when, when))
            os.utime(self.path("v%d" % n), (when, when))
            status, _, err = self.run_packager(["-c", "v%d" % n])
            self.assertEqual(status, 0, err)
            self.packages[n] = self.read("v%d.zip" % n)
        self.make_patch("p12.patch", "v1.zip", "v2.zip")
        self.make_patch("p23.patch", "v2.zip", "v3.zip")

    def make_patch(self, patch, base, target, **kw):
        status, out, err = self.run_patch(["-m", patch, base, target], **kw)
        self.assertEqual((status, err), (0, ""), out)
        return out

    def install(self, n, where="map"):
        """The tree of release n, extracted by mappack-open."""
        if os.path.exists(self.path(where)):
            shutil.rmtree(self.path(where))
        status, _, err = self.run_opener(["-x", where, "v%d.zip" % n])
        self.assertEqual(status, 0, err.decode())
        return snapshot(self.path(where))

    def opened(self, n, where="want"):
        """What mappack-open -u makes of release n's package over release n - 1's tree."""
        self.install(n - 1, where)
        status, _, err = self.run_opener(["-u", where, "v%d.zip" % n])
        self.assertEqual(status, 0, err.decode())
        tree = snapshot(self.path(where))
        shutil.rmtree(self.path(where))
        return tree


class RoundTrips(Releases):
    def test_the_patch_is_small_and_a_package_the_opener_checks(self):
        patch = self.read("p12.patch")
        self.assertLess(len(patch), len(self.packages[2]) // 10)
        status, out, err = self.run_opener(["-l", "p12.patch"])
        self.assertEqual(status, 0, err)
        names = [line.split()[-1] for line in out.decode().splitlines()]
        self.assertIn(names, (["head", "ops", "data", "tree"], ["./", "head", "ops", "data", "tree"]))
        # Nothing beside the packages, the trees and the patches.
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["p12.patch", "p23.patch", "v1", "v1.zip", "v2", "v2.zip", "v3", "v3.zip"])

    def test_applied_over_the_base_or_to_another_file_the_target_comes_back_byte_for_byte(self):
        want = self.packages[2]
        md5 = hashlib.md5(want).hexdigest()
        for how, args, written in (("over the base", [], "v1.zip"), ("to -o", ["-o", "out.zip"], "out.zip"),
                                   ("to -o over a file", ["-o", "v3.zip"], "v3.zip")):
            with self.subTest(how=how):
                self.write("v1.zip", self.packages[1])
                self.write("v3.zip", self.packages[3])
                status, out, err = self.run_patch(["-a", "v1.zip"] + args + ["p12.patch"])
                self.assertEqual((status, out, err), (0, "md5 %s\n" % md5, ""))
                self.assertEqual(self.read(written), want)
                if written != "v1.zip":
                    self.assertEqual(self.read("v1.zip"), self.packages[1])
                leftovers = [n for n in os.listdir(self.dir) if LEFTOVER.search(n)]
                self.assertEqual(leftovers, [])
                if os.path.exists(self.path("out.zip")):
                    os.remove(self.path("out.zip"))

    def test_md5_is_held_to_before_the_target_is_put_in_place(self):
        md5 = hashlib.md5(self.packages[2]).hexdigest()
        for given in (md5, md5.upper()):
            with self.subTest(given=given):
                self.write("v1.zip", self.packages[1])
                status, out, err = self.run_patch(["-a", "v1.zip", "--md5", given, "p12.patch"])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(self.read("v1.zip"), self.packages[2])
        self.write("v1.zip", self.packages[1])
        wrong = hashlib.md5(b"other").hexdigest()
        before = self.listing()
        status, out, err = self.run_patch(["-a", "v1.zip", "--md5", wrong, "p12.patch"])
        self.assertEqual((status, out), (1, ""), err)
        self.assertMessage(err, "MD5 mismatch: expected %s, actual %s" % (wrong, md5))
        self.assertEqual(self.listing(), before)

    def test_the_tree_brought_up_is_what_the_opener_makes_of_the_target(self):
        want = self.opened(2)
        self.install(1)
        status, out, err = self.run_patch(["-u", "map", "p12.patch"])
        self.assertEqual((status, out), (0, ""), err)
        if err:
            self.assertRegex(err, UPDATE_NOTICE)
        self.assertEqual(snapshot(self.path("map")), want)
        self.assertEqual([n for n in os.listdir(self.dir) if LEFTOVER.search(n)], [])

    def test_a_chain_applies_patch_after_patch_and_a_patch_refuses_an_older_base(self):
        self.write("pkg.zip", self.packages[1])
        for patch, n in (("p12.patch", 2), ("p23.patch", 3)):
            status, out, err = self.run_patch(["-a", "pkg.zip", patch])
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(self.read("pkg.zip"), self.packages[n])
        self.install(1)
        for patch in ("p12.patch", "p23.patch"):
            status, _, err = self.run_patch(["-u", "map", patch])
            self.assertEqual(status, 0, err)
        self.assertEqual(snapshot(self.path("map")), self.opened(3, where="want"))
        # v2's patch on v1: refused, as package and as tree.
        self.write("pkg.zip", self.packages[1])
        self.install(1)
        before, tree = self.listing(), snapshot(self.path("map"))
        status, out, err = self.run_patch(["-a", "pkg.zip", "p23.patch"])
        self.assertEqual((status, out), (1, ""), err)
        self.assertMessage(err, "pkg.zip", identity(self.packages[1])["tag"], identity(self.packages[2])["tag"])
        status, out, err = self.run_patch(["-u", "map", "p23.patch"])
        self.assertEqual((status, out), (1, ""), err)
        self.assertEqual((self.listing(), snapshot(self.path("map"))), (before, tree))

    def test_list_shows_both_identities_the_operations_and_the_bytes(self):
        status, out, err = self.run_patch(["-l", "--json", "p12.patch"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.count("\n"), 1)
        shown = json.loads(out)
        self.assertEqual(shown["base"], identity(self.packages[1]))
        self.assertEqual(shown["target"], identity(self.packages[2]))
        self.assertIs(shown["signature"], False)
        self.assertGreater(shown["operations"], 1)
        # The inserted bytes hold at least what v2 has and v1 has nowhere; far less than the target.
        fresh = sum(len(self.trees[2]["roads/r%02d.bin" % i]) for i in (3, 17, 30)) + 4096 + (64 << 10)
        self.assertGreaterEqual(shown["inserted_bytes"], fresh)
        self.assertLess(shown["inserted_bytes"], fresh + (200 << 10))
        status, out, err = self.run_patch(["-l", "p12.patch"])
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        for line, which in zip(lines, ("base", "target")):
            i = shown[which]
            self.assertEqual(line, "%s: md5 %s, %d bytes, nonce %s, tag %s" % (which, i["md5"], i["size"], i["nonce"],
                                                                               i["tag"]))
        self.assertEqual(lines[2], "ok: %d operations, %d bytes inserted, no signature" % (
            shown["operations"], shown["inserted_bytes"]))
        self.assertEqual(len(lines), 3)

    def test_a_patch_is_never_made_over_its_own_inputs(self):
        before = self.listing()
        for patch in ("v1.zip", "v2.zip"):
            with self.subTest(patch=patch):
                status, out, err = self.run_patch(["-m", patch, "v1.zip", "v2.zip"])
                self.assertEqual((status, out), (2, ""), err)
                self.assertMessage(err, "cannot write %s: it is " % patch)
                self.assertEqual(self.listing(), before)
        # -o's FILE is the patch or the base, by its name or by a link: -a -o must leave both as they are.
        os.symlink("v1.zip", self.path("base-link.zip"))
        os.link(self.path("v1.zip"), self.path("base-second-name.zip"))
        before = self.listing()
        for output, what in (("p12.patch", "the patch itself"), ("v1.zip", "the base package"),
                             ("base-link.zip", "the base package"), ("base-second-name.zip", "the base package")):
            with self.subTest(output=output):
                status, out, err = self.run_patch(["-a", "v1.zip", "-o", output, "p12.patch"])
                self.assertEqual((status, out), (2, ""), err)
                self.assertMessage(err, "cannot write %s: it is %s" % (output, what))
                self.assertEqual(self.listing(), before)


class Refusals(Releases):
    def test_a_wrong_base_is_refused_naming_both_identities_and_nothing_is_written(self):
        other = self.path("other")
        self.write("other/x.txt", b"another map altogether\n")
        status, _, err = self.run_packager(["-c", "other"])
        self.assertEqual(status, 0, err)
        damaged = flip(self.packages[1], len(self.packages[1]) // 2)
        # (what is given as the base, its bytes)
        bases = [("another package", self.read("other.zip")), ("another release", self.packages[3]),
                 ("the target itself", self.packages[2]), ("v1 sealed again", None),
                 ("v1 cut short", self.packages[1][:-1]), ("v1 with a byte more", self.packages[1] + b"\0")]
        want = identity(self.packages[1])
        for what, data in bases:
            with self.subTest(base=what):
                if data is None:
                    # The same tree packaged again: the same archive under a fresh nonce.
                    shutil.copy(self.path("v1.zip"), self.path("v1.keep"))
                    status, _, err = self.run_packager(["-c", "v1"])
                    self.assertEqual(status, 0, err)
                    data = self.read("v1.zip")
                    shutil.move(self.path("v1.keep"), self.path("v1.zip"))
                    self.assertNotEqual(data, self.packages[1])
                self.write("base.zip", data)
                before = self.listing()
                status, out, err = self.run_patch(["-a", "base.zip", "p12.patch"])
                self.assertEqual((status, out), (1, ""), err)
                if what == "the target itself":
                    self.assertMessage(err, "base.zip: ", "already the target of p12.patch")
                else:
                    # Both identities: the one the patch needs, and what the file is.
                    self.assertMessage(err, "base.zip: ", want["tag"], data[-16:].hex())
                self.assertEqual(self.listing(), before)
                os.remove(self.path("base.zip"))
        self.assertEqual(os.path.isdir(other), True)

    def damaged_patches(self):
        """(what, the patch's bytes) for patches that must not be applied."""
        patch = self.read("p12.patch")
        resealed = support.open_package(patch)
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        nonce = os.urandom(12)
        other = support.MAGIC + nonce + AESGCM(bytes.fromhex(OTHER_KEY)).encrypt(nonce, resealed, None)
        return [("truncated by one byte", patch[:-1]), ("cut in half", patch[:len(patch) // 2]),
                ("its header only", patch[:32]), ("a bit flipped in the middle", flip(patch, len(patch) // 2)),
                ("a bit flipped in the tag", flip(patch, len(patch) - 1)),
                ("sealed with another key", other), ("a package, not a patch", self.packages[2]),
                ("empty", b"")]

    def test_damaged_patches_are_refused_by_every_mode_and_nothing_is_written(self):
        self.install(1)
        tree = snapshot(self.path("map"))
        for what, data in self.damaged_patches():
            self.write("bad.patch", data)
            before = self.listing()
            for args in (["-a", "v1.zip"], ["-a", "v1.zip", "-o", "out.zip"], ["-u", "map"], ["-l"], ["-l", "--json"]):
                with self.subTest(patch=what, args=args):
                    status, out, err = self.run_patch(args + ["bad.patch"])
                    self.assertEqual((status, out), (1, ""), err)
                    self.assertMessage(err, "bad.patch: ")
                    self.assertEqual(self.listing(), before)
                    self.assertEqual(snapshot(self.path("map")), tree)

    def test_under_another_key_nothing_opens(self):
        before = self.listing()
        for args in (["-m", "new.patch", "v1.zip", "v2.zip"], ["-a", "v1.zip", "p12.patch"], ["-l", "p12.patch"]):
            with self.subTest(args=args):
                status, out, err = self.run_patch(args, key_env={"MAPPACK_KEY": OTHER_KEY})
                self.assertEqual((status, out), (1, ""), err)
                self.assertMessage(err, "wrong key or damaged package")
                self.assertEqual(self.listing(), before)

    def test_a_patch_is_made_only_of_packages_that_hold(self):
        patch = self.read("p12.patch")
        # (base, target, the file the line names, what it says)
        self.write("damaged.zip", flip(self.packages[2], len(self.packages[2]) // 2))
        self.write("plain.zip", support.open_package(self.packages[2]))
        cases = [("damaged.zip", "v2.zip", "damaged.zip", "wrong key or damaged package"),
                 ("v1.zip", "damaged.zip", "damaged.zip", "wrong key or damaged package"),
                 ("v1.zip", "plain.zip", "plain.zip", "not a package")]
        for base, target, named, says in cases:
            with self.subTest(base=base, target=target):
                self.write("new.patch", b"what the path held before\n")
                before = self.listing()
                status, out, err = self.run_patch(["-m", "new.patch", base, target])
                self.assertEqual((status, out), (1, ""), err)
                self.assertMessage(err, named + ": " + says)
                self.assertEqual(self.listing(), before)
        self.assertEqual(self.read("p12.patch"), patch)

    def test_u_refuses_a_tree_that_holds_the_patch(self):
        # The old tree goes once the new one is in: a patch inside it would go too.
        self.install(1)
        shutil.copy(self.path("p12.patch"), self.path("map", "p12.patch"))
        # A link beside the tree to the patch inside it.
        os.symlink(os.path.join("map", "p12.patch"), self.path("patch-link"))
        tree, before = snapshot(self.path("map")), self.listing()
        for spelled in ("map/p12.patch", "map/../map/p12.patch", "patch-link"):
            with self.subTest(spelled=spelled):
                status, out, err = self.run_patch(["-u", "map", spelled.replace("/", support.SEP)])
                self.assertEqual((status, out), (2, ""), err)
                self.assertMessage(err, "cannot replace map: the patch ", " is inside it")
                self.assertEqual((snapshot(self.path("map")), self.listing()), (tree, before))

    def test_a_base_damaged_after_the_patch_was_made_leaves_it_as_it_was(self):
        # Bytes the patch copies, and bytes it does not: the tag finds both.
        for at in (100, len(self.packages[1]) // 2, len(self.packages[1]) - 20):
            with self.subTest(at=at):
                damaged = flip(self.packages[1], at)
                self.write("v1.zip", damaged)
                before = self.listing()
                status, out, err = self.run_patch(["-a", "v1.zip", "p12.patch"])
                self.assertEqual((status, out), (1, ""), err)
                self.assertMessage(err, "v1.zip: ")
                self.assertEqual(self.listing(), before)
        self.write("v1.zip", self.packages[1])

    def test_a_tree_whose_reused_file_changed_is_refused_and_kept(self):
        # (a file the patch reuses, how it changes: the same size and another byte, or another size)
        changes = [("new/moved.bin", None), ("roads/r05.bin", None), ("roads/r05.bin", b"short"),
                   ("big.bin", None)]
        for rel, replacement in changes:
            with self.subTest(rel=rel, size_kept=replacement is None):
                self.install(1)
                name = "keep/moved.bin" if rel == "new/moved.bin" else rel
                data = self.read(os.path.join("map", name))
                self.write(os.path.join("map", name), replacement or flip(data, len(data) // 4))
                tree, before = snapshot(self.path("map")), self.listing()
                status, out, err = self.run_patch(["-u", "map", "p12.patch"])
                self.assertEqual((status, out), (1, ""), err)
                self.assertMessage(err)
                self.assertEqual(snapshot(self.path("map")), tree)
                self.assertEqual(self.listing(), before)
                self.assertEqual([n for n in os.listdir(self.dir) if LEFTOVER.search(n)], [])



@posix_only("private mounts, strace and signals are Linux's")
class Faults(Releases):
    def leftovers(self, where=None):
        where = where or self.dir
        return sorted(n for n in os.listdir(where) if LEFTOVER.search(n))

    @unittest.skipUnless(AS_ROOT and shutil.which("unshare"), "needs root and unshare for a private mount")
    def test_a_full_disk_keeps_the_base_and_the_tree_and_leaves_nothing_beside(self):
        self.install(1)
        # Room for what is there and the patch, not for a second package or a rebuilt large file beside them.
        room = (len(self.packages[1]) + len(self.read("p12.patch")) + sum(map(len, self.trees[1].values())) +
                (1 << 20)) // 1024
        script = ('mount -t tmpfs -o size=%dk tmpfs "$1" && cp -a v1.zip p12.patch map "$1/" || exit 99\n'
                  'cd "$1"; before=$(df -k --output=used . | tail -1)\n'
                  '"$2" -a v1.zip p12.patch; echo "status $?"\n'
                  '"$2" -a v1.zip -o v2.zip p12.patch; echo "status $?"\n'
                  '"$2" -u map p12.patch; echo "status $?"\n'
                  'echo "used $before $(df -k --output=used . | tail -1)"\n'
                  'ls -A; md5sum v1.zip; cp -a map "$3/after"' % room)
        os.mkdir(self.path("small"))
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                               self.path("small"), PATCH_EXE, self.dir], cwd=self.dir, env=traced_env(),
                              capture_output=True, timeout=300)
        out, err = proc.stdout.decode(), proc.stderr.decode()
        self.assertEqual(re.findall(r"status (\d+)", out), ["2", "2", "2"], out + err)
        self.assertEqual(len(re.findall(r"^mappack-patch: .*no space left on device\n", err, re.M)), 3, err)
        used = re.search(r"used\s+(\d+)\s+(\d+)\n", out)
        self.assertIsNotNone(used, out + err)
        self.assertEqual(used.group(1), used.group(2), "the space taken is free again")
        self.assertEqual(out[used.end():], "map\np12.patch\nv1.zip\n%s  v1.zip\n" %
                         hashlib.md5(self.packages[1]).hexdigest())
        self.assertEqual(snapshot(self.path("after")), snapshot(self.path("map")))

    def assert_settled(self, mode, old, new):
        """After a kill: the package or the tree is the whole old or the whole new; the next run ends the
        work and leaves nothing beside."""
        if mode == "-a":
            self.assertIn(self.read("pkg.zip"), (self.packages[1], self.packages[2]))
            if self.read("pkg.zip") == self.packages[2]:
                # Already the target: a second run finds it is not the patch's base, and writes nothing.
                status, _, err = self.run_patch(["-a", "pkg.zip", "p12.patch"])
                self.assertEqual(status, 1, err)
                self.write("pkg.zip", self.packages[1])
            status, _, err = self.run_patch(["-a", "pkg.zip", "p12.patch"])
            self.assertEqual(status, 0, err)
            self.assertEqual(self.read("pkg.zip"), self.packages[2])
        else:
            now = snapshot(self.path("map"))
            # Killed after the files the new tree shares with the old took the
            # target's modes and times, before the exchange: the old tree's
            # bytes, which the next run's cleanup gives back its own modes and
            # times (patch_tree_kill_test.py checks that step alone).
            shared_times_only = now.keys() == old.keys() and all(now[k][:2] == old[k][:2] for k in now)
            if now not in (old, new) and not shared_times_only:
                self.fail("neither the old tree nor the new one: differs from the old in %s, from the new in %s" % (
                    sorted(k for k in set(now) | set(old) if now.get(k) != old.get(k)),
                    sorted(k for k in set(now) | set(new) if now.get(k) != new.get(k))))
            if now != new:
                status, _, err = self.run_patch(["-u", "map", "p12.patch"])
                self.assertEqual(status, 0, err)
            else:
                # A tree already brought up is no longer the patch's base; what was left beside still goes.
                status, _, err = self.run_opener(["-u", "map", "v2.zip"])
                self.assertEqual(status, 0, err.decode())
            self.assertEqual(snapshot(self.path("map")), new)
        left = self.leftovers()
        for name in left:
            # Not to be taken for the next case's.
            os.remove(self.path(name))
        self.assertEqual(left, [])

    @unittest.skipUnless(STRACE, "needs strace to kill the program at a chosen call")
    def test_kills_at_chosen_moments(self):
        new = self.opened(2)
        # The calls that write, sync and put in place; each run is killed at the same one.
        points = [("-a", "pwrite64:when=2"), ("-a", "write:when=3"), ("-a", "fsync"), ("-a", "fdatasync"),
                  ("-a", "rename"), ("-a", "renameat"), ("-a", "renameat2"), ("-a", "linkat"),
                  ("-u", "linkat:when=3"), ("-u", "pwrite64:when=2"), ("-u", "write:when=3"), ("-u", "syncfs"),
                  ("-u", "renameat2"), ("-u", "unlinkat:when=3")]
        killed = 0
        for mode, inject in points:
            with self.subTest(mode=mode, inject=inject):
                self.write("pkg.zip", self.packages[1])
                old = self.install(1)
                target = "pkg.zip" if mode == "-a" else "map"
                status, _, err = self.run_patch([mode, target, "p12.patch"],
                                                env=traced_env(), prefix=strace([inject + ":signal=SIGKILL"]))
                killed += status in KILLED
                self.assertIn(status, KILLED + (0,), err)
                self.assert_settled(mode, old, new)
        self.assertGreater(killed, len(points) // 2, "most of the calls are made")

    def test_kills_at_random_moments(self):
        new = self.opened(2)
        rng = random.Random()
        for mode in ("-a", "-u"):
            target = "pkg.zip" if mode == "-a" else "map"
            self.write("pkg.zip", self.packages[1])
            self.install(1)
            started = time.monotonic()
            status, _, err = self.run_patch([mode, target, "p12.patch"])
            self.assertEqual(status, 0, err)
            took = time.monotonic() - started
            for _ in range(10):
                self.write("pkg.zip", self.packages[1])
                old = self.install(1)
                delay = rng.uniform(0, took * 1.2)
                with self.subTest(mode=mode, delay=delay):
                    p = start(PATCH_EXE, [mode, target, "p12.patch"], self.dir, env=traced_env(),
                              stderr=subprocess.PIPE)
                    time.sleep(delay)
                    p.kill()
                    p.communicate(timeout=120)
                    self.assert_settled(mode, old, new)

    def test_terminating_signals_leave_the_base_and_nothing_beside(self):
        if not STRACE:
            self.skipTest("needs strace to signal the program at a chosen call")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                self.write("pkg.zip", self.packages[1])
                status, _, err = self.run_patch(["-a", "pkg.zip", "p12.patch"], env=traced_env(),
                                                prefix=strace(["fsync:signal=%s" % sig.name]))
                self.assertEqual(status, -sig, err)
                self.assertEqual(self.read("pkg.zip"), self.packages[1])
                self.assertEqual(self.leftovers(), [])


@posix_only("the terminal is a pseudo-terminal of Linux's")
@unittest.skipUnless(STRACE, "needs strace to slow the run past the line's first draw")
class ProgressOnATerminal(Releases):
    def test_a_long_apply_shows_its_progress_then_only_its_result(self):
        from terminal_test import screen, slowed_on_terminal
        line = re.compile(r"\rmappack-patch: writing [0-9.]+ (?:B|KiB|MiB) of 3\.[0-9] MiB, ([0-9]+)%")
        status, raw = slowed_on_terminal(support.command(PATCH_EXE, ["-a", "v1.zip", "-o", "out.zip", "p12.patch"]),
                                         self.dir, 200_000, ["pread64", "pwrite64", "write"], output_too=True)
        self.assertEqual(status, 0, raw)
        percents = [int(p) for p in line.findall(raw.decode())]
        self.assertNotEqual(percents, [], raw)
        self.assertEqual(percents, sorted(percents), raw)
        # Erased before the result: the screen holds what a run without it prints.
        self.assertEqual(screen(raw), ["md5 " + hashlib.md5(self.packages[2]).hexdigest()])
        self.assertEqual(self.read("out.zip"), self.packages[2])
        # Redirected, standard error gets nothing of it.
        self.write("v1.zip", self.packages[1])
        status, out, err = self.run_patch(["-a", "v1.zip", "p12.patch"], env=traced_env(),
                                          prefix=["strace", "-f", "-qq", "-o", os.devnull, "-e",
                                                  "inject=pread64:delay_enter=200000"])
        self.assertEqual((status, err), (0, ""))

    def test_a_long_make_shows_its_matching_then_only_its_result(self):
        from terminal_test import screen, slowed_on_terminal
        line = re.compile(r"\rmappack-patch: matching [0-9.]+ (?:B|KiB|MiB) of [0-9.]+ (?:KiB|MiB), ([0-9]+)%")
        os.remove(self.path("p12.patch"))
        status, raw = slowed_on_terminal(support.command(PATCH_EXE, ["-m", "p12.patch", "v1.zip", "v2.zip"]),
                                         self.dir, 200_000, ["pread64", "write"], output_too=True)
        self.assertEqual(status, 0, raw)
        percents = [int(p) for p in line.findall(raw.decode())]
        self.assertNotEqual(percents, [], raw)
        self.assertEqual(percents, sorted(percents), raw)
        shown = screen(raw)
        self.assertEqual(len(shown), 2, shown)
        self.assertEqual(shown[0], "md5 " + hashlib.md5(self.read("p12.patch")).hexdigest())
        self.assertTrue(shown[1].startswith("ok: "), shown)


@unittest.skipUnless(MINISIGN, "minisign is not installed")
class Signatures(Releases):
    def setUp(self):
        super().setUp()
        for name in ("publisher", "other"):
            proc = subprocess.run([MINISIGN, "-G", "-W", "-p", name + ".pub", "-s", name + ".key"], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
        env = dict(support.key_environment(), MAPPACK_SIGNING_KEY_FILE=self.path("publisher.key"),
                   MAPPACK_RELEASE="2")
        # v2 again, signed: the patch carries its signature.
        status, _, err = self.run_packager(["-c", "v2"], env=env)
        self.assertEqual(status, 0, err)
        self.packages[2] = self.read("v2.zip")
        self.signature = self.read("v2.zip.minisig")
        os.remove(self.path("p12.patch"))
        self.make_patch("p12.patch", "v1.zip", "v2.zip")

    def test_a_patch_of_a_signed_target_carries_its_signature_and_it_is_verified(self):
        status, out, err = self.run_patch(["-l", "--json", "p12.patch"])
        self.assertEqual(status, 0, err)
        self.assertIs(json.loads(out)["signature"], True)
        for how, args, written in (("over the base", [], "v1.zip"), ("to -o", ["-o", "out.zip"], "out.zip")):
            with self.subTest(how=how):
                self.write("v1.zip", self.packages[1])
                status, out, err = self.run_patch(["-a", "v1.zip"] + args +
                                                  ["--trust", "other.pub", "--trust", "publisher.pub",
                                                   "--min-release", "2", "p12.patch"])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(self.read(written), self.packages[2])
                self.assertEqual(self.read(written + ".minisig"), self.signature)
                proc = subprocess.run([MINISIGN, "-V", "-p", "publisher.pub", "-m", written], cwd=self.dir,
                                      capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 0, proc.stderr)
        # Without a trusted key the signature is not judged: it is put beside the target as the patch carries
        # it, the pair the build host published, for whoever checks it later.
        self.write("v1.zip", self.packages[1])
        self.write("plain.zip.minisig", b"an older signature\n")
        status, _, err = self.run_patch(["-a", "v1.zip", "-o", "plain.zip", "p12.patch"])
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read("plain.zip.minisig"), self.signature)
        # The signature's place beside the output is the patch itself: refused, the patch kept.
        self.write("v1.zip", self.packages[1])
        shutil.copy(self.path("p12.patch"), self.path("t.zip.minisig"))
        before = self.listing()
        status, out, err = self.run_patch(["-a", "v1.zip", "-o", "t.zip", "t.zip.minisig"])
        self.assertEqual((status, out), (2, ""), err)
        self.assertMessage(err, "cannot write t.zip.minisig: it is the patch itself")
        self.assertEqual(self.listing(), before)

    def test_a_signature_that_does_not_hold_is_refused_and_nothing_is_written(self):
        def resealed(signature):
            """p12.patch with another target.minisig, sealed again under the key: only the signature is wrong."""
            import io
            import zipfile
            archive = support.open_package(self.read("p12.patch"))
            out = io.BytesIO()
            with zipfile.ZipFile(io.BytesIO(archive)) as z, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as w:
                for info in z.infolist():
                    w.writestr(info, signature if info.filename == "target.minisig" else z.read(info))
            from cryptography.hazmat.primitives.ciphers.aead import AESGCM
            nonce = os.urandom(12)
            return support.MAGIC + nonce + AESGCM(support.KEY).encrypt(nonce, out.getvalue(), None)

        lines = self.signature.split(b"\n")
        raw = bytearray(base64.b64decode(lines[1]))
        raw[20] ^= 1
        tampered = b"\n".join([lines[0], base64.b64encode(bytes(raw))] + lines[2:])
        # (what, the patch, extra options, what the refusal says)
        cases = [("another key trusted", self.read("p12.patch"), ["--trust", "other.pub"], "not a trusted key"),
                 ("an older release asked for", self.read("p12.patch"), ["--trust", "publisher.pub",
                                                                         "--min-release", "3"],
                  "release 2 is older than the lowest allowed, 3"),
                 ("the signature tampered with", resealed(tampered), ["--trust", "publisher.pub"], "does not verify"),
                 ("the trusted comment changed", resealed(self.signature.replace(b"release:2", b"release:9")),
                  ["--trust", "publisher.pub"], "trusted comment does not verify")]
        for what, patch, extra, says in cases:
            with self.subTest(case=what):
                self.write("bad.patch", patch)
                self.write("v1.zip", self.packages[1])
                before = self.listing()
                status, out, err = self.run_patch(["-a", "v1.zip"] + extra + ["bad.patch"])
                self.assertEqual((status, out), (1, ""), err)
                self.assertMessage(err, says)
                self.assertEqual(self.listing(), before)
        # A patch carrying no signature, where one is asked for.
        self.make_patch("p23.plain", "v2.zip", "v3.zip")
        self.write("v2.zip", self.packages[2])
        before = self.listing()
        status, out, err = self.run_patch(["-a", "v2.zip", "--trust", "publisher.pub", "p23.plain"])
        self.assertEqual((status, out), (1, ""), err)
        self.assertMessage(err, "p23.plain: ", "signature")
        self.assertEqual(self.listing(), before)


if __name__ == "__main__":
    unittest.main()
