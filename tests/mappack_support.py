"""Helpers shared by the Python end-to-end tests: run the program, open packages."""
import os
import pwd
import re
import shlex
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

EXE = os.environ.get("MAPPACK_EXE", os.path.join(os.path.dirname(__file__), "..", "build", "mappack"))
OPEN_EXE = os.environ.get("MAPPACK_OPEN_EXE", os.path.join(os.path.dirname(EXE), "mappack-open"))
# A command that runs the program, e.g. a Windows emulator; empty to run it directly.
RUNNER = shlex.split(os.environ.get("MAPPACK_RUNNER", ""))
# The Windows build, run under Wine: the tests shared by both hosts take what differs from on_host.
WINDOWS = EXE.lower().endswith(".exe")
OPEN_EXE = os.environ.get("MAPPACK_OPEN_EXE",
                          os.path.join(os.path.dirname(EXE), "mappack-open.exe" if WINDOWS else "mappack-open"))
# Joins nested names in archives and in the program's messages.
SEP = "\\" if WINDOWS else "/"
MAGIC = bytes.fromhex("FFAAFFBB")
KEY_HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
KEY = bytes.fromhex(KEY_HEX)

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


def key_environment(key_env):
    """The environment without the caller's key settings, plus key_env (default: MAPPACK_KEY set to KEY_HEX)."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAPPACK_KEY", "MAPPACK_KEY_FILE")}
    env.update({"MAPPACK_KEY": KEY_HEX} if key_env is None else key_env)
    return env


def run(args, cwd, key_env=None, argv0=None, timeout=120):
    """Runs the program with args in cwd; returns (status, stdout bytes, stderr bytes).

    key_env replaces the key settings (default: MAPPACK_KEY set to KEY_HEX); argv0
    is the program token the program sees (not with a runner)."""
    env = key_environment(key_env)
    exe = os.path.abspath(EXE)
    if argv0 is not None:
        proc = subprocess.run([argv0] + list(args), executable=exe, cwd=cwd, env=env, capture_output=True,
                              timeout=timeout)
    else:
        proc = subprocess.run(RUNNER + [exe] + list(args), cwd=cwd, env=env, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def run_open(args, cwd, key_env=None, timeout=120):
    """Runs mappack-open as run runs the packager; returns (status, stdout bytes, stderr bytes)."""
    proc = subprocess.run(RUNNER + [os.path.abspath(OPEN_EXE)] + list(args), cwd=cwd, env=key_environment(key_env),
                          capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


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


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="mappack-e2e-")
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
