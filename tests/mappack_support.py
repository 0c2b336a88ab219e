"""What the Python tests share: where the programs are and what runs them
(RUNNER, for Wine), one way to run either program, the environments and
strace command lines of traced runs, a test directory of its own per test
(TempDirTest) and the means to stop a traced run (TracedTest), and the
opening of packages."""
import os
import pwd
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = os.path.abspath(os.environ.get("MAPPACK_EXE", os.path.join(HERE, "..", "build", "mappack")))
# A command that runs the program, e.g. a Windows emulator; empty to run it directly.
RUNNER = shlex.split(os.environ.get("MAPPACK_RUNNER", ""))
# The Windows build, run under Wine: the tests shared by both hosts take what differs from on_host.
WINDOWS = EXE.lower().endswith(".exe")
OPEN_EXE = os.path.abspath(os.environ.get("MAPPACK_OPEN_EXE", os.path.join(os.path.dirname(EXE), "mappack-open.exe"
                                                                            if WINDOWS else "mappack-open")))
# The build tree, for the tests of what it installs and of what its programs carry.
BUILD = os.path.abspath(os.environ.get("MAPPACK_BUILD_DIR", os.path.join(HERE, "..", "build")))
# Joins nested names in archives and in the program's messages.
SEP = "\\" if WINDOWS else "/"
MAGIC = bytes.fromhex("FFAAFFBB")
KEY_HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
KEY = bytes.fromhex(KEY_HEX)

STRACE = shutil.which("strace")
SETPRIV = shutil.which("setpriv")
AS_ROOT = os.geteuid() == 0
NOBODY = pwd.getpwnam("nobody")
# A sanitized build's runtime makes system calls of its own (access, write)
# and must come first among preloaded libraries.
SANITIZED = os.environ.get("MAPPACK_SANITIZED") == "1"
# Other zip readers run in, for names in UTF-8.
CLIENT_ENV = dict(os.environ, LC_ALL="C.UTF-8")

# Extraction restores modes less the umask: the tests that compare them with
# the tree's own expect the usual one, whatever the runner's.
os.umask(0o022)


if RUNNER:
    # Wine must not add lines of its own to standard error, must not try to open
    # windows, and must pass UTF-8 arguments and file names through as they are.
    os.environ["WINEDEBUG"] = "-all"
    os.environ["LC_ALL"] = "C.UTF-8"
    for _name in ("DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(_name, None)


def on_host(posix, windows):
    """The expectation for the build under test, where the two hosts differ."""
    return windows if WINDOWS else posix


def posix_only(why):
    """Marks a test of what the Windows build does not have."""
    return unittest.skipIf(WINDOWS, why)


def wine_name(path):
    """Wine's own Windows name for a Linux path, as a program started by Wine sees it."""
    out = subprocess.run(RUNNER + ["winepath", "-w", path], capture_output=True, check=True, timeout=60)
    return out.stdout.decode().strip()


def host_path(path):
    """A Linux path as the build under test names it."""
    return wine_name(path) if WINDOWS else path


def key_environment(key_env=None):
    """The environment without the caller's key settings, plus key_env (default: MAPPACK_KEY set to KEY_HEX)."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAPPACK_KEY", "MAPPACK_KEY_FILE")}
    env.update({"MAPPACK_KEY": KEY_HEX} if key_env is None else key_env)
    return env


def traced_env(**extra):
    """The environment of a run under strace or with a library of the test's
    preloaded (extra LD_PRELOAD): the key set, no preload of the caller's."""
    e = key_environment()
    e.pop("LD_PRELOAD", None)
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
    """Standard error (bytes or text) less strace's lines: where it resolved each -P path."""
    note = re.compile(r"\S*strace: " if isinstance(err, str) else rb"\S*strace: ")
    return err[:0].join(l for l in err.splitlines(True) if not note.match(l))


def as_nobody(args):
    """args run as nobody, without root's groups."""
    return [SETPRIV, "--reuid", str(NOBODY.pw_uid), "--regid", str(NOBODY.pw_gid), "--clear-groups"] + list(args)


def command(exe, args=(), prefix=()):
    """The command line of exe (EXE or OPEN_EXE) with args, through RUNNER, after prefix (a tracer, a user)."""
    return list(prefix) + RUNNER + [exe] + list(args)


def start(exe, args, cwd, *, env=None, key_env=None, prefix=(), **popen):
    """exe started as run_program runs it, for a test that steps in while it runs; popen as subprocess.Popen's."""
    return subprocess.Popen(command(exe, args, prefix), cwd=cwd, env=key_environment(key_env) if env is None else env,
                            **popen)


def run_program(exe, args, cwd, *, env=None, key_env=None, prefix=(), argv0=None, input=None, stdin=None,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, **popen):
    """Runs exe (EXE or OPEN_EXE) with args in cwd; returns (status, stdout, stderr),
    the bytes of each stream piped, else None.

    env is the whole environment (default: key_environment(key_env)); prefix goes
    before the program (strace, setpriv); argv0 is the program token the program
    sees (not with a runner or a prefix); input is bytes for standard input."""
    env = key_environment(key_env) if env is None else env
    if argv0 is not None:
        popen["executable"] = exe
        cmd = [argv0] + list(args)
    else:
        cmd = command(exe, args, prefix)
    proc = subprocess.run(cmd, cwd=cwd, env=env, input=input, stdin=stdin, stdout=stdout, stderr=stderr,
                          timeout=timeout, **popen)
    return proc.returncode, proc.stdout, proc.stderr


def run_checked(args, timeout=300, **kw):
    """The standard output text of a tool's run that must succeed."""
    proc = subprocess.run(args, capture_output=True, timeout=timeout, **kw)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(map(str, args)), proc.returncode,
                                                        proc.stdout.decode(errors="replace"),
                                                        proc.stderr.decode(errors="replace")))
    return proc.stdout.decode(errors="replace")


def unused_uid():
    """A user id that no account and no running process has: a limit on its
    processes then counts only the threads of the program run as it. Test
    processes running side by side start looking at different ids."""
    taken = {p.pw_uid for p in pwd.getpwall()}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/status" % entry) as f:
                taken.update(int(u) for u in re.search(r"^Uid:(.*)$", f.read(), re.M).group(1).split())
        except OSError:
            continue
    start = 50000 + os.getpid() % 10000
    return next(u for u in list(range(start, 60000)) + list(range(50000, start)) if u not in taken)


def open_package(package, key=KEY):
    """The archive inside a sealed package; raises if it does not authenticate."""
    if package[:4] != MAGIC:
        raise ValueError("no package signature")
    return AESGCM(key).decrypt(package[4:16], package[16:], None)


def open_package_file(src, dst, key=KEY, chunk=1 << 20):
    """Streams a package file's archive into dst, for packages too large for memory."""
    size = os.path.getsize(src)
    with open(src, "rb") as f, open(dst, "wb") as out:
        head = f.read(16)
        if head[:4] != MAGIC:
            raise ValueError("no package signature")
        f.seek(size - 16)
        tag = f.read(16)
        f.seek(16)
        dec = Cipher(algorithms.AES(key), modes.GCM(head[4:16], tag)).decryptor()
        left = size - 32
        while left:
            block = f.read(min(chunk, left))
            left -= len(block)
            out.write(dec.update(block))
        out.write(dec.finalize())


def thread_states(pid):
    """The scheduler state of each live thread of pid. A thread that ends
    while the list is read is skipped: it can no longer run."""
    states = []
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return states
    for t in threads:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return states


def traced_pids(strace_proc, exe):
    """The processes of exe that strace_proc started (strace forks probes of its own first)."""
    pids = []
    exe = os.path.realpath(exe)
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == strace_proc.pid and os.readlink("/proc/%s/exe" % entry) == exe:
                pids.append(int(entry))
        except OSError:
            continue
    return pids


class TempDirTest(unittest.TestCase):
    """A test in a directory of its own, self.dir, and the programs run in it."""
    temp_prefix = "mappack-e2e-"

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix=self.temp_prefix)
        self.dir = self._tmp.name

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                p = os.path.join(root, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def write(self, rel, data=b"", mode=None):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def run_packager(self, args, cwd=None, **kw):
        """(status, stdout, stderr) of mappack in cwd (default: the test's directory); kw as run_program's."""
        return run_program(EXE, args, cwd or self.dir, **kw)

    def run_opener(self, args, cwd=None, **kw):
        """(status, stdout, stderr) of mappack-open in cwd (default: the test's directory); kw as run_program's."""
        return run_program(OPEN_EXE, args, cwd or self.dir, **kw)


class TracedTest(TempDirTest):
    """Runs that strace stops on an injected SIGSTOP, for the test to change something under them."""

    def tracee(self, strace_proc, exe, deadline=30):
        """The process of exe strace_proc started, once it runs."""
        end = time.time() + deadline
        while time.time() < end:
            pids = traced_pids(strace_proc, exe)
            if pids:
                return pids[0]
            time.sleep(0.01)
        self.fail("strace started no program")

    def wait_stopped(self, pid, trace, deadline=30):
        """Waits until strace has seen the injected stop (in its output file trace) and every thread of pid has
        stopped."""
        end = time.time() + deadline
        while time.time() < end:
            try:
                with open(trace) as f:
                    seen = "stopped by SIGSTOP" in f.read()
            except FileNotFoundError:
                seen = False
            states = thread_states(pid)
            if seen and states and all(s in "tT" for s in states):
                return
            time.sleep(0.01)
        self.fail("the program did not stop")
