"""The progress line: drawn only when standard error is a terminal and the run
is long, gone before the digest line or a failure, so the screen ends as it
would without it. Runs are slowed with strace delays so that they last."""
import hashlib
import os
import pty
import re
import shutil
import subprocess
import unittest

from mappack_support import EXE, KEY_HEX, TempDirTest, unused_uid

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


class ProgressLine(TempDirTest):
    def command(self, delay_us):
        exe = [os.path.abspath(EXE), "-c", "m"]
        if not delay_us:
            return exe
        # Every read of a tree file waits, so the run outlasts the line's first draw.
        return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=read:delay_enter=%d" % delay_us] + exe

    def env(self):
        e = {k: v for k, v in os.environ.items() if k not in ("MAPPACK_KEY", "MAPPACK_KEY_FILE")}
        e["MAPPACK_KEY"] = KEY_HEX
        # LeakSanitizer cannot run under a tracer; a sanitized build runs without it here.
        e["ASAN_OPTIONS"] = ":".join(filter(None, [e.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        return e

    def run_on_terminal(self, delay_us, prefix=()):
        master, slave = pty.openpty()
        proc = subprocess.Popen(list(prefix) + self.command(delay_us), cwd=self.dir, env=self.env(), stderr=slave,
                                stdout=subprocess.DEVNULL)
        os.close(slave)
        raw = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            raw += chunk
        os.close(master)
        return proc.wait(timeout=120), raw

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
                    proc = subprocess.run(self.command(300_000), cwd=self.dir, env=self.env(),
                                          stderr=subprocess.PIPE, timeout=120)
                    err = proc.stderr
                else:
                    with open(self.path("err.txt"), "wb") as f:
                        proc = subprocess.run(self.command(300_000), cwd=self.dir, env=self.env(), stderr=f,
                                              timeout=120)
                    err = self.read("err.txt")
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(err, b"md5 " + self.package_digest().encode() + b"\n")


if __name__ == "__main__":
    unittest.main()
