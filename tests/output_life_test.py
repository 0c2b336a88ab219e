"""What the output path holds after runs that meet other users, other runs,
signals and closed streams. Some cases need a user without root's powers: they
run the program as nobody through setpriv."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from mappack_support import (AS_ROOT, EXE, NOBODY, OPEN_EXE, SETPRIV, STRACE, TempDirTest, as_nobody, key_environment,
                             open_package, start, traced_env)

DIGEST_LINE = re.compile(rb"^md5 ([0-9a-f]{32})\n$")


# Outputs only writing into them can replace, each holding OLD, on a small
# disk: (what, the disk's size, how the output is arranged in a directory d
# and the run started there, as sh with $2 mappack, $3 the tree, $4 the test's
# directory, $5 mappack-open, $6 a package; the message; what that
# directory holds afterwards).
IN_PLACE_DISK_FULL = [
    ("root's writable file in a shared sticky directory, room for the copy only", "500k",
     'mkdir d && chmod 1777 d && cd d && printf OLD > m.zip && chmod 666 m.zip && $NOBODY "$2" -c "$3"',
     "panic: reserve m.zip: no space left on device", "m.zip"),
    ("root's writable file in a shared sticky directory, no room for the copy", "200k",
     'mkdir d && chmod 1777 d && cd d && printf OLD > m.zip && chmod 666 m.zip && $NOBODY "$2" -c "$3"',
     "panic: write temporary file beside m.zip: no space left on device", "m.zip"),
    # The copy is beside the mount point, on the test's own disk.
    ("a file mounted over the output", "200k",
     'mkdir d && printf OLD > d/m.zip && mount --bind d/m.zip "$4/m.zip" && cd "$4" && "$2" -c m',
     "panic: reserve m.zip: no space left on device", "m m.zip p.zip small tmp"),
    # The copy is made in TMPDIR, on the test's own disk.
    ("nobody's file in a directory nobody cannot write", "200k",
     'mkdir d && printf OLD > d/m.zip && chown nobody d/m.zip && cd d && TMPDIR="$4/tmp" $NOBODY "$2" -c "$3"',
     "panic: reserve m.zip: no space left on device", "m.zip"),
    ("mappack-open -o, root's writable file in a shared sticky directory", "500k",
     'mkdir d && chmod 1777 d && cd d && printf OLD > m.zip && chmod 666 m.zip && $NOBODY "$5" -o m.zip "$6"',
     "mappack-open: reserve m.zip: no space left on device", "m.zip"),
]


class OutputLife(TempDirTest):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # nobody must reach the tree

    def entries(self, package):
        import io
        import zipfile
        return zipfile.ZipFile(io.BytesIO(open_package(package))).namelist()

    def test_closed_standard_streams_take_no_file_of_the_run(self):
        self.write("m/x", b"x" * 1000)
        for closed in ((1, 2), (0, 2), (0, 1, 2)):
            with self.subTest(closed=closed):
                status, _, _ = self.run_packager(["-c", "m"], stdout=None, stderr=None,
                                                 preexec_fn=lambda: [os.close(fd) for fd in closed], timeout=60)
                self.assertEqual(status, 0)
                self.assertEqual(self.entries(self.read("m.zip")), ["./", "x"])
                self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])

    def test_two_runs_on_one_output_each_leave_a_whole_package(self):
        for i in range(8):
            self.write("m/f%d" % i, os.urandom(1 << 20))
        procs = [start(EXE, ["-c", "m"], self.dir, stderr=subprocess.PIPE) for _ in range(2)]
        digests = []
        for p in procs:
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
            digests.append(DIGEST_LINE.match(err).group(1).decode())
        package = self.read("m.zip")
        self.assertIn(hashlib.md5(package).hexdigest(), digests)
        self.assertEqual(len(self.entries(package)), 9)
        self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])

    @unittest.skipUnless(AS_ROOT, "needs root to hand files to another user")
    def test_the_output_keeps_its_owner_group_and_bits(self):
        self.write("m/x", b"x")
        out = self.write("m.zip", b"old", mode=0o640)
        os.chown(out, NOBODY.pw_uid, NOBODY.pw_gid)
        status, _, err = self.run_packager(["-c", "m"])
        self.assertEqual(status, 0, err)
        st = os.stat(out)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (NOBODY.pw_uid, NOBODY.pw_gid, 0o640))
        self.assertEqual(self.entries(self.read("m.zip")), ["./", "x"])

    @unittest.skipUnless(AS_ROOT, "needs root to plant another user's link")
    def test_another_users_link_in_a_shared_sticky_directory_is_not_followed(self):
        self.write("m/x", b"x")
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        victim = self.write("victim", b"precious")
        os.symlink(victim, self.path("shared/m.zip"))
        os.lchown(self.path("shared/m.zip"), NOBODY.pw_uid, NOBODY.pw_gid)
        status, _, err = self.run_packager(["-c", "../m"], shared)
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith(b"panic: open m.zip: is a link owned by another user in a shared "
                                       b"sticky directory; refusing to follow it\n"), err)
        self.assertEqual(self.read("victim"), b"precious")
        self.assertEqual(os.listdir(shared), ["m.zip"])
        # The runner's own link there is followed, as anywhere else.
        os.lchown(self.path("shared/m.zip"), 0, 0)
        status, _, err = self.run_packager(["-c", "../m"], shared)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.entries(self.read("victim")), ["./", "x"])

    @unittest.skipUnless(AS_ROOT and SETPRIV, "needs root and setpriv to run as nobody")
    def test_where_no_temporary_can_be_made_the_output_is_written_in_place(self):
        self.write("m/x", b"x")
        out_dir = self.path("out")
        os.mkdir(out_dir, 0o755)  # root's: nobody cannot create files here
        out = self.write("out/m.zip", b"old")
        os.chown(out, NOBODY.pw_uid, NOBODY.pw_gid)
        status, _, err = self.run_packager(["-c", "../m"], out_dir, prefix=as_nobody([]))
        self.assertEqual(status, 0, err)
        self.assertEqual(hashlib.md5(self.read("out/m.zip")).hexdigest(), DIGEST_LINE.match(err).group(1).decode())
        self.assertEqual(self.entries(self.read("out/m.zip")), ["./", "x"])
        self.assertEqual(os.listdir(out_dir), ["m.zip"])
        # Without a writable output either, nothing can be done.
        os.remove(out)
        status, _, err = self.run_packager(["-c", "../m"], out_dir, prefix=as_nobody([]))
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith(b"panic: open m.zip: permission denied\n"), err)
        self.assertEqual(os.listdir(out_dir), [])

    @unittest.skipUnless(AS_ROOT and SETPRIV, "needs root and setpriv to run as nobody")
    def test_another_users_writable_output_in_a_sticky_directory_is_overwritten(self):
        self.write("m/x", b"x")
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        out = self.write("shared/m.zip", b"old", mode=0o666)  # root's, writable by all
        status, _, err = self.run_packager(["-c", "../m"], shared, prefix=as_nobody([]))
        self.assertEqual(status, 0, err)
        self.assertEqual(os.stat(out).st_uid, 0)
        self.assertEqual(self.entries(self.read("shared/m.zip")), ["./", "x"])
        self.assertEqual(os.listdir(shared), ["m.zip"])

    @unittest.skipUnless(AS_ROOT and shutil.which("unshare"), "needs root and unshare for a private mount")
    def test_an_output_mounted_over_is_overwritten_in_place(self):
        # As a container volume is: renaming over a mount point is refused (busy),
        # writing into it is not.
        self.write("m/x", b"x")
        self.write("m.zip", b"under")
        volume = self.write("volume.zip", b"old")
        script = 'mount --bind "$1" m.zip && exec "$2" -c m'
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", volume, EXE],
                              cwd=self.dir, env=key_environment(), capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        package = self.read("volume.zip")
        self.assertEqual(hashlib.md5(package).hexdigest(), DIGEST_LINE.match(proc.stderr).group(1).decode())
        self.assertEqual(self.entries(package), ["./", "x"])
        self.assertEqual(self.read("m.zip"), b"under")
        self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip", "volume.zip"])

    def on_small_disk(self, size, script, *args):
        """Runs script in a tmpfs of the given size, mounted in a private mount
        namespace, with $1 the mount point, $2 the program, $3 the tree m and
        then args; returns what it printed."""
        small = self.path("small")
        os.mkdir(small)
        script = 'mount -t tmpfs -o size=%s tmpfs "$1" && cd "$1" || exit 99\n' % size + script
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", small,
                               EXE, self.path("m")] + list(args), env=key_environment(), capture_output=True,
                              timeout=120)
        os.rmdir(small)
        return proc.stdout.decode(errors="replace")

    @unittest.skipUnless(AS_ROOT and shutil.which("unshare"), "needs root and unshare for a private mount")
    def test_a_full_disk_leaves_the_output_as_it_was(self):
        # Room for one package, not for a second beside it.
        self.write("m/data", os.urandom(200 << 10))
        out = self.on_small_disk("320k", 'for run in 1 2; do "$2" -c "$3" 2>err; echo "status $?"; cat err; done\n'
                                         'ls -A; md5sum m.zip')
        first, second = re.findall(r"status (\d+)\n((?:(?!status ).*\n)*)", out)[:2]
        self.assertEqual(first[0], "0", out)
        digest = re.match(r"md5 ([0-9a-f]{32})\n", first[1]).group(1)
        self.assertEqual(second[0], "2", out)
        self.assertTrue(second[1].startswith("panic: write temporary file beside m.zip: no space left on device\n"),
                        out)
        self.assertNotIn("md5 ", second[1])
        # The first package is whole and nothing is left beside it.
        self.assertTrue(out.endswith("m.zip\n%s  m.zip\n" % digest), out)

    @unittest.skipUnless(AS_ROOT and shutil.which("unshare"), "needs root and unshare for a private mount")
    def test_a_disk_smaller_than_the_archive_leaves_no_output(self):
        self.write("m/data", os.urandom(200 << 10))
        out = self.on_small_disk("100k", '"$2" -c "$3" 2>err; echo "status $?"; cat err; rm err; ls -A')
        self.assertTrue(out.startswith("status 2\npanic: write temporary file beside m.zip: no space left on device\n"),
                        out)
        self.assertNotIn("md5 ", out)
        # Nothing at all is left on the small file system.
        self.assertTrue(out.endswith("\tmain\n"), out)

    @unittest.skipUnless(AS_ROOT and SETPRIV and shutil.which("unshare"), "needs root, setpriv and unshare")
    def test_a_full_disk_leaves_an_output_written_in_place_as_it_was(self):
        self.write("m/data", os.urandom(300 << 10))
        self.write("m.zip", b"under the mount")
        os.mkdir(self.path("tmp"), 0o1777)
        os.chmod(self.path("tmp"), 0o1777)
        status, _, err = self.run_packager(["-c", "m"])
        self.assertEqual(status, 0, err)
        os.rename(self.path("m.zip"), self.path("p.zip"))
        self.write("m.zip", b"under the mount")
        for what, size, run, message, left in IN_PLACE_DISK_FULL:
            with self.subTest(what):
                out = self.on_small_disk(size, 'NOBODY="%s"\n%s 2>&1; echo "status $?"; echo "left:" $(ls -A); cat m.zip'
                                         % (" ".join(as_nobody([])), run),
                                         self.dir, OPEN_EXE, self.path("p.zip"))
                self.assertTrue(out.startswith(message + "\n"), out)
                self.assertNotIn("md5 ", out)
                # The output holds what it held, and nothing is left beside it or in TMPDIR.
                self.assertTrue(out.endswith("\nstatus 2\nleft: %s\nOLD" % left), out)
                self.assertEqual(self.read("m.zip"), b"under the mount")
                self.assertEqual(os.listdir(self.path("tmp")), [])

    def four_at_once(self, cwd, program, args="", mount=None):
        """Starts four runs of program at once in cwd (args: a shell fragment
        after it, $i the run's number), each with standard error appended to one
        shared log, which so keeps the order lines were written in. Run i is held
        up for a moment at its i-th write into m.zip, so that writes into it
        overlap and, without turns, interleave. mount: a file to mount over
        m.zip first. Returns (the four statuses, the log)."""
        log = self.path("log")
        script = ('for i in 1 2 3 4; do\n'
                  '  "$STRACE" -f -qq -o /dev/null -P m.zip -e trace=write,pwrite64 '
                  '-e inject=write,pwrite64:delay_enter=200000:when=$i "$@" %s 2>>"$LOG" & eval p$i=$!\n'
                  'done\n'
                  'for i in 1 2 3 4; do eval wait \\$p$i; echo $?; done' % args)
        cmd = ["sh", "-c", script, "sh"] + program
        if mount:
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$1" m.zip && shift && exec "$@"', "sh", mount] + cmd
        with open(log, "wb"):
            pass
        # The runs go under strace, where LeakSanitizer cannot work.
        proc = subprocess.run(cmd, cwd=cwd, env=traced_env(LOG=log, STRACE=STRACE), capture_output=True, timeout=300)
        self.assertEqual(proc.stderr, b"")
        with open(log, "rb") as f:
            printed = f.read()
        os.remove(log)
        # Only strace says anything else: where it resolved m.zip.
        return [int(n) for n in proc.stdout.split()], re.sub(rb"(?m)^\S*strace: .*\n", b"", printed)

    @unittest.skipUnless(AS_ROOT and SETPRIV and STRACE and shutil.which("unshare"),
                         "needs root, setpriv, strace and unshare")
    def test_four_runs_at_once_on_an_output_written_in_place_take_turns(self):
        for i in range(6):
            self.write("m/f%d" % i, os.urandom(1 << 20))
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        self.write("m.zip", b"under the mount")
        # (what, where it runs, the command, the file mounted over m.zip, the
        # output, what is in the directory afterwards)
        places = [("root's writable file in a shared sticky directory, the runs as nobody", shared,
                   as_nobody([EXE, "-c", "../m"]), None, self.path("shared/m.zip"), ["m.zip"]),
                  ("a file mounted over the output", self.dir, [EXE, "-c", "m"],
                   self.path("volume.zip"), self.path("volume.zip"), ["m", "m.zip", "shared", "volume.zip"])]
        for what, cwd, program, mount, out, left in places:
            for round in range(2):
                with self.subTest(what, round=round):
                    self.write(out, b"OLD", mode=0o666)
                    statuses, printed = self.four_at_once(cwd, program, mount=mount)
                    self.assertEqual(statuses, [0, 0, 0, 0], printed)
                    digests = [m.group(1).decode() for m in re.finditer(rb"^md5 ([0-9a-f]{32})$", printed, re.M)]
                    self.assertEqual(len(digests), 4, printed)
                    # Each run reports what it wrote while it held the output:
                    # the last report names what the output holds.
                    package = self.read(out)
                    self.assertEqual(hashlib.md5(package).hexdigest(), digests[-1])
                    status, checked, err = self.run_opener(["-t", out])
                    self.assertEqual(status, 0, err)
                    self.assertTrue(checked.startswith(b"md5 %s\nok: 7 entries" % digests[-1].encode()))
                    self.assertEqual(sorted(os.listdir(cwd)), left)
                    self.assertEqual(self.read("m.zip"), b"under the mount")

    @unittest.skipUnless(AS_ROOT and SETPRIV and STRACE, "needs root, setpriv and strace")
    def test_four_mappack_open_runs_at_once_on_an_output_written_in_place_take_turns(self):
        archives = []
        for i in range(1, 5):
            self.write("t%d/data" % i, os.urandom(4 << 20))
            status, _, err = self.run_packager(["-c", "t%d" % i])
            self.assertEqual(status, 0, err)
            archives.append(hashlib.md5(open_package(self.read("t%d.zip" % i))).hexdigest())
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        for round in range(2):
            with self.subTest(round=round):
                self.write("shared/m.zip", b"OLD", mode=0o666)
                statuses, printed = self.four_at_once(shared, as_nobody([OPEN_EXE]),
                                                      "-o m.zip ../t$i.zip")
                self.assertEqual((statuses, printed), ([0, 0, 0, 0], b""))
                # One whole archive, not a mix of several.
                self.assertIn(hashlib.md5(self.read("shared/m.zip")).hexdigest(), archives)
                self.assertEqual(os.listdir(shared), ["m.zip"])

    @unittest.skipUnless(shutil.which("strace"), "needs strace to make one system call fail")
    def test_a_failed_sync_of_the_directory_is_reported(self):
        self.write("m/x", b"x")
        # The package's sync succeeds; the directory's, after the rename, fails.
        status, _, err = self.run_packager(["-c", "m"], env=traced_env(), timeout=60,
                                           prefix=["strace", "-f", "-o", os.devnull, "-e", "trace=fsync",
                                                   "-e", "inject=fsync:error=EIO:when=2"])
        self.assertEqual(status, 2, err)
        digest, block = err.split(b"\n", 1)
        self.assertTrue(block.startswith(b"panic: sync .: input/output error\n"), err)
        self.assertEqual(hashlib.md5(self.read("m.zip")).hexdigest().encode(), digest[len("md5 "):])
        self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])

    def test_terminating_signals_leave_the_output_as_it_was(self):
        # Sparse: a long run without much disk.
        self.write("m/a")
        os.truncate(self.path("m/a"), 3 << 30)
        self.write("m.zip", b"old")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                p = start(EXE, ["-c", "m"], self.dir, stderr=subprocess.PIPE)
                time.sleep(0.5)
                p.send_signal(sig)
                _, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, -sig, err)
                self.assertEqual(self.read("m.zip"), b"old")
                self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])

    def test_no_core_file_can_carry_the_key(self):
        self.write("m/a")
        os.truncate(self.path("m/a"), 3 << 30)
        p = start(EXE, ["-c", "m"], self.dir, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 30
            limits = ""
            while time.time() < deadline:
                try:
                    with open("/proc/%d/limits" % p.pid) as f:
                        limits = f.read()
                except PermissionError:
                    # A process that cannot dump core hands its /proc entries to root.
                    self.assertNotEqual(os.geteuid(), 0)
                    self.assertEqual(os.stat("/proc/%d/limits" % p.pid).st_uid, 0)
                    return
                if re.search(r"^Max core file size\s+0\s+0", limits, re.M):
                    break
                time.sleep(0.01)
            self.assertRegex(limits, r"(?m)^Max core file size\s+0\s+0\s")
        finally:
            p.kill()
            p.communicate()


if __name__ == "__main__":
    unittest.main()
