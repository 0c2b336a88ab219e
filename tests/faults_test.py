"""What the output path holds when a system call fails, the process is killed,
the tree changes under the walk, permissions or standard streams get in the
way. Single failures are injected with strace; every case checks the status,
the standard error, the output's exact content and what else is left beside it."""
import hashlib
import io
import os
import pwd
import re
import shutil
import signal
import subprocess
import time
import unittest
import zipfile

from mappack_support import EXE, KEY_HEX, MAGIC, TempDirTest, open_package, unused_uid

STRACE = shutil.which("strace")
SETPRIV = shutil.which("setpriv")
AS_ROOT = os.geteuid() == 0
# A sanitized build's runtime makes system calls of its own (access, write)
# and must come first among preloaded libraries.
SANITIZED = os.environ.get("MAPPACK_SANITIZED") == "1"
NOBODY = pwd.getpwnam("nobody")
SHORT_WRITES = os.environ.get("MAPPACK_SHORT_WRITES", "")
READ_FAILS_ONCE = os.environ.get("MAPPACK_READ_FAILS_ONCE", "")
OPEN_EXE = os.environ.get("MAPPACK_OPEN_EXE", os.path.join(os.path.dirname(EXE), "mappack-open"))
PRLIMIT = shutil.which("prlimit")
UNSHARE = shutil.which("unshare")
DIGEST_LINE = re.compile(rb"md5 ([0-9a-f]{32})\n")
# The package's temporary, by the name it has in messages: unnamed, or named.
TEMP = rb"(?:temporary file beside m\.zip|\.mappack-[0-9a-f]{12}\.tmp)"
NAMED_TEMP = re.compile(r"^\.mappack-[0-9a-f]{12}\.tmp$")
BLOCK = 1 << 20
OLD = b"what the output held before\n"
NAMES = ["./", "a", "b", "c"]


def env(**extra):
    e = {k: v for k, v in os.environ.items() if k not in ("MAPPACK_KEY", "MAPPACK_KEY_FILE", "LD_PRELOAD")}
    e["MAPPACK_KEY"] = KEY_HEX
    # LeakSanitizer cannot run under a tracer; a sanitized build runs without it here.
    e["ASAN_OPTIONS"] = ":".join(filter(None, [e.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    e.update(extra)
    return e


def strace(injects, paths=(), named=False):
    """The strace command line that makes the listed calls fail.

    named: the O_TMPFILE route is closed by its /proc check, so the package
    goes to a named temporary. (Injecting on the O_TMPFILE openat would need
    -P on the directory, and -P filters every other injection to that path.)"""
    args = [STRACE, "-f", "-qq", "-o", os.devnull]
    if named:
        injects = list(injects) + ["access:error=ENOENT"]
        if paths:
            paths = list(paths) + ["/proc/self/fd"]
    for p in paths:
        args += ["-P", p]
    for i in injects:
        args += ["-e", "inject=" + i]
    return args


def program_stderr(err):
    # strace says where it resolved each -P path; the rest is the program's.
    return b"".join(l for l in err.splitlines(True) if not re.match(rb"\S*strace: ", l))


def archive_names(archive):
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        return z.namelist()


def loader_failed(status, err):
    """Whether the dynamic loader gave up before the program ran (too little address space for the libraries)."""
    return status == 127 and b"error while loading shared libraries" in err


class FaultTest(TempDirTest):
    """A tree m/ of two small files around a 3 MiB one (four package writes)
    and an output m.zip holding OLD."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # nobody must reach the tree
        self.write("m/a", b"a" * 100)
        self.big = os.urandom(3 * BLOCK)
        self.write("m/b", self.big)
        self.write("m/c", b"c" * 200)
        self.write("m.zip", OLD)

    def run_program(self, prefix=(), cwd=None, timeout=120, **kw):
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.run(list(prefix) + [os.path.abspath(EXE), "-c", "m"], cwd=cwd or self.dir,
                              env=kw.pop("env", None) or env(), timeout=timeout, **kw)
        return proc.returncode, program_stderr(proc.stderr or b"")

    def split(self, err):
        """(digest or None, the rest of standard error)."""
        m = DIGEST_LINE.match(err)
        return (m.group(1).decode(), err[m.end():]) if m else (None, err)

    def assert_outcome(self, status, err, *, expect, holds, panic=None, names=NAMES, out="m.zip",
                       left=("m", "m.zip"), where=None):
        """holds: "before" (OLD, no digest line), "package" (decrypts, matches the
        digest line) or "archive" (a finished zip, no digest line)."""
        where = where or self.dir
        digest, rest = self.split(err)
        self.assertEqual(status, expect, err)
        if panic is None:
            self.assertEqual(rest, b"", err)
        else:
            self.assertRegex(rest, b"^panic: " + panic + b"\n\n", err)
        with open(os.path.join(where, out), "rb") as f:
            content = f.read()
        if holds == "before":
            self.assertEqual(content, OLD)
            self.assertIsNone(digest, err)
        elif holds == "package":
            self.assertEqual(hashlib.md5(content).hexdigest(), digest, err)
            self.assertEqual(archive_names(open_package(content)), names)
        else:
            self.assertIsNone(digest, err)
            self.assertIsNone(zipfile.ZipFile(io.BytesIO(content)).testzip())
            self.assertEqual(archive_names(content), names)
        self.assertEqual(sorted(os.listdir(where)), sorted(left))

    def tracee(self, strace_proc, deadline=30):
        """The program strace started, once it runs (strace forks probes of its own first)."""
        end = time.time() + deadline
        exe = os.path.realpath(EXE)
        while time.time() < end:
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    if ppid == strace_proc.pid and os.readlink("/proc/%s/exe" % entry) == exe:
                        return int(entry)
                except OSError:
                    continue
            time.sleep(0.01)
        self.fail("strace started no program")

    def wait_stopped(self, pid, trace, deadline=30):
        """Waits until strace has seen the injected stop and every thread of pid has stopped."""
        end = time.time() + deadline
        while time.time() < end:
            try:
                with open(trace) as f:
                    seen = "stopped by SIGSTOP" in f.read()
            except FileNotFoundError:
                seen = False
            states = []
            for t in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            if seen and all(s in "tT" for s in states):
                return
            time.sleep(0.01)
        self.fail("the program did not stop")

    def stop_change_continue(self, injects, paths, change):
        """Runs under strace until an injected SIGSTOP, calls change(), continues."""
        trace = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".trace")
        cmd = strace(injects, paths) + [os.path.abspath(EXE), "-c", "m"]
        cmd[cmd.index("-o") + 1] = trace
        p = subprocess.Popen(cmd, cwd=self.dir, env=env(), stderr=subprocess.PIPE)
        pid = None
        try:
            pid = self.tracee(p)
            self.wait_stopped(pid, trace)
            change()
            os.kill(pid, signal.SIGCONT)
            _, err = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                if pid:
                    os.kill(pid, signal.SIGKILL)
                p.communicate()
            os.remove(trace)
        return p.returncode, program_stderr(err)


# One failing system call each: (what fails, -P paths, injections, the routes
# it applies to, expected status, what the output holds, the panic's first line).
BOTH, UNNAMED, NAMED = (False, True), (False,), (True,)
SYSCALL_CASES = [
    ("open of the output: EACCES", ["m.zip"], ["openat:error=EACCES:when=1"], BOTH,
     2, "before", rb"open m\.zip: permission denied"),
    # No temporary can be made: the output is written in place.
    ("O_TMPFILE open: EACCES", ["."], ["openat:error=EACCES:when=1"], UNNAMED, 0, "package", None),
    ("every write: ENOSPC", [], ["pwrite64:error=ENOSPC"], BOTH,
     2, "before", rb"write " + TEMP + rb": no space left on device"),
    ("the second write on: ENOSPC", [], ["pwrite64:error=ENOSPC:when=2+"], BOTH,
     2, "before", rb"write " + TEMP + rb": no space left on device"),
    # A direct write refused once is done again the ordinary way.
    ("the second write, once: EINVAL", [], ["pwrite64:error=EINVAL:when=2"], BOTH, 0, "package", None),
    ("the package's sync: EIO", [], ["fsync:error=EIO:when=1"], BOTH,
     2, "before", rb"sync " + TEMP + rb": input/output error"),
    # After the swap: the package is in place and the digest line names it.
    ("the directory's sync: EIO", [], ["fsync:error=EIO:when=2"], BOTH,
     2, "package", rb"sync \.: input/output error"),
    # Only a named temporary's descriptor is known by the output's name after the swap.
    ("close of the package: EIO", ["m.zip"], ["close:error=EIO:when=2"], NAMED,
     2, "package", rb"close " + TEMP + rb": input/output error"),
    ("link of the unnamed temporary: EXDEV", [], ["linkat:error=EXDEV"], UNNAMED, 0, "package", None),
    ("link of the unnamed temporary: EACCES", [], ["linkat:error=EACCES"], UNNAMED, 0, "package", None),
    ("link of the unnamed temporary: EBUSY", [], ["linkat:error=EBUSY"], UNNAMED, 0, "package", None),
    # A refused rename falls back to writing the output in place.
    ("rename: EXDEV", [], ["rename:error=EXDEV"], BOTH, 0, "package", None),
    ("rename: EACCES", [], ["rename:error=EACCES"], BOTH, 0, "package", None),
    ("rename: EBUSY", [], ["rename:error=EBUSY"], BOTH, 0, "package", None),
    # The one failure after the digest line that leaves the output as it was:
    # the line is printed before the swap, so that a package never lands unreported.
    ("rename: EIO", [], ["rename:error=EIO"], BOTH,
     2, "before+digest", rb"rename " + TEMP + rb" m\.zip: input/output error"),
    # The entry was started: it stays, empty, in the finished archive.
    ("read of an input file: EIO", ["m/b"], ["read:error=EIO"], BOTH,
     2, "archive", rb"read m/b: input/output error"),
]


@unittest.skipUnless(STRACE, "needs strace to make system calls fail")
class SingleCallFailures(FaultTest):
    def check_case(self, case, named):
        name, paths, injects, _, expect, holds, panic = case
        self.write("m.zip", OLD)
        status, err = self.run_program(strace(injects, paths, named))
        if holds == "before+digest":
            digest, rest = self.split(err)
            self.assertIsNotNone(digest, err)
            self.assertEqual(status, expect, err)
            self.assertRegex(rest, b"^panic: " + panic + b"\n\n")
            self.assertEqual(self.read("m.zip"), OLD)
            self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])
            return
        self.assert_outcome(status, err, expect=expect, holds=holds, panic=panic,
                            names=["./", "a", "b"] if holds == "archive" else NAMES)

    def test_each_failing_call_leaves_the_output_as_the_rules_say(self):
        for case in SYSCALL_CASES:
            if False in case[3]:
                with self.subTest(case[0]):
                    self.check_case(case, named=False)

    def test_the_same_failures_through_a_named_temporary(self):
        for case in SYSCALL_CASES:
            if True in case[3]:
                with self.subTest(case[0]):
                    self.check_case(case, named=True)

    def test_a_refused_o_tmpfile_falls_back_to_a_named_temporary_that_is_removed(self):
        trace = self.path("trace")

        def traced(injects):
            cmd = strace(injects) + ["-e", "trace=openat,rename"]
            cmd[cmd.index("-o") + 1] = trace
            status, err = self.run_program(cmd)
            with open(trace) as f:
                calls = f.read().splitlines()
            os.remove(trace)
            return status, err, calls

        # Which openat of the main thread it is; the loader's come first.
        _, _, calls = traced([])
        main = calls[0].split()[0]
        opens = [c for c in calls if c.split()[0] == main and "openat(" in c]
        nth = next(i for i, c in enumerate(opens, 1) if "O_TMPFILE" in c)
        status, err, calls = traced(["openat:error=EOPNOTSUPP:when=%d" % nth])
        self.assertTrue(any("O_TMPFILE" in c and "EOPNOTSUPP (Operation not supported) (INJECTED)" in c
                            for c in calls), calls)
        created = [re.search(r'"(\.mappack-[0-9a-f]{12}\.tmp)", O_RDWR\|O_CREAT\|O_EXCL\|O_CLOEXEC, 0600\) = \d+', c)
                   for c in calls]
        created = [m.group(1) for m in created if m]
        self.assertEqual(len(created), 1, calls)
        self.assertIn('rename("%s", "m.zip") = 0' % created[0], "\n".join(calls))
        self.assert_outcome(status, err, expect=0, holds="package")

    def test_a_periodic_data_sync_failure_keeps_what_the_output_held(self):
        # Sparse input: more than the 32 MiB after which the file is synced as it grows.
        os.truncate(self.path("m/b"), 40 * BLOCK)
        status, err = self.run_program(strace(["fdatasync:error=EIO:when=1"]))
        self.assert_outcome(status, err, expect=2, holds="before", panic=rb"sync " + TEMP + rb": input/output error")


@unittest.skipUnless(SHORT_WRITES and os.path.exists(SHORT_WRITES), "needs the short-writes preload library")
@unittest.skipIf(SANITIZED, "the sanitizer runtime must be the first preloaded library")
class ShortWrites(FaultTest):
    def test_short_writes_are_carried_on_not_taken_for_whole_ones(self):
        # Every write to a file stores only part of what was asked.
        preload = env(LD_PRELOAD=os.path.abspath(SHORT_WRITES))
        status, err = self.run_program(env=preload)
        self.assert_outcome(status, err, expect=0, holds="package")
        # The walk fails: the archive so far is rewritten in place, also in parts.
        os.mkfifo(self.path("m/bb"))
        status, err = self.run_program(env=preload)
        self.assert_outcome(status, err, expect=2, holds="archive", names=["./", "a", "b"],
                            panic=rb"archive m/bb: is a named pipe, which cannot be archived")


@unittest.skipUnless(READ_FAILS_ONCE and os.path.exists(READ_FAILS_ONCE), "needs the read-fails-once preload library")
@unittest.skipIf(SANITIZED, "the sanitizer runtime must be the first preloaded library")
class ReadFailsOnce(FaultTest):
    def test_a_read_that_fails_once_ends_the_walk_whichever_thread_met_it(self):
        # Small files are read ahead on a second thread and, when it lags, by
        # the walk itself. The first read of one fails, once in the process: a
        # second read of it would succeed and hide the failure. Which thread
        # meets it varies from run to run.
        shutil.rmtree(self.path("m"))
        names = ["f%03d" % i for i in range(100)]
        for name in names:
            self.write("m/" + name, os.urandom(3000))
        for failing in ("f001", "f050", "f099"):
            preload = env(LD_PRELOAD=os.path.abspath(READ_FAILS_ONCE), MAPPACK_FAIL_READ=failing)
            for run in range(20):
                with self.subTest(failing=failing, run=run):
                    self.write("m.zip", OLD)
                    status, err = self.run_program(env=preload)
                    # The failing file's entry was started: it stays, empty, in the finished archive.
                    self.assert_outcome(status, err, expect=2, holds="archive",
                                        names=["./"] + names[:names.index(failing) + 1],
                                        panic=rb"read m/" + failing.encode() + rb": input/output error")


@unittest.skipUnless(STRACE, "needs strace to kill the program at a chosen call")
class Killed(FaultTest):
    def kill_at(self, inject, paths=(), named=False):
        status, err = self.run_program(strace([inject + ":signal=SIGKILL"], paths, named))
        self.assertIn(status, (-signal.SIGKILL, 128 + signal.SIGKILL), err)
        return err

    def left_temporaries(self):
        return [n for n in os.listdir(self.dir) if NAMED_TEMP.match(n)]

    def test_a_kill_leaves_what_the_output_held(self):
        # (where, injection, -P paths, the named temporary holds the whole package)
        points = [("walk", "read", ["m/b"], False),
                  ("writing", "pwrite64:when=2", [], False),
                  ("digest line", "write:when=1", [], True)]
        for where, inject, paths, whole in points:
            for named in (False, True):
                with self.subTest(where=where, named=named):
                    if named and SANITIZED:
                        self.skipTest("the sanitizer runtime's own system calls shift the injected ones")
                    for t in self.left_temporaries():
                        os.remove(self.path(t))
                    self.write("m.zip", OLD)
                    err = self.kill_at(inject, paths, named)
                    self.assertEqual(err, b"")
                    self.assertEqual(self.read("m.zip"), OLD)
                    temps = self.left_temporaries()
                    # An unnamed temporary vanishes with the process (it gets a
                    # name only after the digest line); a named one is there from
                    # the start when O_TMPFILE is not used.
                    if named:
                        self.assertEqual(len(temps), 1, os.listdir(self.dir))
                        if whole:
                            self.assertEqual(archive_names(open_package(self.read(temps[0]))), NAMES)
                    else:
                        self.assertEqual(temps, [])
                    self.assertEqual(len(os.listdir(self.dir)), 2 + len(temps))

    def test_a_kill_between_the_digest_line_and_the_rename(self):
        for named in (False, True):
            with self.subTest(named=named):
                for t in self.left_temporaries():
                    os.remove(self.path(t))
                self.write("m.zip", OLD)
                err = self.kill_at("rename", named=named)
                digest, rest = self.split(err)
                self.assertEqual(rest, b"")
                self.assertEqual(self.read("m.zip"), OLD)
                # The package the line names is whole, synced, under the temporary's name.
                temps = self.left_temporaries()
                self.assertEqual(len(temps), 1, os.listdir(self.dir))
                package = self.read(temps[0])
                self.assertEqual(hashlib.md5(package).hexdigest(), digest)
                self.assertEqual(archive_names(open_package(package)), NAMES)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(["m", "m.zip"] + temps))

    @unittest.skipUnless(AS_ROOT and SETPRIV, "needs root and setpriv to run as nobody")
    def test_a_kill_during_an_in_place_overwrite_leaves_the_bytes_written_so_far(self):
        # nobody's output in root's directory: no temporary can be made beside it,
        # so the output is truncated and written from the start.
        out_dir = self.path("out")
        os.mkdir(out_dir, 0o755)
        nobody = ["--reuid", str(NOBODY.pw_uid), "--regid", str(NOBODY.pw_gid), "--clear-groups"]
        # (injection, -P paths, what the output holds: the package's first bytes)
        for inject, paths, length in (("read", ["../m/b"], 0), ("pwrite64:when=1", [], 0),
                                      ("pwrite64:when=3", [], 2 * BLOCK)):
            with self.subTest(inject=inject):
                out = self.write("out/m.zip", OLD)
                os.chown(out, NOBODY.pw_uid, NOBODY.pw_gid)
                cmd = strace([inject + ":signal=SIGKILL"], paths) + [SETPRIV] + nobody
                proc = subprocess.run(cmd + [os.path.abspath(EXE), "-c", "../m"], cwd=out_dir, env=env(),
                                      capture_output=True, timeout=120)
                self.assertIn(proc.returncode, (-signal.SIGKILL, 128 + signal.SIGKILL), proc.stderr)
                content = self.read("out/m.zip")
                self.assertEqual(len(content), length)
                if length:
                    self.assertEqual(content[:4], MAGIC)
                self.assertEqual(os.listdir(out_dir), ["m.zip"])


@unittest.skipUnless(STRACE, "needs strace to stop the program at a chosen call")
class TreeChangesDuringTheWalk(FaultTest):
    def assert_archive_agrees(self, package, expected):
        archive = open_package(package)
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read("b"), expected)
            self.assertEqual(z.getinfo("b").file_size, len(expected))
        self.write("archive.zip", archive)
        proc = subprocess.run(["unzip", "-tq", "archive.zip"], cwd=self.dir, capture_output=True)
        os.remove(self.path("archive.zip"))
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def test_a_file_that_shrinks_or_grows_is_archived_as_read(self):
        # Stopped once the big file's second MiB has been read (the stop comes
        # as the call returns): a file cut shorter than that ends there.
        more = os.urandom(BLOCK // 2)

        def grow():
            with open(self.path("m/b"), "ab") as f:
                f.write(more)

        cases = [("shrinks", lambda: os.truncate(self.path("m/b"), BLOCK // 2), self.big[:2 * BLOCK]),
                 ("grows", grow, self.big + more)]
        for name, change, expected in cases:
            with self.subTest(name):
                self.write("m/b", self.big)
                status, err = self.stop_change_continue(["read:signal=SIGSTOP:when=2"], ["m/b"], change)
                self.assert_outcome(status, err, expect=0, holds="package")
                self.assert_archive_agrees(self.read("m.zip"), expected)

    def test_a_file_gone_between_listing_and_lookup_ends_the_run(self):
        # Stopped at the end of the root's listing.
        status, err = self.stop_change_continue(["getdents64:signal=SIGSTOP:when=2"], ["m"],
                                                lambda: os.remove(self.path("m/c")))
        self.assert_outcome(status, err, expect=2, holds="archive", names=["./", "a", "b"],
                            panic=rb"lstat m/c: no such file or directory")

    def test_a_directory_swapped_for_a_link_is_not_walked_into(self):
        self.write("m/d/secret", b"s")
        self.write("elsewhere/x", b"x")

        def swap():
            shutil.rmtree(self.path("m/d"))
            os.symlink(self.path("elsewhere"), self.path("m/d"))

        status, err = self.stop_change_continue(["getdents64:signal=SIGSTOP:when=2"], ["m"], swap)
        self.assert_outcome(status, err, expect=2, holds="archive", names=NAMES + ["d"],
                            panic=rb"read m/d: is a directory", left=("elsewhere", "m", "m.zip"))


@unittest.skipUnless(AS_ROOT and UNSHARE, "needs root and unshare to mount a procfs file into the tree")
class ShortReads(FaultTest):
    def test_a_file_whose_reads_stop_short_is_copied_to_its_end(self):
        # procfs reports a size of 0 and hands out about a page per read: a
        # short read is not the end there. Alone in its directory the walk
        # reads it; among other files the read-ahead reads its first bytes.
        script = 'mount --bind /proc/kallsyms m/k || exit 99; exec "$1" -c m'
        for case, others in (("alone", []), ("among other files", ["a", "z"])):
            with self.subTest(case):
                shutil.rmtree(self.path("m"))
                for name in others:
                    self.write("m/" + name, name.encode() * 100)
                self.write("m/k")
                # Symbols come and go (programs loaded into the kernel): the
                # content must be the same before and after the run.
                for attempt in range(3):
                    self.write("m.zip", OLD)
                    with open("/proc/kallsyms", "rb") as f:
                        before = f.read()
                    proc = subprocess.run([UNSHARE, "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                           os.path.abspath(EXE)], cwd=self.dir, env=env(), capture_output=True,
                                          timeout=120)
                    with open("/proc/kallsyms", "rb") as f:
                        if f.read() == before:
                            break
                self.assertGreater(len(before), 1 << 16)
                self.assert_outcome(proc.returncode, proc.stderr, expect=0, holds="package",
                                    names=["./"] + sorted(others + ["k"]))
                archive = open_package(self.read("m.zip"))
                with zipfile.ZipFile(io.BytesIO(archive)) as z:
                    self.assertEqual(z.getinfo("k").file_size, len(before))
                    self.assertEqual(z.read("k"), before)
                self.write("archive.zip", archive)
                unzip = subprocess.run(["unzip", "-tq", "archive.zip"], cwd=self.dir, capture_output=True)
                os.remove(self.path("archive.zip"))
                self.assertEqual(unzip.returncode, 0, unzip.stdout + unzip.stderr)


class OtherProcesses(FaultTest):
    def test_a_reader_holding_the_output_keeps_reading_what_it_held(self):
        with open(self.path("m.zip"), "rb") as held:
            first = held.read(5)
            status, err = self.run_program()
            rest = held.read()
        self.assertEqual(first + rest, OLD)
        self.assert_outcome(status, err, expect=0, holds="package")

    @unittest.skipUnless(STRACE, "needs strace to stop the program at a chosen call")
    def test_the_output_truncated_during_a_run_is_still_replaced_whole(self):
        status, err = self.stop_change_continue(["pwrite64:signal=SIGSTOP:when=2"], [],
                                                lambda: os.truncate(self.path("m.zip"), 0))
        self.assert_outcome(status, err, expect=0, holds="package")


@unittest.skipUnless(AS_ROOT and SETPRIV, "needs root and setpriv to run as nobody")
class Permissions(FaultTest):
    def test_what_nobody_may_not_touch(self):
        out_dir = self.path("out")
        os.mkdir(out_dir)
        os.chown(out_dir, NOBODY.pw_uid, NOBODY.pw_gid)
        nobody = [SETPRIV, "--reuid", str(NOBODY.pw_uid), "--regid", str(NOBODY.pw_gid), "--clear-groups"]
        self.write("m/d/x", b"x")
        # (what is in the way, how it is made, status, holds, archive names, panic)
        cases = [
            ("unreadable file", lambda: os.chmod(self.path("m/b"), 0o600), 2, "archive", ["./", "a"],
             rb"open \.\./m/b: permission denied"),
            ("unlistable directory", lambda: os.chmod(self.path("m/d"), 0o311), 2, "archive", NAMES,
             rb"open \.\./m/d: permission denied"),
            # Listing opens the directory's "." below it, which takes search permission.
            ("unsearchable directory", lambda: os.chmod(self.path("m/d"), 0o644), 2, "archive", NAMES,
             rb"open \.\./m/d: permission denied"),
            ("read-only output", lambda: os.chmod(self.path("out/m.zip"), 0o444), 2, "before", None,
             rb"open m\.zip: permission denied"),
        ]
        for name, make, expect, holds, names, panic in cases:
            with self.subTest(name):
                os.chmod(self.path("m/b"), 0o644)
                os.chmod(self.path("m/d"), 0o755)
                out = self.write("out/m.zip", OLD, mode=0o644)
                os.chown(out, NOBODY.pw_uid, NOBODY.pw_gid)
                make()
                proc = subprocess.run(nobody + [os.path.abspath(EXE), "-c", "../m"], cwd=out_dir, env=env(),
                                      capture_output=True, timeout=120)
                self.assert_outcome(proc.returncode, proc.stderr, expect=expect, holds=holds, names=names,
                                    panic=panic, left=["m.zip"], where=out_dir)


@unittest.skipUnless(AS_ROOT and SETPRIV and PRLIMIT, "needs root, setpriv and prlimit to limit a user's processes")
class Limits(FaultTest):
    """A thread that cannot start and memory that cannot be had end a run like
    any other failure: status 2 and the message, the output as it held before,
    nothing beside it. Both programs, every thread they start."""
    THREAD = rb"start the (hasher|writer|syncer|read-ahead) thread: resource temporarily unavailable"
    OPEN_MODES = [["-t"], ["-l"], ["-o", "out.zip"], ["-x", "xd"]]

    def setUp(self):
        super().setUp()
        # The runs' user owns the directory, so the package goes to a temporary beside the output.
        self.uid = unused_uid()
        os.chown(self.dir, self.uid, self.uid)
        os.chown(self.path("m.zip"), self.uid, self.uid)

    def processes(self, n):
        """Runs as the unused user with room for n processes: the program and n - 1 threads."""
        return [PRLIMIT, "--nproc=%d" % n, SETPRIV, "--reuid", str(self.uid), "--regid", str(self.uid),
                "--clear-groups"]

    def address_space(self, mib):
        # Thread stacks are as large as the stack limit: fixed, so the limits below mean the same everywhere.
        return [PRLIMIT, "--stack=%d" % (8 << 20), "--as=%d" % (mib << 20)]

    def sweep(self, run):
        """Calls run(prefix) under address-space limits rising 2 MiB at a time
        until a run succeeds; run returns its status and standard error.
        Returns the first lines of the failures' messages."""
        failures = []
        for mib in range(8, 257, 2):
            status, err = run(self.address_space(mib))
            if status == 0:
                return failures
            if not loader_failed(status, err):
                failures.append(err.split(b"\n", 1)[0])
        self.fail("no run succeeded")

    def open_program(self, prefix, mode):
        proc = subprocess.run(list(prefix) + [os.path.abspath(OPEN_EXE)] + mode + ["m.zip"], cwd=self.dir, env=env(),
                              capture_output=True, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr

    def assert_open_outcome(self, mode, status, out, err, fails):
        if fails:
            self.assertEqual(status, 2, err)
            self.assertRegex(err, rb"^mappack-open: (" + self.THREAD + rb"|out of memory)\n$")
            self.assertEqual(out, b"")
        else:
            self.assertEqual(status, 0, err)
        # -o's archive keeps what it held and -x's directory is not made, unless the run succeeds.
        left = ["m", "m.zip", "out.zip"] + (["xd"] if mode[0] == "-x" and not fails else [])
        self.assertEqual(sorted(os.listdir(self.dir)), left)
        if mode[0] == "-o" and not fails:
            self.assertEqual(archive_names(self.read("out.zip")), NAMES)
            self.write("out.zip", OLD)
        self.assertEqual(self.read("out.zip"), OLD)
        if mode[0] == "-x" and not fails:
            self.assertEqual(sorted(os.listdir(self.path("xd"))), NAMES[1:])
            shutil.rmtree(self.path("xd"))

    def test_a_thread_that_cannot_start_ends_the_packagers_run(self):
        # Started in this order: room for n processes lets the first n - 1 start.
        threads = [b"hasher", b"writer", b"syncer", b"read-ahead"]
        for named in (False, True):
            for n in range(1, len(threads) + 2):
                with self.subTest(named=named, processes=n):
                    if named and not STRACE:
                        self.skipTest("needs strace to close the unnamed temporary's route")
                    self.write("m.zip", OLD)
                    status, err = self.run_program((strace([], named=True) if named else []) + self.processes(n))
                    if n > len(threads):
                        self.assert_outcome(status, err, expect=0, holds="package")
                        continue
                    panic = rb"start the " + threads[n - 1] + rb" thread: resource temporarily unavailable"
                    self.assert_outcome(status, err, expect=2, holds="before", panic=panic)

    def test_a_thread_that_cannot_start_ends_the_openers_run(self):
        self.assert_outcome(*self.run_program(), expect=0, holds="package")
        self.write("out.zip", OLD)
        os.chown(self.path("out.zip"), self.uid, self.uid)
        for mode in self.OPEN_MODES:
            for n in (1, 2):
                with self.subTest(mode=mode[0], processes=n):
                    status, out, err = self.open_program(self.processes(n), mode)
                    self.assert_open_outcome(mode, status, out, err, fails=n == 1)
                    if n == 1:
                        self.assertEqual(err, b"mappack-open: start the hasher thread: resource temporarily unavailable\n")

    @unittest.skipIf(SANITIZED, "the sanitizer runtime reserves more address space than any limit here")
    def test_too_little_address_space_ends_the_packagers_run(self):
        def run(prefix):
            self.write("m.zip", OLD)
            status, err = self.run_program(prefix)
            with self.subTest(limit=prefix[-1]):
                if status == 0:
                    self.assert_outcome(status, err, expect=0, holds="package")
                elif not loader_failed(status, err):
                    self.assertRegex(err, rb"^panic: (" + self.THREAD + rb"|out of memory)\n")
                    self.assert_outcome(status, err, expect=2, holds="before", panic=rb".*")
            return status, err

        failures = self.sweep(run)
        # Both kinds met on the way: each thread's stack, and the blocks and buffers.
        self.assertTrue(any(b"thread" in f for f in failures), failures)
        self.assertIn(b"panic: out of memory", failures)

    @unittest.skipIf(SANITIZED, "the sanitizer runtime reserves more address space than any limit here")
    def test_too_little_address_space_ends_the_openers_run(self):
        self.assert_outcome(*self.run_program(), expect=0, holds="package")
        self.write("out.zip", OLD)
        for mode in self.OPEN_MODES:
            def run(prefix):
                status, out, err = self.open_program(prefix, mode)
                if not loader_failed(status, err):
                    with self.subTest(mode=mode[0], limit=prefix[-1]):
                        self.assert_open_outcome(mode, status, out, err, fails=status != 0)
                return status, err

            failures = self.sweep(run)
            self.assertIn(b"mappack-open: start the hasher thread: resource temporarily unavailable", failures)
            self.assertIn(b"mappack-open: out of memory", failures)


class StandardStreams(FaultTest):
    def test_full_or_closed_streams_change_nothing_on_disk(self):
        def closed():
            os.close(1)
            os.close(2)

        # (standard error, what happens before exec, the walk fails)
        cases = [("full, success", open("/dev/full", "wb"), None, False),
                 ("full, failure", open("/dev/full", "wb"), None, True),
                 ("closed, failure", None, closed, True)]
        for name, stderr, preexec, walk_fails in cases:
            with self.subTest(name):
                self.write("m.zip", OLD)
                if walk_fails:
                    os.mkfifo(self.path("m/bb"))
                proc = subprocess.run([os.path.abspath(EXE), "-c", "m"], cwd=self.dir, env=env(),
                                      stderr=stderr, preexec_fn=preexec, timeout=120)
                if stderr:
                    stderr.close()
                content = self.read("m.zip")
                if walk_fails:
                    os.remove(self.path("m/bb"))
                    self.assertEqual(proc.returncode, 2)
                    self.assertEqual(archive_names(content), ["./", "a", "b"])
                else:
                    # The package is whole; only the report of its digest is lost.
                    self.assertEqual(proc.returncode, 0)
                    self.assertEqual(archive_names(open_package(content)), NAMES)
                self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])


if __name__ == "__main__":
    unittest.main()
