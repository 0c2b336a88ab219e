"""What the output path holds when a system call fails, the process is killed,
the tree changes under the walk, permissions or standard streams get in the
way. Single failures are injected with strace; every case checks the status,
the standard error, the output's exact content and what else is left beside it."""
import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import unittest
import zipfile

from mappack_support import (AS_ROOT, EXE, MAGIC, NOBODY, OPEN_EXE, SANITIZED, SETPRIV, STRACE, TracedTest,
                             as_nobody, open_package, program_stderr, run_program, start, strace, traced_env,
                             unused_uid)

SHORT_WRITES = os.environ.get("MAPPACK_SHORT_WRITES", "")
READ_FAILS_ONCE = os.environ.get("MAPPACK_READ_FAILS_ONCE", "")
PRLIMIT = shutil.which("prlimit")
UNSHARE = shutil.which("unshare")
DIGEST_LINE = re.compile(rb"md5 ([0-9a-f]{32})\n")
# The package's temporary, by the name it has in messages: unnamed, or named.
TEMP = rb"(?:temporary file beside m\.zip|\.mappack-[0-9a-f]{12}\.tmp)"
NAMED_TEMP = re.compile(r"^\.mappack-[0-9a-f]{12}\.tmp$")
BLOCK = 1 << 20
OLD = b"what the output held before\n"
# The end record alone: what a walk that fails before its first entry leaves.
EMPTY_ARCHIVE = b"PK\x05\x06" + bytes(18)
NAMES = ["./", "a", "b", "c"]


def archive_names(archive):
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        return z.namelist()


def loader_failed(status, err):
    """Whether the dynamic loader gave up before the program ran (too little address space for the libraries)."""
    return status == 127 and b"error while loading shared libraries" in err


class FaultTest(TracedTest):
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
        """(status, the program's standard error) of mappack -c m, after prefix."""
        kw["env"] = kw.get("env") or traced_env()
        status, _, err = self.run_packager(["-c", "m"], cwd, prefix=prefix, timeout=timeout, stdout=None, **kw)
        return status, program_stderr(err or b"")

    def split(self, err):
        """(digest or None, the rest of standard error)."""
        m = DIGEST_LINE.match(err)
        return (m.group(1).decode(), err[m.end():]) if m else (None, err)

    def assert_outcome(self, status, err, *, expect, holds, panic=None, names=NAMES, out="m.zip",
                       left=("m", "m.zip"), where=None):
        """holds: "before" (OLD, no digest line), "package" (decrypts, matches the
        digest line) or "empty" (the archive of no entries, no digest line)."""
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
            self.assertEqual(content, EMPTY_ARCHIVE)
        self.assertEqual(sorted(os.listdir(where)), sorted(left))

    def stop_change_continue(self, injects, paths, change):
        """Runs under strace until an injected SIGSTOP, calls change(), continues."""
        trace = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".trace")
        prefix = strace(injects, paths)
        prefix[prefix.index("-o") + 1] = trace
        p = start(EXE, ["-c", "m"], self.dir, env=traced_env(), prefix=prefix, stderr=subprocess.PIPE)
        pid = None
        try:
            pid = self.tracee(p, EXE)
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
# strace counts each thread's calls apart, so each call counted here is one
# that a single thread makes: the output's opens, syncs, close and rename the
# main thread, pwrite64 the writer, fdatasync the syncer, reads of the 3 MiB
# file the walk (the read-ahead only opens files that large). The same call
# then fails in every run, however the threads are scheduled.
BOTH, UNNAMED, NAMED = (False, True), (False,), (True,)
SYSCALL_CASES = [
    ("open of the output: EACCES", ["m.zip"], ["openat:error=EACCES:when=1"], BOTH,
     2, "before", rb"open m\.zip: permission denied"),
    # No temporary can be made beside the output: it is written in place, from
    # a copy made elsewhere.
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
    # The digest line is printed before the swap, so that a package never lands
    # unreported. A refusal that comes only then (the rename refused where the
    # host did not tell beforehand) fails like any other, rather than writing
    # the output in place after the line: the output keeps what it held.
    ("link of the unnamed temporary: EXDEV", [], ["linkat:error=EXDEV"], UNNAMED,
     2, "before+digest", rb"link " + TEMP + rb": invalid cross-device link"),
    ("link of the unnamed temporary: EACCES", [], ["linkat:error=EACCES"], UNNAMED,
     2, "before+digest", rb"link " + TEMP + rb": permission denied"),
    ("link of the unnamed temporary: EBUSY", [], ["linkat:error=EBUSY"], UNNAMED,
     2, "before+digest", rb"link " + TEMP + rb": device or resource busy"),
    ("rename: EXDEV", [], ["rename:error=EXDEV"], BOTH,
     2, "before+digest", rb"rename " + TEMP + rb" m\.zip: invalid cross-device link"),
    ("rename: EACCES", [], ["rename:error=EACCES"], BOTH,
     2, "before+digest", rb"rename " + TEMP + rb" m\.zip: permission denied"),
    ("rename: EBUSY", [], ["rename:error=EBUSY"], BOTH,
     2, "before+digest", rb"rename " + TEMP + rb" m\.zip: device or resource busy"),
    ("rename: EIO", [], ["rename:error=EIO"], BOTH,
     2, "before+digest", rb"rename " + TEMP + rb" m\.zip: input/output error"),
    # The walk fails after entries were written: their archive never takes the output's place.
    ("read of an input file: EIO", ["m/b"], ["read:error=EIO"], BOTH,
     2, "before", rb"read m/b: input/output error"),
    # The walk fails before its first entry: the empty archive does.
    ("listing the tree: EIO", ["m"], ["getdents64:error=EIO"], BOTH,
     2, "empty", rb"readdirent m: input/output error"),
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
        self.assert_outcome(status, err, expect=expect, holds=holds, panic=panic)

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
        # Sparse input: well past the 32 MiB after which the file is synced as it
        # grows, and past the blocks in flight, so the walk is still going when
        # that sync is asked for (one asked for as the run stops is left to the
        # final sync).
        os.truncate(self.path("m/b"), 96 * BLOCK)
        status, err = self.run_program(strace(["fdatasync:error=EIO:when=1"]))
        self.assert_outcome(status, err, expect=2, holds="before", panic=rb"sync " + TEMP + rb": input/output error")


# With every central record in the spill file (MAPPACK_TEST_SPILL_THRESHOLD=0):
# (what fails, the call and how, which of the main thread's calls of it from
# the spill's creation on, routes, status, what the output holds, panic).
SPILL = rb"temporary file in \."
SPILL_CASES = [
    ("a write of the spill: ENOSPC", "write", "error=ENOSPC", 0, BOTH,
     2, "before", rb"write " + SPILL + rb": no space left on device"),
    ("a later write of the spill: EIO", "write", "error=EIO", 1, BOTH,
     2, "before", rb"write " + SPILL + rb": input/output error"),
    ("reading the spill back: EIO", "pread64", "error=EIO", 0, BOTH,
     2, "before", rb"read " + SPILL + rb": input/output error"),
    # Only a part of the records is read back: never taken for all of them.
    ("reading the spill back: end of file", "pread64", "retval=0", 0, BOTH,
     2, "before", rb"read " + SPILL + rb": unexpected end of file"),
    # No file beside the package: the spill goes to the temporary folder.
    ("the spill beside the package: EACCES", "openat", "error=EACCES", -1, UNNAMED, 0, "package", None),
    # The walk fails after records went to the spill: neither they nor the
    # archive are left anywhere.
    ("read of an input file: EIO", "read", "error=EIO", None, BOTH,
     2, "before", rb"read m/a/x: input/output error"),
]


@unittest.skipUnless(STRACE, "needs strace to make system calls fail")
class SpillFile(FaultTest):
    """A tree of folders: the spill is made on the main thread before any
    file is read ahead, so the calls can be counted."""
    NAMES = ["./", "a/", "a/x", "b/", "b/c/"]

    def setUp(self):
        super().setUp()
        shutil.rmtree(self.path("m"))
        self.write("m/a/x", b"x" * 100)
        os.makedirs(self.path("m/b/c"))
        self.tmp = self.dir + ".tmpdir"
        os.mkdir(self.tmp)
        self.addCleanup(shutil.rmtree, self.tmp)

    def spill_env(self):
        return traced_env(MAPPACK_TEST_SPILL_THRESHOLD="0", TMPDIR=self.tmp)

    def main_calls(self, named):
        """The main thread's calls of a clean run: [(name, line)]."""
        trace = self.path("..", os.path.basename(self.dir) + ".trace")
        cmd = strace([], named=named) + ["-e", "trace=openat,write,pread64"]
        cmd[cmd.index("-o") + 1] = trace
        status, err = self.run_program(cmd, env=self.spill_env())
        self.assertEqual(status, 0, err)
        with open(trace) as f:
            lines = f.read().splitlines()
        os.remove(trace)
        main = lines[0].split()[0]
        calls = [l.split(None, 1)[1] for l in lines if l.split()[0] == main]
        return [(c.split("(", 1)[0], c) for c in calls if "(" in c]

    def nth(self, calls, call, after):
        """Which of the main thread's calls of this name to fail (1-based)."""
        if call == "read":
            return 1
        # The spill: the last file made beside the package, unnamed or named.
        made = [i for i, (n, c) in enumerate(calls)
                if n == "openat" and ("O_TMPFILE" in c or ".mappack-" in c)]
        self.assertEqual(len(made), 2, calls)
        start = made[1] + (1 if after >= 0 else 0)
        same = [i for i, (n, _) in enumerate(calls) if n == call]
        at = [k for k, i in enumerate(same) if i >= start]
        self.assertGreater(len(at), max(after, 0), calls)
        return at[max(after, 0)] + 1

    def test_a_failing_spill_leaves_the_output_as_the_rules_say(self):
        for named in (False, True):
            calls = self.main_calls(named)
            for name, call, how, after, routes, expect, holds, panic in SPILL_CASES:
                if named not in routes:
                    continue
                with self.subTest(name, named=named):
                    self.write("m.zip", OLD)
                    if call == "read":
                        inject, paths = "read:" + how, ["m/a/x"]
                    else:
                        inject, paths = "%s:%s:when=%d" % (call, how, self.nth(calls, call, after)), []
                    status, err = self.run_program(strace([inject], paths, named), env=self.spill_env())
                    self.assert_outcome(status, err, expect=expect, holds=holds, panic=panic, names=self.NAMES)
                    self.assertEqual(os.listdir(self.tmp), [])


@unittest.skipUnless(SHORT_WRITES and os.path.exists(SHORT_WRITES), "needs the short-writes preload library")
@unittest.skipIf(SANITIZED, "the sanitizer runtime must be the first preloaded library")
class ShortWrites(FaultTest):
    def test_short_writes_are_carried_on_not_taken_for_whole_ones(self):
        # Every write to a file stores only part of what was asked.
        preload = traced_env(LD_PRELOAD=os.path.abspath(SHORT_WRITES))
        status, err = self.run_program(env=preload)
        self.assert_outcome(status, err, expect=0, holds="package")
        # The walk fails after entries: nothing of them is written out.
        self.write("m.zip", OLD)
        os.mkfifo(self.path("m/bb"))
        status, err = self.run_program(env=preload)
        self.assert_outcome(status, err, expect=2, holds="before",
                            panic=rb"archive m/bb: is a named pipe, which cannot be archived")
        # Before any: the empty archive is rewritten in place, also in parts.
        shutil.rmtree(self.path("m"))
        os.mkfifo(self.path("m"))
        self.write("m.zip", OLD)
        status, err = self.run_program(env=preload)
        self.assert_outcome(status, err, expect=2, holds="empty",
                            panic=rb"archive m: is a named pipe, which cannot be archived")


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
            preload = traced_env(LD_PRELOAD=os.path.abspath(READ_FAILS_ONCE), MAPPACK_FAIL_READ=failing)
            for run in range(20):
                with self.subTest(failing=failing, run=run):
                    self.write("m.zip", OLD)
                    status, err = self.run_program(env=preload)
                    # Entries were written before the failing one: the output keeps what it held.
                    self.assert_outcome(status, err, expect=2, holds="before",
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


# Where a run is killed while the output is written in place: (the moment,
# the call it is killed at, what strace's -P names: the output, the input file
# or nothing, what the output holds then). "partial": the new content's first
# two MiB, the one case with a partial file; "reported": the package the digest
# line named.
PACKAGER_KILLS = [
    ("the walk", "read", "input", "before"),
    ("taking the lock", "flock", "output", "before"),
    ("reserving room", "fallocate", "output", "before"),
    ("the first write into the output", "pwrite64:when=1", "output", "before"),
    ("the third write into the output", "pwrite64:when=3", "output", "partial"),
    ("syncing the output", "fsync", "output", "whole"),
    ("the digest line", "write:when=1", None, "whole"),
    ("letting go of the lock, after the digest line", "close:when=2", "output", "reported"),
]
OPENER_KILLS = [
    ("writing the copy", "write:when=2", None, "before"),
    ("taking the lock", "flock", "output", "before"),
    ("reserving room", "fallocate", "output", "before"),
    ("the first write into the output", "pwrite64:when=1", "output", "before"),
    ("the third write into the output", "pwrite64:when=3", "output", "partial"),
    ("syncing the output", "fsync", "output", "whole"),
    ("letting go of the lock", "close:when=2", "output", "whole"),
]

# One failing call where the output is written in place: (what fails, -P
# paths, injections, status, what the output holds, the panic's first line).
IN_PLACE_FAILURES = [
    ("the lock: ENOLCK", ["m.zip"], ["flock:error=ENOLCK"], 2, "before", rb"lock m\.zip: no locks available"),
    ("reserving room: ENOSPC", ["m.zip"], ["fallocate:error=ENOSPC"], 2, "before",
     rb"reserve m\.zip: no space left on device"),
    ("reserving room: EDQUOT", ["m.zip"], ["fallocate:error=EDQUOT"], 2, "before",
     rb"reserve m\.zip: disk quota exceeded"),
    # Where no room can be set aside, the part past the old end is written
    # and synced first; should it not fit, the output is cut back.
    ("no room can be set aside", ["m.zip"], ["fallocate:error=EOPNOTSUPP"], 0, "package", None),
    ("no room set aside, the first write past the old end: ENOSPC", ["m.zip"],
     ["fallocate:error=EOPNOTSUPP", "pwrite64:error=ENOSPC:when=1"], 2, "before",
     rb"write m\.zip: no space left on device"),
    ("no room set aside, the second write past the old end: ENOSPC", ["m.zip"],
     ["fallocate:error=EOPNOTSUPP", "pwrite64:error=ENOSPC:when=2"], 2, "before",
     rb"write m\.zip: no space left on device"),
    ("no room set aside, the sync of the part past the old end: EIO", ["m.zip"],
     ["fallocate:error=EOPNOTSUPP", "fdatasync:error=EIO"], 2, "before", rb"sync m\.zip: input/output error"),
    # The whole package is there, but not known to be durable: no digest line.
    ("the output's sync: EIO", ["m.zip"], ["fsync:error=EIO"], 2, "whole", rb"sync m\.zip: input/output error"),
    # The walk fails after entries: the output is not touched.
    ("read of an input file: EIO", ["../m/b"], ["read:error=EIO"], 2, "before", rb"read \.\./m/b: input/output error"),
    # Before any: the empty archive goes into the output the same way.
    ("listing the tree: EIO", ["../m"], ["getdents64:error=EIO"], 2, "empty", rb"readdirent \.\./m: input/output error"),
]


@unittest.skipUnless(STRACE and AS_ROOT and SETPRIV and shutil.which("unshare"),
                     "needs strace, root, setpriv and unshare")
class InPlace(FaultTest):
    """Outputs that only writing into them can replace, each holding OLD:
    sticky: root's file, writable by all, in a shared sticky directory, the run
      as nobody (the owner cannot be kept, nor the file renamed over);
    mounted: a file mounted over the output's name, the run as root;
    unwritable: nobody's file in root's directory, where nobody can make
      nothing beside it: the copy is made in TMPDIR."""

    PLACES = ("sticky", "mounted", "unwritable")
    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.mkdir(self.tmpdir)
        os.chmod(self.tmpdir, 0o1777)
        self.write("m.zip", b"under the mount")

    def arrange(self, place):
        """Sets place up afresh; returns (the output's directory, the tree as the run names it)."""
        if place == "mounted":
            self.write("vol/m.zip", OLD)
            return self.dir, "m"
        where = self.path(place)
        shutil.rmtree(where, ignore_errors=True)
        os.mkdir(where)
        out = self.write(place + "/m.zip", OLD, mode=0o666)
        if place == "sticky":
            os.chmod(where, 0o1777)
        else:
            os.chown(out, NOBODY.pw_uid, NOBODY.pw_gid)
        return where, "../m"

    def run_at(self, place, opener_args=None, injects=(), paths=(), named=False):
        """Runs mappack, or mappack-open with opener_args, on the place's output; returns
        (status, standard error, what the output holds, what else is left there or in TMPDIR)."""
        cwd, tree = self.arrange(place)
        exe, args = (OPEN_EXE, opener_args) if opener_args else (EXE, ["-c", tree])
        prefix = (strace(injects, paths, named) if injects else []) + ([] if place == "mounted" else as_nobody([]))
        if place == "mounted":
            prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                      'mount --bind "$1" m.zip && shift && exec "$@"', "sh", self.path("vol/m.zip")] + prefix
        status, _, err = run_program(exe, args, cwd, env=traced_env(TMPDIR=self.tmpdir), prefix=prefix)
        if place == "mounted":
            content = self.read("vol/m.zip")
            self.assertEqual(self.read("m.zip"), b"under the mount")
            left = (set(os.listdir(self.dir)) - {"m", "m.zip", "vol", "tmp", "pkg.zip", *self.PLACES}) | \
                   (set(os.listdir(self.path("vol"))) - {"m.zip"})
        else:
            content = self.read(place + "/m.zip")
            left = set(os.listdir(cwd)) - {"m.zip"}
        return status, program_stderr(err), content, sorted(left | set(os.listdir(self.tmpdir)))

    def assert_holds(self, holds, content, digest, archive=None):
        """archive: what mappack-open writes; without it the new content is a package."""
        if holds == "before":
            self.assertEqual(content, OLD)
        elif holds == "empty":
            self.assertEqual(content, EMPTY_ARCHIVE)
        elif holds == "partial":
            self.assertEqual(len(content), 2 * BLOCK)
            if archive is None:
                self.assertEqual(content[:4], MAGIC)
            else:
                self.assertEqual(content, archive[:2 * BLOCK])
        elif archive is None:
            self.assertEqual(archive_names(open_package(content)), NAMES)
        else:
            self.assertEqual(content, archive)
        if holds == "reported":
            self.assertEqual(hashlib.md5(content).hexdigest(), digest)
        elif holds != "package":
            self.assertIsNone(digest)

    def kill_cases(self, kills, opener_args=None, archive=None):
        for place in self.PLACES:
            for moment, inject, target, holds in kills:
                paths = {"output": ["m.zip"], "input": ["m/b" if place == "mounted" else "../m/b"], None: []}[target]
                # SIGKILL with an unnamed temporary; SIGTERM, which the handler
                # sees, with a named one. Either way the call is not made.
                for sig, named, how in ((signal.SIGKILL, False, ":signal=SIGKILL"),
                                        (signal.SIGTERM, True, ":error=EINTR:signal=SIGTERM")):
                    with self.subTest(place=place, moment=moment, signal=sig.name):
                        # Unfiltered by path, a call's count includes the sanitizer runtime's own.
                        if (named or target is None) and SANITIZED:
                            self.skipTest("the sanitizer runtime's own system calls shift the injected ones")
                        status, err, content, left = self.run_at(place, opener_args, [inject + how], paths, named)
                        self.assertEqual(status, -sig, err)
                        digest, rest = self.split(err)
                        self.assertEqual(rest, b"", err)
                        self.assert_holds(holds, content, digest, archive)
                        # No temporary is left beside the output or in TMPDIR.
                        self.assertEqual(left, [])

    def test_a_kill_leaves_what_the_output_held_or_the_whole_package_except_during_the_copy(self):
        self.kill_cases(PACKAGER_KILLS)

    def test_a_kill_of_mappack_open_writing_an_archive_in_place(self):
        status, _ = self.run_program()
        self.assertEqual(status, 0)
        os.rename(self.path("m.zip"), self.path("pkg.zip"))
        self.write("m.zip", b"under the mount")
        self.kill_cases(OPENER_KILLS, ["-o", "m.zip", self.path("pkg.zip")], open_package(self.read("pkg.zip")))

    def test_each_failing_call_on_the_output(self):
        for name, paths, injects, expect, holds, panic in IN_PLACE_FAILURES:
            with self.subTest(name):
                status, err, content, left = self.run_at("sticky", None, injects, paths)
                digest, rest = self.split(err)
                self.assertEqual(status, expect, err)
                if panic is None:
                    self.assertEqual(rest, b"", err)
                else:
                    self.assertRegex(rest, b"^panic: " + panic + b"\n\n")
                self.assert_holds(holds, content, digest)
                if holds == "package":
                    self.assertEqual(hashlib.md5(content).hexdigest(), digest, err)
                self.assertEqual(left, [])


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
        self.assert_outcome(status, err, expect=2, holds="before", panic=rb"lstat m/c: no such file or directory")

    def test_a_directory_swapped_for_a_link_is_not_walked_into(self):
        self.write("m/d/secret", b"s")
        self.write("elsewhere/x", b"x")

        def swap():
            shutil.rmtree(self.path("m/d"))
            os.symlink(self.path("elsewhere"), self.path("m/d"))

        status, err = self.stop_change_continue(["getdents64:signal=SIGSTOP:when=2"], ["m"], swap)
        self.assert_outcome(status, err, expect=2, holds="before", panic=rb"read m/d: is a directory",
                            left=("elsewhere", "m", "m.zip"))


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
                                           EXE], cwd=self.dir, env=traced_env(), capture_output=True,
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


@unittest.skipUnless(STRACE, "needs strace to stop the program at a chosen call")
@unittest.skipIf(SANITIZED, "the sanitizer runtime's own system calls shift the injected ones")
class TemporaryGone(FaultTest):
    def test_a_named_temporary_removed_or_replaced_during_the_run_is_never_renamed_over_the_output(self):
        # Stopped at the package's sync, with a named temporary; someone then
        # removes it, or puts a file of their own under its name.
        decoy = b"someone else's file\n"
        for replaced in (False, True):
            with self.subTest(replaced=replaced):
                for n in os.listdir(self.dir):
                    if NAMED_TEMP.match(n):
                        os.remove(self.path(n))
                self.write("m.zip", OLD)
                names = []

                def change():
                    names.extend(n for n in os.listdir(self.dir) if NAMED_TEMP.match(n))
                    if len(names) == 1:
                        os.remove(self.path(names[0]))
                        if replaced:
                            self.write(names[0], decoy)

                status, err = self.stop_change_continue(["access:error=ENOENT", "fsync:signal=SIGSTOP:when=1"], [],
                                                        change)
                self.assertEqual(len(names), 1, (names, err))
                digest, rest = self.split(err)
                self.assertIsNotNone(digest, err)
                self.assertEqual(status, 2, err)
                self.assertRegex(rest, rb"^panic: rename " + re.escape(names[0].encode()) +
                                 rb" m\.zip: the temporary file was removed or replaced during the run\n\n")
                self.assertEqual(self.read("m.zip"), OLD)
                # The other file under that name is left alone.
                if replaced:
                    self.assertEqual(self.read(names[0]), decoy)
                    os.remove(self.path(names[0]))
                self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])


@unittest.skipUnless(AS_ROOT and SETPRIV, "needs root and setpriv to run as nobody")
class Permissions(FaultTest):
    def test_what_nobody_may_not_touch(self):
        out_dir = self.path("out")
        os.mkdir(out_dir)
        os.chown(out_dir, NOBODY.pw_uid, NOBODY.pw_gid)
        self.write("m/d/x", b"x")
        # (what is in the way, how it is made, status, holds, archive names, panic)
        cases = [
            ("unreadable file", lambda: os.chmod(self.path("m/b"), 0o600), 2, "before", None,
             rb"open \.\./m/b: permission denied"),
            ("unlistable directory", lambda: os.chmod(self.path("m/d"), 0o311), 2, "before", None,
             rb"open \.\./m/d: permission denied"),
            # Listed, as reading permits; its children cannot be looked up.
            ("unsearchable directory", lambda: os.chmod(self.path("m/d"), 0o644), 2, "before", None,
             rb"lstat \.\./m/d/x: permission denied"),
            # The walk fails before its first entry: the empty archive holds nothing of the tree.
            ("unlistable root", lambda: os.chmod(self.path("m"), 0o311), 2, "empty", None,
             rb"open \.\./m: permission denied"),
            ("read-only output", lambda: os.chmod(self.path("out/m.zip"), 0o444), 2, "before", None,
             rb"open m\.zip: permission denied"),
        ]
        for name, make, expect, holds, names, panic in cases:
            with self.subTest(name):
                os.chmod(self.path("m"), 0o755)
                os.chmod(self.path("m/b"), 0o644)
                os.chmod(self.path("m/d"), 0o755)
                out = self.write("out/m.zip", OLD, mode=0o644)
                os.chown(out, NOBODY.pw_uid, NOBODY.pw_gid)
                make()
                status, _, err = self.run_packager(["-c", "../m"], out_dir, env=traced_env(), prefix=as_nobody([]))
                self.assert_outcome(status, err, expect=expect, holds=holds, names=names,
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
        return self.run_opener(mode + ["m.zip"], env=traced_env(), prefix=prefix)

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
            # -o and -x decrypt and check on one thread: no digest is asked of them.
            threads = mode[0] in ("-t", "-l")
            for n in (1, 2):
                with self.subTest(mode=mode[0], processes=n):
                    status, out, err = self.open_program(self.processes(n), mode)
                    self.assert_open_outcome(mode, status, out, err, fails=threads and n == 1)
                    if threads and n == 1:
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
            if mode[0] in ("-t", "-l"):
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
                status, _, _ = self.run_packager(["-c", "m"], env=traced_env(), stdout=None, stderr=stderr,
                                                 preexec_fn=preexec)
                if stderr:
                    stderr.close()
                content = self.read("m.zip")
                if walk_fails:
                    os.remove(self.path("m/bb"))
                    self.assertEqual(status, 2)
                    self.assertEqual(content, OLD)
                else:
                    # The package is whole; only the report of its digest is lost.
                    self.assertEqual(status, 0)
                    self.assertEqual(archive_names(open_package(content)), NAMES)
                self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])


if __name__ == "__main__":
    unittest.main()
