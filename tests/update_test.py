"""mappack-open -x and -u over an installed tree: what the tree holds after a
success, a refusal, a full disk, a failing system call, a signal or a kill at
a chosen or a random moment, and what the next run does with what was left."""
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import time
import unittest
import zipfile

import mappack_support as support
from mappack_support import (AS_ROOT, OPEN_EXE, SANITIZED, STRACE, TracedTest, program_stderr, start, strace,
                             traced_env, traced_pids)

STAGING = re.compile(r"\.mappack-open-[0-9a-f]{12}")
KILLED = (-signal.SIGKILL, 128 + signal.SIGKILL)
SYNC_FAILS_ONCE = os.environ.get("MAPPACK_SYNC_FAILS_ONCE", "")
# The CRC-32 polynomial: flipped into a stored entry's bytes, it leaves the CRC-32 as it was.
CRC_NEUTRAL = bytes.fromhex("410671db01")


def snapshot(root):
    """Kind, bytes and permission bits of everything below root, staging names left out."""
    found = {}
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not STAGING.search(d)]
        for name in dirs + files:
            if STAGING.search(name):
                continue
            p = os.path.join(base, name)
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = f.read()
            found[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), data, stat.S_IMODE(st.st_mode))
    return found


def staging_left(where):
    """Staging names anywhere below where."""
    left = []
    for base, dirs, files in os.walk(where):
        left += [os.path.relpath(os.path.join(base, n), where) for n in dirs + files if STAGING.search(n)]
    return sorted(left)


class UpdateTest(TracedTest):
    """city.zip, the package of city/: a.txt, sub/ with 120 small files and a
    2 MiB file, limits.txt; and map/, an older extraction with other bytes in
    some of those names, and the user's own files beside them."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        rng = random.Random(7)
        self.write("city/a.txt", b"alpha new")
        self.write("city/limits.txt", b"speed_limit=60\nlanes=2\n")
        for i in range(120):
            self.write("city/sub/s%03d.txt" % i, bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600))))
        self.write("city/sub/big.bin", os.urandom(2 << 20))
        os.makedirs(self.path("city/fresh/inner"))
        self.write("city/fresh/inner/f.txt", b"a new folder")
        status, _, err = self.run_packager(["-c", "city"])
        self.assertEqual(status, 0, err)
        self.package = self.read("city.zip")
        self.new = snapshot(self.path("city"))
        self.install_old()

    def install_old(self):
        if os.path.exists(self.path("map")):
            self.remove_tree("map")
        self.write("map/a.txt", b"alpha old")
        self.write("map/limits.txt", b"speed_limit=50\n")
        for i in range(0, 120, 2):
            self.write("map/sub/s%03d.txt" % i, b"old %d" % i)
        self.write("map/sub/big.bin", b"old big")
        self.write("map/mine.txt", b"the user's own")
        self.write("map/sub/notes.txt", b"the user's notes")
        self.old = snapshot(self.path("map"))
        self.user = {k: v for k, v in self.old.items() if k in ("mine.txt", os.path.join("sub", "notes.txt"))}

    def remove_tree(self, rel):
        subprocess.run(["chmod", "-R", "u+rwx", self.path(rel)], check=False)
        subprocess.run(["rm", "-rf", self.path(rel)], check=True)

    def run_open(self, args, prefix=(), timeout=120, **kw):
        """(status, standard output, the program's standard error text) of mappack-open, after prefix."""
        status, out, err = self.run_opener(args, env=traced_env(), prefix=prefix, timeout=timeout, **kw)
        return status, out, program_stderr(err.decode("utf-8", errors="replace"))

    def merged(self):
        """What -x makes of map/: the package's tree over the old one."""
        want = dict(self.old)
        want.update(self.new)
        return want

    def assert_merge_state(self, where="map"):
        """After -x ended any way: each of the package's names holds the old
        bytes or the package's, whole; the user's files hold theirs; nothing
        that was there is missing."""
        now = snapshot(self.path(where))
        for rel, what in now.items():
            with self.subTest(rel=rel):
                self.assertIn(what, [v for v in (self.old.get(rel), self.new.get(rel)) if v is not None])
        self.assertEqual(set(self.old) - set(now), set())

    def assert_nothing_beside(self):
        self.assertEqual(staging_left(self.dir), [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["city", "city.zip", "map"])


class Outcomes(UpdateTest):
    def test_x_merges_and_u_replaces(self):
        status, out, err = self.run_open(["-x", "map", "city.zip"])
        self.assertEqual((status, out, err), (0, b"", ""))
        self.assertEqual(snapshot(self.path("map")), self.merged())
        self.assert_nothing_beside()
        self.install_old()
        status, out, err = self.run_open(["-u", "map", "city.zip"])
        self.assertEqual((status, out, err), (0, b"", ""))
        self.assertEqual(snapshot(self.path("map")), self.new)
        self.assertEqual(int(os.stat(self.path("map")).st_mtime), int(os.stat(self.path("city")).st_mtime))
        self.assert_nothing_beside()

    def test_u_makes_a_missing_directory_and_refuses_anything_else(self):
        status, _, err = self.run_open(["-u", "fresh", "city.zip"])
        self.assertEqual(status, 0, err)
        self.assertEqual(snapshot(self.path("fresh")), self.new)
        self.write("plain", b"a file")
        status, _, err = self.run_open(["-u", "plain", "city.zip"])
        self.assertEqual(status, 2, err)
        self.assertEqual(err, "mappack-open: open plain: is a regular file, not a directory\n")
        self.assertEqual(self.read("plain"), b"a file")
        # Through a link, the tree it points to is replaced and the link stays.
        os.symlink("map", self.path("current"))
        status, _, err = self.run_open(["-u", "current", "city.zip"])
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.islink(self.path("current")))
        self.assertEqual(snapshot(self.path("map")), self.new)
        self.assertEqual(staging_left(self.dir), [])

    def test_missing_parents_of_the_directory_are_made(self):
        # As mkdir -p makes them, once the package has held: a damaged one makes none.
        self.write("damaged.zip", self.package[:-1] + bytes([self.package[-1] ^ 1]))
        for mode in ("-x", "-u"):
            with self.subTest(mode=mode):
                top = "made" + mode
                status, _, err = self.run_open([mode, top + "/a/b/map", "damaged.zip"])
                self.assertEqual(status, 1, err)
                self.assertFalse(os.path.exists(self.path(top)))
                for spelled in ("./" + top + "//a/b/map/", top + "/./a/./b/./map"):
                    status, _, err = self.run_open([mode, spelled, "city.zip"])
                    self.assertEqual((status, err), (0, ""), spelled)
                    self.assertEqual(snapshot(self.path(top + "/a/b/map")), self.new)
                    self.assertEqual(staging_left(self.path(top)), [])
                    shutil.rmtree(self.path(top))
        self.write("plain", b"a file")
        status, _, err = self.run_open(["-x", "plain/a/map", "city.zip"])
        self.assertEqual((status, err), (2, "mappack-open: lstat plain/a/map: not a directory\n"))
        self.assertEqual(self.read("plain"), b"a file")

    def test_folders_named_like_a_staging_are_kept_unless_a_run_marked_them(self):
        # A tree where a killed run left its staging folder and mark is
        # packaged: the mark's bit does not come out of the package, so what
        # it installs stays a look-alike, as the user's own do.
        self.write("odd/.mappack-open-0123456789ab/x", b"the package's")
        self.write("odd/.mappack-open-0123456789ab.run", b"")
        os.chmod(self.path("odd/.mappack-open-0123456789ab.run"), 0o1600)
        self.write("odd/f.txt", b"f")
        status, _, err = self.run_packager(["-c", "odd"])
        self.assertEqual(status, 0, err)
        self.write(".map.mappack-open-bbbbbbbbbbbb/x", b"the user's")
        self.write(".map.mappack-open-bbbbbbbbbbbb.run", b"")
        status, _, err = self.run_open(["-x", "map", "odd.zip"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("map/.mappack-open-0123456789ab.run")).st_mode), 0o600)
        for mode in ("-x", "-u"):
            with self.subTest(mode=mode):
                status, _, err = self.run_open([mode, "map", "city.zip"])
                self.assertEqual((status, err), (0, ""))
                if mode == "-x":
                    self.assertEqual(self.read("map/.mappack-open-0123456789ab/x"), b"the package's")
                self.assertEqual(self.read(".map.mappack-open-bbbbbbbbbbbb/x"), b"the user's")
                self.assertTrue(os.path.exists(self.path(".map.mappack-open-bbbbbbbbbbbb.run")))

    def test_u_refuses_a_tree_that_holds_the_package(self):
        # The old tree goes once the new one is in: so would the package, the only sealed copy.
        os.makedirs(self.path("map/packages"))
        self.write("map/packages/city.zip", self.package)
        os.symlink("map", self.path("current"))
        # A link beside the tree to the package inside it.
        os.symlink(os.path.join("map", "packages", "city.zip"), self.path("city-link.zip"))
        before = snapshot(self.path("map"))
        for target, package in [("map", "map/packages/city.zip"), ("current", "map/packages/city.zip"),
                                ("map", "current/packages/city.zip"), ("./map/", "map/packages/../packages/city.zip"),
                                ("map", "city-link.zip")]:
            with self.subTest(target=target, package=package):
                status, _, err = self.run_open(["-u", target, package])
                self.assertEqual((status, err), (2, "mappack-open: cannot replace %s: the package %s is inside it\n"
                                                 % (target, package)))
                self.assertEqual(snapshot(self.path("map")), before)
        self.assertEqual(staging_left(self.dir), [])
        # Beside the tree, as usual, it is replaced.
        status, _, err = self.run_open(["-u", "map/packages", "city.zip"])
        self.assertEqual(status, 0, err)

    def test_what_is_in_the_way_leaves_the_tree_as_it_was(self):
        def file_for_folder():
            self.remove_tree("map/sub")
            self.write("map/sub", b"a file")

        def folder_for_file():
            os.remove(self.path("map/a.txt"))
            self.write("map/a.txt/inside", b"kept")

        def link_for_folder():
            self.remove_tree("map/sub")
            os.makedirs(self.path("outside"))
            os.symlink("../outside", self.path("map/sub"))

        def pipe_for_file():
            os.remove(self.path("map/limits.txt"))
            os.mkfifo(self.path("map/limits.txt"))

        table = [(file_for_folder, "map/sub: a regular file is in the way"),
                 (folder_for_file, "map/a.txt: a directory is in the way"),
                 (link_for_folder, "map/sub: a symbolic link is in the way"),
                 (pipe_for_file, "map/limits.txt: a named pipe is in the way")]
        for plant, message in table:
            with self.subTest(plant.__name__):
                self.install_old()
                plant()
                before = snapshot(self.path("map"))
                status, out, err = self.run_open(["-x", "map", "city.zip"])
                self.assertEqual((status, out), (1, b""), err)
                self.assertEqual(err, "mappack-open: city.zip: cannot extract " + message + "\n")
                self.assertEqual(snapshot(self.path("map")), before)
                self.assertEqual(staging_left(self.dir), [])
                if os.path.exists(self.path("outside")):
                    self.assertEqual(os.listdir(self.path("outside")), [])
                    shutil.rmtree(self.path("outside"))

    def test_a_damaged_package_changes_nothing(self):
        self.write("damaged.zip", self.package[:-1] + bytes([self.package[-1] ^ 1]))
        for mode in ("-x", "-u"):
            with self.subTest(mode=mode):
                status, _, err = self.run_open([mode, "map", "damaged.zip"])
                self.assertEqual(status, 1, err)
                self.assertEqual(snapshot(self.path("map")), self.old)
                self.assertEqual(staging_left(self.dir), [])


class DeepPackages(UpdateTest):
    def deep_package(self, depth):
        import io
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
            info = zipfile.ZipInfo("d/" * depth + "f", date_time=(2021, 3, 4, 5, 6, 8))
            info.external_attr = 0o100644 << 16
            z.writestr(info, b"deep")
        nonce = os.urandom(12)
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        return support.MAGIC + nonce + AESGCM(support.KEY).encrypt(nonce, buf.getvalue(), None)

    @unittest.skipUnless(STRACE, "needs strace to count system calls")
    def test_time_is_linear_in_the_depth(self):
        # Counted in system calls, not seconds: reopening every folder from
        # the root would make them grow with the square of the depth.
        calls = {}
        for depth in (500, 2000):
            self.write("deep.zip", self.deep_package(depth))
            trace = self.path("trace")
            status, _, err = self.run_open(["-x", "deep", "deep.zip"],
                                           prefix=[STRACE, "-f", "-c", "-o", trace, "-e", "trace=%file,%desc"])
            self.assertEqual(status, 0, err)
            # The summary's last line: "100.00  seconds  usecs/call  calls  [errors]  total".
            with open(trace) as f:
                total = [line.split() for line in f if line.split()[-1:] == ["total"]]
            calls[depth] = int(total[-1][3])
            self.remove_tree("deep")
        self.assertLess(calls[2000], 5 * calls[500], calls)

    def test_deep_paths_are_shown_by_their_last_levels(self):
        # A path in a message costs the same at any depth: the root, then the last eight levels.
        self.write("deep.zip", self.deep_package(40))
        os.makedirs(self.path("deep/" + "d/" * 40 + "f"))
        status, _, err = self.run_open(["-x", "deep", "deep.zip"])
        self.assertEqual(status, 1, err)
        self.assertEqual(err, "mappack-open: deep.zip: cannot extract deep/.../" + "d/" * 7 + "f: a directory is in the way\n")

    @unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
    def test_deeper_than_the_descriptor_limit_fails_at_once(self):
        self.write("deep.zip", self.deep_package(1000))
        for mode in ("-x", "-u"):
            with self.subTest(mode=mode):
                status, _, err = self.run_open([mode, "deep", "deep.zip"], prefix=["prlimit", "--nofile=256:256"])
                self.assertEqual(status, 2, err)
                self.assertEqual(err, "mappack-open: the package's deepest entry lies 1000 folders deep: extracting "
                                      "it takes about 1064 open files and folders at once, more than the 256 this "
                                      "process may have open\n")
                self.assertFalse(os.path.exists(self.path("deep")))
                self.assertEqual(staging_left(self.dir), [])
        status, _, err = self.run_open(["-u", "deep", "deep.zip"])
        self.assertEqual(status, 0, err)
        with open(self.path("deep/" + "d/" * 1000 + "f"), "rb") as f:
            self.assertEqual(f.read(), b"deep")
        self.remove_tree("deep")


@unittest.skipUnless(AS_ROOT and shutil.which("unshare"), "needs root and unshare for a private mount")
class FullDisk(UpdateTest):
    def test_a_disk_without_room_for_the_staging_keeps_the_old_tree(self):
        # The old tree fits, the package's tree beside it does not.
        small = self.path("small")
        os.mkdir(small)
        script = ('mount -t tmpfs -o size=2200k tmpfs "$1" && cp -a map "$1/map" || exit 99\n'
                  'before=$(df -k --output=used "$1" | tail -1)\n'
                  'for mode in -x -u; do "$2" $mode "$1/map" city.zip; echo "status $?"; done\n'
                  'echo "used $before $(df -k --output=used "$1" | tail -1)"\n'
                  'ls -A "$1"; cp -a "$1/map" after')
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", small, OPEN_EXE],
                              cwd=self.dir, env=traced_env(), capture_output=True, timeout=120)
        out, err = proc.stdout.decode(), proc.stderr.decode()
        self.assertEqual(re.findall(r"status (\d+)", out), ["2", "2"], out + err)
        # Each message names what was being made in the staging, not the place it was meant for.
        self.assertEqual(len(re.findall(r"mappack-open: \w+ \S*/\.(?:map\.)?mappack-open-[0-9a-f]{12}/\S+: "
                                        r"no space left on device\n", err)), 2, err)
        used = re.search(r"used\s+(\d+)\s+(\d+)\n", out)
        self.assertIsNotNone(used, out + err)
        self.assertEqual(used.group(1), used.group(2), out)
        self.assertEqual(out[used.end():], "map\n")
        self.assertEqual(snapshot(self.path("after")), self.old)


@unittest.skipUnless(AS_ROOT and shutil.which("unshare"), "needs root and unshare for a private mount")
class Mounts(UpdateTest):
    def test_a_folder_that_is_another_file_system_is_merged_into_too(self):
        # map/sub becomes a file system of its own, holding what it held.
        script = ('cp -a map/sub subcopy && mount -t tmpfs tmpfs map/sub && cp -a subcopy/. map/sub/ || exit 99\n'
                  '"$1" -x map city.zip; echo "status $?"\n'
                  'find map -type f | sort | xargs md5sum\n'
                  'find map -name ".mappack-open-*"\n'
                  'mountpoint -q map/sub && echo mounted')
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", OPEN_EXE],
                              cwd=self.dir, env=traced_env(), capture_output=True, timeout=120)
        import hashlib
        files = sorted(("map/" + rel, data) for rel, (_, data, _) in self.merged().items() if data is not None)
        want = "".join("%s  %s\n" % (hashlib.md5(data).hexdigest(), name) for name, data in files)
        self.assertEqual(proc.stdout.decode(), "status 0\n" + want + "mounted\n", proc.stderr.decode())


    def in_namespace(self, script, *args):
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", OPEN_EXE] +
                              list(args), cwd=self.dir, env=traced_env(), capture_output=True, timeout=120)
        return proc.stdout.decode(), program_stderr(proc.stderr.decode())

    def test_u_refuses_a_tree_with_a_file_system_mounted_inside(self):
        # Removing the old tree would empty what is mounted there, files whose place is outside map.
        self.write("outside/kept.txt", b"not the tree's")
        for inside in ("data", "sub/deeper"):
            with self.subTest(inside=inside):
                self.install_old()
                os.makedirs(self.path("map/" + inside))
                before = snapshot(self.path("map"))
                out, err = self.in_namespace('mount --bind outside "map/$2" || exit 99\n'
                                             '"$1" -u map city.zip; echo "status $?"\n'
                                             'mountpoint -q "map/$2" && echo mounted', inside)
                self.assertEqual(out, "status 2\nmounted\n", err)
                self.assertEqual(err, "mappack-open: cannot replace map: another file system is mounted at map/%s "
                                      "inside it\n" % inside)
                self.assertEqual(snapshot(self.path("map")), before)
                self.assertEqual(self.read("outside/kept.txt"), b"not the tree's")
                self.assertEqual(staging_left(self.dir), [])

    @unittest.skipUnless(STRACE, "needs strace to kill the program at a chosen call")
    def test_a_leftover_is_removed_around_a_file_system_mounted_in_it(self):
        # Killed as it exchanges the trees: the staged tree stays beside map,
        # and a mount appears in it, or on it.
        self.write("outside/kept.txt", b"not the tree's")
        for at, shown, listed in (("/sub", "./{0}/sub is another file system", "sub\n"),
                                  ("", "it is another file system", "kept.txt\n")):
            with self.subTest(mounted_at="leftover" + at):
                status, _, err = self.run_open(["-u", "map", "city.zip"],
                                               prefix=strace(["renameat2:signal=SIGKILL"]))
                self.assertIn(status, KILLED, err)
                left = [n for n in os.listdir(self.dir) if STAGING.fullmatch(n[len(".map"):])]
                self.assertEqual(len(left), 1, os.listdir(self.dir))
                out, err = self.in_namespace(f'mount --bind outside "$2{at}" || exit 99\n'
                                             '"$1" -u map city.zip; echo "status $?"\n'
                                             f'mountpoint -q "$2{at}" && echo mounted; ls -A "$2"', left[0])
                self.assertEqual(out, "status 0\nmounted\n" + listed, err)
                self.assertEqual(err, ("mappack-open: cannot remove ./{0}, left by an earlier run: remove ./{0}: " +
                                       shown + " mounted there; it was left as it is\n").format(left[0]))
                self.assertEqual(os.listdir(self.path("outside")), ["kept.txt"])
                self.assertEqual(snapshot(self.path("map")), self.new)
                # Unmounted, it goes with the next run, mark and all.
                status, _, err = self.run_open(["-u", "map", "city.zip"])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(staging_left(self.dir), [])
                self.install_old()

    def test_a_failure_after_the_staging_is_made_removes_it(self):
        # The staging inside map is made, then the one on the read-only file system at map/sub cannot be.
        out, err = self.in_namespace('mount -t tmpfs -o ro tmpfs map/sub || exit 99\n'
                                     '"$1" -x map city.zip; echo "status $?"\n'
                                     'find map -name ".mappack-open-*"')
        self.assertEqual(out, "status 2\n", err)
        self.assertRegex(err, r"^mappack-open: open map/sub/\.mappack-open-[0-9a-f]{12}\.run: read-only file system\n$")
        self.assertEqual(snapshot(self.path("map")), self.old)
        self.assert_nothing_beside()


# Where the file system cannot exchange two folders (FAT, some network file
# systems), -u moves the old tree aside and the new one in by two renames.
# This library makes every exchange fail as such a file system does, and
# stops the process as it moves the folder it is given (STOP_AT) aside.
NO_EXCHANGE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static int (*next)(int, const char*, int, const char*, unsigned);
    if (!next) next = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    if (flags & RENAME_EXCHANGE) {
        errno = EINVAL;
        return -1;
    }
    const char* stopAt = getenv("STOP_AT");
    if (stopAt && strcmp(from, stopAt) == 0) raise(SIGSTOP);
    return next(fromDir, from, toDir, to, flags);
}
"""


@unittest.skipUnless(shutil.which("cc") and os.name == "posix", "needs a C compiler to build a library to preload")
class WithoutAnExchange(UpdateTest):
    def setUp(self):
        super().setUp()
        source = self.path("shim.c")
        self.write("shim.c", NO_EXCHANGE_SHIM.encode())
        self.shim = self.path("shim.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", self.shim, source, "-ldl"], check=True)
        os.remove(source)

    def run_stopped(self, swap):
        """-u map city.zip, stopped as it moves the old tree aside; swap() runs then."""
        e = traced_env(LD_PRELOAD=self.shim, STOP_AT="map")
        # The sanitizers' runtime wants to be the first library loaded.
        e["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        p = start(OPEN_EXE, ["-u", "map", "city.zip"], self.dir, env=e, stderr=subprocess.PIPE)
        _, how = os.waitpid(p.pid, os.WUNTRACED)
        self.assertTrue(os.WIFSTOPPED(how), "it never moved the old tree aside")
        swap()
        os.kill(p.pid, signal.SIGCONT)
        _, err = p.communicate(timeout=120)
        return p.returncode, err.decode()

    def test_what_is_swapped_in_for_the_old_tree_is_left_and_the_new_tree_stays_whole(self):
        for what in ("a link", "a folder"):
            with self.subTest(swapped_in=what):
                self.install_old()
                for name in ("mine", "old-tree"):
                    if os.path.lexists(self.path(name)):
                        shutil.rmtree(self.path(name))

                def swap():
                    os.rename(self.path("map"), self.path("old-tree"))
                    if what == "a link":
                        os.symlink("elsewhere", self.path("map"))
                    else:
                        self.write("map/mine.txt", b"the user's")

                status, err = self.run_stopped(swap)
                self.assertEqual(snapshot(self.path("old-tree")), self.old)
                # The new tree took map's name whole; what was moved aside in
                # its place is not the old tree, and is not removed as one.
                self.assertEqual(snapshot(self.path("map")), self.new, err)
                if what == "a link":
                    self.assertEqual(status, 0, err)
                else:
                    self.assertEqual(status, 2, err)
                    self.assertRegex(err, r"remove \./\.map\.mappack-open-[0-9a-f]{12}-old: it is not the tree that "
                                          r"was replaced; it is left as it is\n")
                    aside = [n for n in os.listdir(self.dir) if n.endswith("-old")]
                    self.assertEqual(len(aside), 1, os.listdir(self.dir))
                    self.assertEqual(self.read(aside[0] + "/mine.txt"), b"the user's")
                    # Unmarked, the next run leaves it alone too.
                    status, _, err = self.run_open(["-u", "map", "city.zip"])
                    self.assertEqual(status, 0, err)
                    self.assertEqual(self.read(aside[0] + "/mine.txt"), b"the user's")
                    shutil.rmtree(self.path(aside[0]))
                status, _, err = self.run_open(["-u", "map", "city.zip"])
                self.assertEqual(status, 0, err)
                self.assertEqual(snapshot(self.path("map")), self.new)
                self.assertEqual(staging_left(self.dir), [])
                shutil.rmtree(self.path("old-tree"))


@unittest.skipUnless(STRACE, "needs strace to make system calls fail")
class SingleCallFailures(UpdateTest):
    def test_each_failing_call(self):
        # (mode, injection, status, what map holds: "old", "new" or "either", left beside for the next run,
        # a line of standard error, or a pattern it matches)
        # strace counts each thread's calls apart: each call here is made by the
        # thread reading the package alone (the staging's sync is the only one
        # of a package this small), so the same call fails in every run. Writes
        # are shared with the threads making small files, and a sanitized
        # build's runtime makes some of its own (it probes memory by writing it
        # to a pipe): a failing write is test_a_failing_write_names_the_staged_file.
        table = [
            ("-x", "mkdirat:error=EACCES:when=1", 2, "old", False, "mkdir map/.mappack-open-"),
            # A folder in the staging: named there, not where it was meant to go.
            ("-x", "mkdirat:error=ENOSPC:when=2", 2, "old", False,
             re.compile(r"^mappack-open: mkdir map/\.mappack-open-[0-9a-f]{12}/fresh: no space left on device\n$")),
            ("-x", "syncfs:error=EIO:when=1", 2, "old", False, "sync map/.mappack-open-"),
            ("-x", "renameat:error=EIO:when=5", 2, "either", False, "input/output error"),
            ("-x", "renameat2:error=EIO:when=4", 2, "either", False, "input/output error"),
            ("-u", "mkdirat:error=ENOSPC:when=1", 2, "old", False, "no space left on device"),
            ("-u", "mkdirat:error=EIO:when=4", 2, "old", False,
             re.compile(r"^mappack-open: mkdir \./\.map\.mappack-open-[0-9a-f]{12}/fresh/inner: input/output error\n$")),
            ("-u", "renameat2:error=EIO:when=1", 2, "old", False, "rename map: input/output error"),
            ("-u", "renameat2:error=EBUSY:when=1", 2, "old", False, "rename map: device or resource busy"),
            # No exchange on this file system: two renames, and the run says so.
            ("-u", "renameat2:error=EINVAL:when=1", 0, "new", False,
             "map: this file system cannot exchange two folders in one step"),
            # The exchange happened: the old tree stays beside until the next run.
            ("-u", "unlinkat:error=EIO:when=1", 2, "new", True, "remove "),
        ]
        for mode, inject, status, holds, left, line in table:
            with self.subTest(mode=mode, inject=inject):
                self.install_old()
                got, out, err = self.run_open([mode, "map", "city.zip"], prefix=strace([inject]))
                self.assertEqual((got, out), (status, b""), err)
                if isinstance(line, str):
                    self.assertIn(line, err)
                else:
                    self.assertRegex(err, line)
                if holds == "old":
                    self.assertEqual(snapshot(self.path("map")), self.old)
                elif holds == "new":
                    self.assertEqual(snapshot(self.path("map")), self.new if mode == "-u" else self.merged())
                else:
                    self.assert_merge_state()
                    self.assertTrue(snapshot(self.path("map")) != self.old, "moving in had begun")
                if left:
                    # The staging folder and the mark beside it that tells it from a look-alike.
                    beside = staging_left(self.dir)
                    self.assertEqual(len(beside), 2, beside)
                    self.assertEqual(beside[1], beside[0] + ".run")
                    status, _, err = self.run_open([mode, "map", "city.zip"])
                    self.assertEqual(status, 0, err)
                self.assert_nothing_beside()

    @unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
    def test_a_failing_write_names_the_staged_file(self):
        # A file-size limit between the small files and the 2 MiB one: the
        # same write fails in every run, whichever threads make the small
        # files, and no write to a pipe or to standard error is touched.
        staged = {"-x": r"map/\.mappack-open-[0-9a-f]{12}", "-u": r"\./\.map\.mappack-open-[0-9a-f]{12}"}
        for mode in ("-x", "-u"):
            with self.subTest(mode=mode):
                self.install_old()
                status, out, err = self.run_open([mode, "map", "city.zip"], prefix=["prlimit", "--fsize=%d" % (1 << 20)])
                self.assertEqual((status, out), (2, b""), err)
                self.assertRegex(err, r"^mappack-open: write %s/sub/big\.bin: file too large\n$" % staged[mode])
                self.assertEqual(snapshot(self.path("map")), self.old)
                self.assert_nothing_beside()


@unittest.skipUnless(SYNC_FAILS_ONCE and os.path.exists(SYNC_FAILS_ONCE), "needs the sync-fails-once preload library")
@unittest.skipIf(SANITIZED, "the sanitizer runtime must be the first preloaded library")
class SyncFailsOnce(UpdateTest):
    def test_a_sync_failure_met_while_the_tree_is_written_keeps_the_old_tree(self):
        # The file system is synced from a second thread while the staged tree
        # grows. A write error is told once per open directory: met there, it
        # must fail the run as surely as at the last sync, which no longer
        # sees it.
        self.write("large/big.bin", os.urandom(40 << 20))
        self.write("large/small.txt", b"small")
        status, _, err = self.run_packager(["-c", "large"])
        self.assertEqual(status, 0, err)
        note = self.path("sync-failed")
        for mode in ("-x", "-u"):
            with self.subTest(mode=mode):
                self.install_old()
                status, _, err = self.run_opener([mode, "map", "large.zip"],
                                                 env=traced_env(LD_PRELOAD=SYNC_FAILS_ONCE, MAPPACK_SYNC_FAILED=note))
                err = err.decode("utf-8", errors="replace")
                self.assertEqual(status, 2, err)
                self.assertRegex(err, r"sync \S*mappack-open-[0-9a-f]{12}: input/output error")
                self.assertEqual(snapshot(self.path("map")), self.old)
                self.assertEqual(staging_left(self.dir), [])
                with open(note) as f:
                    self.assertEqual(f.read(), "other", "the failure should have met the syncing thread")


@unittest.skipUnless(STRACE, "needs strace to stop or kill the program at a chosen call")
class Interruptions(UpdateTest):
    def assert_settled(self, mode):
        """What a killed run left: map is whole, staging names only; the next run finishes and clears them."""
        if mode == "-u":
            self.assertIn(snapshot(self.path("map")), (self.old, self.new))
        else:
            self.assert_merge_state()
        for name in os.listdir(self.dir):
            self.assertTrue(name in ("city", "city.zip", "map") or STAGING.search(name), name)
        status, _, err = self.run_open([mode, "map", "city.zip"])
        self.assertEqual(status, 0, err)
        self.assertEqual(snapshot(self.path("map")), self.new if mode == "-u" else self.merged())
        self.assert_nothing_beside()

    def test_kills_at_chosen_moments(self):
        # Calls of the thread reading the package alone (the syncing thread
        # starts only past 8 MiB, more than this package holds, and the first
        # pass's blocks are read on a thread of their own), so that each run is
        # killed at the same one: its 8th read (the loader's two, the header,
        # the end records, the central directory, the second pass's central
        # records and first block, then its second block) comes as the first
        # files are being written, by the threads making small files too.
        points = [("-x", "pread64:when=8"), ("-x", "syncfs"), ("-x", "renameat:when=3"),
                  ("-x", "renameat2:when=2"), ("-x", "unlinkat:when=1"),
                  ("-u", "pread64:when=8"), ("-u", "syncfs"), ("-u", "renameat2"),
                  ("-u", "syncfs:when=2"), ("-u", "unlinkat:when=10")]
        for mode, inject in points:
            with self.subTest(mode=mode, inject=inject):
                self.install_old()
                status, _, err = self.run_open([mode, "map", "city.zip"], prefix=strace([inject + ":signal=SIGKILL"]))
                self.assertIn(status, KILLED, err)
                self.assert_settled(mode)

    def test_kills_at_random_moments(self):
        rng = random.Random()
        for mode in ("-x", "-u"):
            self.install_old()
            started = time.monotonic()
            status, _, err = self.run_open([mode, "map", "city.zip"])
            self.assertEqual(status, 0, err)
            took = time.monotonic() - started
            for _ in range(12):
                self.install_old()
                delay = rng.uniform(0, took * 1.2)
                with self.subTest(mode=mode, delay=delay):
                    p = start(OPEN_EXE, [mode, "map", "city.zip"], self.dir, env=traced_env(), stderr=subprocess.PIPE)
                    time.sleep(delay)
                    p.kill()
                    p.communicate(timeout=120)
                    self.assert_settled(mode)

    def test_terminating_signals_stop_the_run_and_leave_nothing(self):
        # On calls only the main thread makes: strace counts each thread's
        # calls apart, and a signal to each thread would be two signals, the
        # second of which ends the run at once. Pass 1 reads the header and
        # the central directory there (3 reads; its blocks are read on a
        # thread of its own); pass 2 reads the last block again for the
        # central records, then the package's 3 blocks, and makes 3 folders
        # besides the staging.
        for mode in ("-x", "-u"):
            for sig, inject in ((signal.SIGINT, "pread64:when=5"), (signal.SIGTERM, "mkdirat:when=3"),
                                (signal.SIGHUP, "pread64:when=7")):
                with self.subTest(mode=mode, sig=sig):
                    self.install_old()
                    status, _, err = self.run_open(
                        [mode, "map", "city.zip"], prefix=strace(["%s:signal=%s" % (inject, sig.name)]))
                    self.assertEqual(status, -sig, err)
                    self.assertEqual(err, "")
                    self.assertEqual(snapshot(self.path("map")), self.old)
                    self.assert_nothing_beside()

    def test_a_package_changed_between_the_passes_puts_no_byte_in_place(self):
        # Stopped as the staging is made, after the check; the package then
        # changes under it, its CRC-32 kept, so that only the tag could tell:
        # pass 2 holds each block to what pass 1 checked.
        archive = support.open_package(self.package)
        with zipfile.ZipFile(__import__("io").BytesIO(archive)) as z:
            info = z.getinfo("limits.txt")
        data_at = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
        for mode in ("-x", "-u"):
            with self.subTest(mode=mode):
                self.install_old()
                self.write("city.zip", self.package)
                trace = self.path("..", os.path.basename(self.dir) + ".trace")
                prefix = [STRACE, "-f", "-qq", "-o", trace, "-e", "inject=mkdirat:signal=SIGSTOP:when=1"]
                p = start(OPEN_EXE, [mode, "map", "city.zip"], self.dir, env=traced_env(), prefix=prefix,
                          stderr=subprocess.PIPE)
                try:
                    self.wait_stopped(self.tracee(p, OPEN_EXE), trace)
                    changed = bytearray(self.package)
                    for i, b in enumerate(CRC_NEUTRAL):
                        changed[16 + data_at + 3 + i] ^= b
                    with open(self.path("city.zip"), "r+b") as f:
                        f.write(changed)
                    for pid in traced_pids(p, OPEN_EXE):
                        os.kill(pid, signal.SIGCONT)
                    _, err = p.communicate(timeout=120)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.communicate()
                    os.remove(trace)
                err = program_stderr(err.decode())
                self.assertEqual(p.returncode, 1, err)
                self.assertRegex(err, r"^mappack-open: city\.zip: the package changed after it was checked "
                                      r"\(at byte \d+\); nothing of it is put in place\n$")
                self.assertEqual(self.read("map/limits.txt"), b"speed_limit=50\n")
                self.assertEqual(snapshot(self.path("map")), self.old)
                self.assertEqual(staging_left(self.dir), [])
        self.write("city.zip", self.package)


if __name__ == "__main__":
    unittest.main()
