"""mappack-open and minisign signatures beside packages: what the real
minisign signs verifies in every mode, and every refusal writes nothing."""
import base64
import os
import shutil
import subprocess
import time
import unittest

import mappack_support as support
from mappack_support import TempDirTest

MINISIGN = shutil.which("minisign")
MODES = {
    "check": ["-t"],
    "list": ["-l", "--json"],
    "archive": ["-o", "out.zip"],
    "stream": ["-o", "-"],
    "extract": ["-x", "new"],
    "update": ["-u", "installed"],
}


def minisign(*args, cwd):
    proc = subprocess.run([MINISIGN, *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError("minisign %s: %s" % (args, proc.stderr.decode()))


def key_id(pub_path):
    """minisign's key id of a public key file: its 8 bytes as one little-endian number in hex."""
    with open(pub_path) as f:
        raw = base64.b64decode(f.read().splitlines()[1])
    return "%X" % int.from_bytes(raw[2:10], "little")


def snapshot(root):
    """Every path under root with its bytes (None for a folder)."""
    seen = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            seen[os.path.relpath(os.path.join(base, d), root)] = None
        for f in files:
            with open(os.path.join(base, f), "rb") as h:
                seen[os.path.relpath(os.path.join(base, f), root)] = h.read()
    return seen


@unittest.skipUnless(MINISIGN, "minisign is not installed")
class SignedOpen(TempDirTest):
    temp_prefix = "mappack-sign-open-"

    def setUp(self):
        super().setUp()
        for name in ("publisher", "other"):
            minisign("-G", "-W", "-p", name + ".pub", "-s", name + ".key", cwd=self.dir)
        self.write("city/roads/a.txt", b"north road\n")
        self.write("city/b.txt", b"market\n")
        self.write("installed/old.txt", b"the tree before\n")
        self.pack()

    def pack(self):
        status, _, err = self.run_packager(["-c", "city"])
        self.assertEqual(status, 0, err)
        status, out, err = self.run_opener(["-t", "city.zip"])
        self.assertEqual(status, 0, err)
        self.md5 = out.decode().splitlines()[0].split()[1]

    def sign(self, key="publisher", md5=None, release=5, legacy=False):
        comment = "timestamp:1700000000\tfile:city.zip\tmd5:%s\trelease:%d" % (md5 or self.md5, release)
        minisign("-S", *(["-l"] if legacy else []), "-s", key + ".key", "-m", "city.zip", "-t", comment, cwd=self.dir)
        return comment

    def open(self, mode, *extra, env=None):
        """(status, stdout text, stderr text) of mappack-open in mode over city.zip."""
        environment = support.key_environment()
        environment.pop("MAPPACK_TRUST_FILE", None)
        environment.update(env or {})
        status, out, err = self.run_opener(MODES[mode] + list(extra) + ["city.zip"], env=environment)
        return status, out.decode("latin-1"), err.decode()

    def test_every_mode_accepts_what_minisign_signed_and_shows_the_signer(self):
        comment = self.sign()
        shown = comment.replace("\t", "\\t")
        for mode in MODES:
            for how, extra, env in (("option", ["--trust", "other.pub", "--trust", "publisher.pub"], None),
                                    ("setting", ["--min-release", "5"], {"MAPPACK_TRUST_FILE": "publisher.pub"})):
                with self.subTest(mode=mode, trust=how):
                    shutil.rmtree(self.path("new"), ignore_errors=True)
                    if os.path.exists(self.path("out.zip")):
                        os.remove(self.path("out.zip"))
                    status, out, err = self.open(mode, *extra, env=env)
                    # Windows cannot exchange two folders: -u says it renamed them instead.
                    notice = ("mappack-open: installed: this file system cannot exchange two folders in one step; "
                              "the old tree was moved aside and the new one renamed into its place\n")
                    self.assertEqual((status, err), (0, notice if mode == "update" and support.WINDOWS else ""))
                    if mode == "check":
                        lines = out.splitlines()
                        self.assertEqual(lines[0], "md5 " + self.md5)
                        self.assertEqual(lines[1], "signed by %s: %s" % (key_id(self.path("publisher.pub")), shown))
                        self.assertTrue(lines[2].startswith("ok: "))
                    if mode == "list":
                        import json
                        first = json.loads(out.splitlines()[0])
                        self.assertEqual(first, {"signature": {"key_id": key_id(self.path("publisher.pub")),
                                                               "trusted_comment": comment}})
                        self.assertEqual(len(out.splitlines()), 1 + 4)  # the signature, then ./, roads/, roads/a.txt, b.txt
                    if mode == "archive":
                        self.assertEqual(self.read("out.zip")[:4], b"PK\x03\x04")
                    if mode == "stream":
                        self.assertEqual(out[:4], "PK\x03\x04")
                    if mode in ("extract", "update"):
                        target = "new" if mode == "extract" else "installed"
                        self.assertEqual(snapshot(self.path(target)), snapshot(self.path("city")))

    def refusals(self):
        """(name, how to make the case, what the line names, extra options) for every refusal."""
        def missing():
            pass

        def replaced():
            # Another package the sealing key holds, beside the first one's signature.
            self.sign()
            self.write("city/b.txt", b"market moved\n")
            self.pack()

        def flipped_byte():
            self.sign()
            data = bytearray(self.read("city.zip"))
            data[40] ^= 1
            self.write("city.zip", bytes(data))

        def tampered_signature():
            self.sign()
            lines = self.read("city.zip.minisig").split(b"\n")
            raw = bytearray(base64.b64decode(lines[1]))
            raw[20] ^= 1
            lines[1] = base64.b64encode(bytes(raw))
            self.write("city.zip.minisig", b"\n".join(lines))

        def tampered_comment():
            self.sign(release=5)
            self.write("city.zip.minisig", self.read("city.zip.minisig").replace(b"release:5", b"release:9"))

        return [
            ("missing signature", missing, "no signature", []),
            ("another key", lambda: self.sign(key="other"), "which is not a trusted key", []),
            ("package replaced", replaced, "does not verify", []),
            ("package byte changed", flipped_byte, "", []),
            ("signature changed", tampered_signature, "does not verify", []),
            ("trusted comment changed", tampered_comment, "trusted comment does not verify", []),
            ("legacy signature", lambda: self.sign(legacy=True), "legacy signature", []),
            ("older release", lambda: self.sign(release=4), "release 4 is older than the lowest allowed, 5",
             ["--min-release", "5"]),
            ("another package's md5", lambda: self.sign(md5="0" * 32), "names md5 " + "0" * 32, []),
        ]

    def test_every_refusal_in_every_mode_writes_nothing(self):
        for name, make, named, extra in self.refusals():
            for path in ("city.zip.minisig",):
                if os.path.exists(self.path(path)):
                    os.remove(self.path(path))
            self.pack()
            make()
            for mode in MODES:
                with self.subTest(case=name, mode=mode):
                    self.write("out.zip", b"the archive before\n")
                    installed = snapshot(self.path("installed"))
                    before = sorted(os.listdir(self.dir))
                    status, out, err = self.open(mode, "--trust", "publisher.pub", *extra)
                    self.assertEqual(status, 1, err)
                    self.assertEqual(out, "")
                    self.assertRegex(err, r"^mappack-open: city\.zip: [^\n]+\n$")
                    self.assertIn(named, err)
                    self.assertEqual(self.read("out.zip"), b"the archive before\n")
                    self.assertEqual(snapshot(self.path("installed")), installed)
                    self.assertEqual(sorted(os.listdir(self.dir)), before)
                    self.assertFalse(os.path.exists(self.path("new")))

    def test_settings_that_cannot_hold_are_usage_or_key_problems(self):
        self.sign()
        for extra, env, status, named in (
                (["--min-release", "3"], None, 2, "--min-release needs a trusted key"),
                (["--trust", "publisher.pub", "--min-release", "x3"], None, 2, "needs a release number"),
                (["--trust", "nowhere.pub"], None, 2, "trusted key nowhere.pub"),
                (["--trust", "publisher.key"], None, 2, "trusted key publisher.key"),
                ([], {"MAPPACK_TRUST_FILE": ""}, 2, "MAPPACK_TRUST_FILE is set but empty")):
            with self.subTest(extra=extra, env=env):
                got, out, err = self.open("check", *extra, env=env)
                self.assertEqual((got, out), (status, ""))
                self.assertIn(named, err)
                self.assertEqual(err.count("\n"), 1)

    def test_what_the_packager_signs_verifies_in_every_mode(self):
        env = {"MAPPACK_SIGNING_KEY_FILE": self.path("publisher.key"), "MAPPACK_RELEASE": "7"}
        status, _, err = self.run_packager(["-c", "city"], env=dict(support.key_environment(), **env))
        self.assertEqual(status, 0, err)
        self.md5 = self.run_opener(["-t", "city.zip"])[1].decode().split()[1]
        for mode in MODES:
            with self.subTest(mode=mode):
                shutil.rmtree(self.path("new"), ignore_errors=True)
                status, out, err = self.open(mode, "--trust", "publisher.pub", "--min-release", "7")
                self.assertEqual(status, 0, err)
                if mode == "check":
                    self.assertIn("\\tmd5:%s\\trelease:7\n" % self.md5, out)
        status, _, err = self.open("check", "--trust", "publisher.pub", "--min-release", "8")
        self.assertEqual(status, 1)
        self.assertIn("release 7 is older than the lowest allowed, 8", err)

    @unittest.skipIf(support.WINDOWS or not os.path.exists("/proc/self/wchan"), "needs /proc to see a read wait")
    def test_a_trusted_key_handed_over_a_pipe_is_waited_for(self):
        # As a shell hands it over (--trust <(...), a named pipe): the key is
        # written only once the opener waits for it, or has given up on it.
        comment = self.sign()
        os.mkfifo(self.path("trust.fifo"))
        for how in ("descriptor", "named pipe"):
            with self.subTest(how=how):
                env = support.key_environment()
                if how == "descriptor":
                    r, w = os.pipe()
                    env["MAPPACK_TRUST_FILE"] = "/dev/fd/%d" % r
                    proc = support.start(support.OPEN_EXE, ["-t", "city.zip"], self.dir, env=env, pass_fds=(r,),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    os.close(r)
                else:
                    env["MAPPACK_TRUST_FILE"] = "trust.fifo"
                    proc = support.start(support.OPEN_EXE, ["-t", "city.zip"], self.dir, env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                while proc.poll() is None:
                    with open("/proc/%d/wchan" % proc.pid) as f:
                        if f.read() in ("pipe_read", "anon_pipe_read", "fifo_open", "wait_for_partner"):
                            break
                    time.sleep(0.01)
                try:
                    if how == "named pipe":
                        w = os.open(self.path("trust.fifo"), os.O_WRONLY | os.O_NONBLOCK)
                    with open(w, "wb") as f:
                        f.write(self.read("publisher.pub"))
                except OSError:
                    pass  # the opener gave up on the pipe before: its status says so
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, err), (0, b""))
                self.assertIn("signed by %s: %s\n" % (key_id(self.path("publisher.pub")), comment.replace("\t", "\\t")),
                              out.decode())

    def test_without_a_trusted_key_a_signature_changes_nothing(self):
        status, plain, err = self.open("check")
        self.assertEqual((status, err), (0, ""))
        self.sign(key="other")
        self.assertEqual(self.open("check"), (0, plain, ""))


if __name__ == "__main__":
    unittest.main()
