"""The progress line: drawn only when standard error is a terminal and the run
is long, gone before the digest line, a result or a failure, and before a
signal ends the run, so the screen ends as it would without it. Runs are
slowed with strace delays so that they last."""
import hashlib
import os
import pty
import re
import shutil
import signal
import subprocess
import time
import unittest

from mappack_support import EXE, OPEN_EXE, TempDirTest, command, start, traced_env, unused_uid

DIGEST = re.compile(r"md5 ([0-9a-f]{32})")


def screen(raw):
    """What a terminal shows after raw: carriage returns move to the line's start."""
    lines, col = [[]], 0
    for ch in raw.decode("utf-8", "replace"):
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append([])
            col = 0
        else:
            line = lines[-1]
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
    return [("".join(line)).rstrip() for line in lines if "".join(line).strip()]


def read_terminal(master, proc, on_output=None):
    """(status, everything the terminal received) once proc has ended; on_output(raw so far, proc) after each read."""
    raw = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        raw += chunk
        if on_output:
            on_output(raw, proc)
    os.close(master)
    return proc.wait(timeout=120), raw


def slowed_on_terminal(args, cwd, delay_us, syscalls, output_too=False, on_output=None):
    """Runs args with standard error (and output_too: output) on a new
    terminal, each of the syscalls delayed. strace runs beside the program
    (-D), so that the process started is the program's own and can be sent
    signals, and its notes go nowhere instead of onto the terminal."""
    master, slave = pty.openpty()
    inject = "inject=%s:delay_enter=%d" % (",".join(syscalls), delay_us)
    command = ["strace", "-D", "-f", "-qq", "-o", "/dev/null", "-e", inject,
               "sh", "-c", 'exec "$0" "$@" 2>&%d' % slave] + args
    proc = subprocess.Popen(command, cwd=cwd, env=traced_env(), pass_fds=(slave,),
                            stdout=slave if output_too else subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(slave)
    return read_terminal(master, proc, on_output)


class ProgressLine(TempDirTest):
    def slowed(self, delay_us):
        """The prefix that makes every read of a tree file wait, so the run outlasts the line's first draw."""
        if not delay_us:
            return []
        return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=read:delay_enter=%d" % delay_us]

    def run_on_terminal(self, delay_us, prefix=()):
        master, slave = pty.openpty()
        proc = start(EXE, ["-c", "m"], self.dir, env=traced_env(), prefix=list(prefix) + self.slowed(delay_us),
                     stderr=slave, stdout=subprocess.DEVNULL)
        os.close(slave)
        return read_terminal(master, proc)

    def make_tree(self):
        for i in range(6):
            self.write("m/f%d" % i, os.urandom(300_000))

    def package_digest(self):
        return hashlib.md5(self.read("m.zip")).hexdigest()

    def test_a_long_run_on_a_terminal_shows_progress_then_only_the_digest(self):
        self.make_tree()
        status, raw = self.run_on_terminal(delay_us=300_000)
        self.assertEqual(status, 0, raw)
        self.assertRegex(raw, rb"\rmappack: [0-9.]+ (B|KiB|MiB), [0-9]+ entr(y|ies), [0-9.]+ (B|KiB|MiB)/s")
        self.assertEqual(screen(raw), ["md5 " + self.package_digest()])

    def test_a_failure_on_a_terminal_leaves_only_the_failure(self):
        self.make_tree()
        os.mkfifo(self.path("m/z-fifo"))
        status, raw = self.run_on_terminal(delay_us=300_000)
        self.assertEqual(status, 2, raw)
        self.assertIn(b"\rmappack: ", raw)
        shown = screen(raw)
        self.assertEqual(shown[0], "panic: archive m/z-fifo: is a named pipe, which cannot be archived")
        self.assertNotIn("mappack: ", "\n".join(shown))

    def test_a_short_run_on_a_terminal_draws_nothing(self):
        self.make_tree()
        status, raw = self.run_on_terminal(delay_us=0)
        self.assertEqual(status, 0, raw)
        self.assertEqual(raw, b"md5 " + self.package_digest().encode() + b"\r\n")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("prlimit") and shutil.which("setpriv"),
                         "needs root, prlimit and setpriv to limit a user's processes")
    def test_a_line_whose_thread_cannot_start_ends_the_run(self):
        # The line's thread is the run's first: with room for no thread at all, it is the one refused.
        self.make_tree()
        uid = unused_uid()
        os.chown(self.dir, uid, uid)
        limit = ["prlimit", "--nproc=1", "setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups"]
        status, raw = self.run_on_terminal(delay_us=0, prefix=limit)
        self.assertEqual(status, 2, raw)
        self.assertEqual(screen(raw)[0], "panic: start the progress thread: resource temporarily unavailable")
        self.assertEqual(os.listdir(self.dir), ["m"])

    def test_redirected_error_stream_gets_exactly_the_digest_line(self):
        self.make_tree()
        for target in ("file", "pipe"):
            with self.subTest(target=target):
                if target == "pipe":
                    status, _, err = self.run_packager(["-c", "m"], env=traced_env(), prefix=self.slowed(300_000),
                                                       stdout=None)
                else:
                    with open(self.path("err.txt"), "wb") as f:
                        status, _, _ = self.run_packager(["-c", "m"], env=traced_env(), prefix=self.slowed(300_000),
                                                         stdout=None, stderr=f)
                    err = self.read("err.txt")
                self.assertEqual(status, 0, err)
                self.assertEqual(err, b"md5 " + self.package_digest().encode() + b"\n")


class PackageTest(TempDirTest):
    """A tree m and its package m.zip of four 1 MiB blocks: with each read
    delayed, every mode of mappack-open outlasts the line's first draw."""

    def setUp(self):
        super().setUp()
        for i in range(4):
            self.write("m/f%d" % i, os.urandom(1_000_000))
        status, _, err = self.run_packager(["-c", "m"])
        self.assertEqual(status, 0, err)

    def listing(self):
        return sorted(os.listdir(self.dir))


LINE = re.compile(rb"\rmappack-open: (checking|writing) [0-9.]+ (?:B|KiB|MiB) of 3\.8 MiB, ([0-9]+)%")


class OpenerProgressLine(PackageTest):
    def test_each_mode_shows_its_passes_in_percent_then_only_its_output(self):
        for mode, target, phases in (("-t", [], ["checking"]), ("-l", [], ["checking"]),
                                     ("-o", ["a.zip"], ["writing"]), ("-x", ["x"], ["checking", "writing"])):
            with self.subTest(mode=mode):
                args = [mode] + target + ["m.zip"]
                status, out, err = self.run_opener(args)
                self.assertEqual((status, err), (0, b""))
                shutil.rmtree(self.path("x"), ignore_errors=True)
                status, raw = slowed_on_terminal(command(OPEN_EXE, args), self.dir, 300_000, ["pread64"],
                                                 output_too=True)
                self.assertEqual(status, 0, raw)
                drawn = [(phase.decode(), int(percent)) for phase, percent in LINE.findall(raw)]
                self.assertEqual(sorted({phase for phase, _ in drawn}), sorted(phases), raw)
                percents = [percent for _, percent in drawn]
                self.assertEqual(percents, sorted(percents), raw)
                # With two passes the first is the run's first half.
                self.assertTrue(all(p >= 50 for phase, p in drawn if phase == "writing") or len(phases) == 1, raw)
                # Erased before the result: the screen holds only what a run without the line prints.
                self.assertEqual(screen(raw), out.decode().splitlines())

    def test_redirected_error_stream_gets_no_line(self):
        slowed = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=pread64:delay_enter=300000"]
        for target in ("file", "pipe"):
            with self.subTest(target=target):
                with open(self.path("err.txt"), "w+b") as f:
                    status, out, err = self.run_opener(["-t", "m.zip"], env=traced_env(), prefix=slowed,
                                                       stderr=subprocess.PIPE if target == "pipe" else f)
                    f.seek(0)
                    err = err if target == "pipe" else f.read()
                self.assertEqual(status, 0, err)
                self.assertRegex(out, rb"^md5 [0-9a-f]{32}\nok: ")
                self.assertEqual(err, b"")


class SignalEndsTheLine(PackageTest):
    """A signal that ends the run erases the line first: the last thing on the
    terminal is the erase, and the status is the signal's."""

    def interrupt(self, args, signals, program, delay_us=300_000):
        shown = re.escape(b"\r" + program + b": ")

        def on_output(raw, proc):
            if not sent and re.search(shown, raw):
                for i, sig in enumerate(signals):
                    if i:
                        time.sleep(0.1)  # the first one has been handled by now
                    proc.send_signal(sig)
                sent.append(True)

        sent = []
        status, raw = slowed_on_terminal(args, self.dir, delay_us, ["read", "pread64"], on_output=on_output)
        self.assertTrue(sent, raw)
        self.assertRegex(raw, shown)
        self.assertEqual(screen(raw), [], raw)
        self.assertTrue(raw.endswith(b"\r"), raw)
        return status

    def test_a_signal_erases_the_line_before_it_ends_the_run(self):
        packager = command(EXE, ["-c", "m"])
        opener = command(OPEN_EXE)
        for name, args, signals, program in (
                ("packager", packager, [signal.SIGINT], b"mappack"),
                ("packager", packager, [signal.SIGHUP], b"mappack"),
                ("opener -t", opener + ["-t", "m.zip"], [signal.SIGTERM], b"mappack-open"),
                # Deferred: the extraction stops where it is safe and removes its staging first.
                ("opener -x", opener + ["-x", "x", "m.zip"], [signal.SIGINT], b"mappack-open")):
            with self.subTest(name, signal=signals[0].name):
                before = (self.listing(), self.read("m.zip"))
                status = self.interrupt(args, signals, program)
                self.assertEqual(status, -signals[0])
                self.assertEqual((self.listing(), self.read("m.zip")), before)

    def test_a_second_signal_during_an_extraction_still_erases_the_line(self):
        # The reads last long enough that both signals come before the run
        # reaches a place where it stops for the first.
        status = self.interrupt(command(OPEN_EXE, ["-x", "x", "m.zip"]), [signal.SIGINT, signal.SIGTERM],
                                b"mappack-open", delay_us=2_000_000)
        # The second one ends the run at once.
        self.assertEqual(status, -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
