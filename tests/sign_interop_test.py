"""The signing module against minisign itself, both ways: what minisign signs
verifies here, what is signed here verifies with minisign, and each refusal
is the same on both sides. MAPPACK_SIGN_TOOL is tests/support/sign_tool.cpp
built over one crypto backend; MAPPACK_RUNNER a command that runs it (Wine,
for the Windows build: minisign on Linux, the module on Windows)."""
import os
import random
import shlex
import shutil
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("MAPPACK_SIGN_TOOL", "")
RUNNER = shlex.split(os.environ.get("MAPPACK_RUNNER", ""))
MINISIGN = shutil.which("minisign")
PASSWORD = "a password, not argv"


def tool_path(path):
    """A path as the tool names it: under Wine, on the drive that maps the Linux root."""
    return "Z:" + path.replace("/", "\\") if RUNNER else path


def run(args, stdin=None, env=None):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, env=env, timeout=120)


def key_id(pub_path):
    with open(pub_path) as f:
        return f.readline().split()[-1]


@unittest.skipUnless(MINISIGN and TOOL, "needs minisign (scripts/install-deps.sh) and MAPPACK_SIGN_TOOL")
class MinisignInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        # A key pair without a password, one with (minisign's own scrypt cost), and another.
        for name, extra, stdin in (("plain", ["-W"], None), ("other", ["-W"], None),
                                   ("pw", [], f"{PASSWORD}\n{PASSWORD}\n")):
            r = run([MINISIGN, "-G", "-p", cls.path(name + ".pub"), "-s", cls.path(name + ".key")] + extra, stdin)
            assert r.returncode == 0, r.stderr
        # More than one piece of the tool's feeding, and not a whole number of them.
        cls.data = random.Random(26).randbytes(3 * 1024 * 1024 + 12345)
        with open(cls.path("city.zip"), "wb") as f:
            f.write(cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def minisign_sign(self, key, sig, comment, legacy=False):
        args = [MINISIGN, "-S", "-s", self.path(key + ".key"), "-m", self.path("city.zip"), "-x", self.path(sig),
                "-t", comment] + (["-l"] if legacy else [])
        if key != "pw":
            args.append("-W")
        r = run(args, f"{PASSWORD}\n" if key == "pw" else None)
        self.assertEqual(r.returncode, 0, r.stderr)

    def tool_sign(self, key, sig, comment, password=None):
        env = dict(os.environ)
        if password is not None:
            env["MAPPACK_TEST_PASSWORD"] = password
        return run(RUNNER + [TOOL, "sign"] + [tool_path(self.path(p)) for p in (key + ".key", "city.zip", sig)] + [comment],
                   env=env)

    def tool_verify(self, sig, *pubs, data="city.zip"):
        return run(RUNNER + [TOOL, "verify"] + [tool_path(self.path(p)) for p in (data, sig) + tuple(p + ".pub" for p in pubs)])

    def minisign_verify(self, sig, pub, data="city.zip"):
        return run([MINISIGN, "-V", "-H", "-p", self.path(pub + ".pub"), "-m", self.path(data), "-x", self.path(sig)])

    def assert_refused(self, r, text):
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, text + "\n")

    def test_what_minisign_signs_verifies_here(self):
        for key in ("plain", "pw"):
            with self.subTest(key=key):
                comment = f"city.zip\trelease:41\tsigned by {key}"
                self.minisign_sign(key, key + ".minisig", comment)
                r = self.tool_verify(key + ".minisig", "other", key)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, f"{key_id(self.path(key + '.pub'))}\n{comment}\n")

    def test_what_is_signed_here_verifies_with_minisign(self):
        for key, password in (("plain", None), ("pw", PASSWORD)):
            with self.subTest(key=key):
                comment = f"city.zip\tmd5:00112233445566778899aabbccddeeff\trelease:42"
                r = self.tool_sign(key, key + ".ours.minisig", comment, password)
                self.assertEqual(r.returncode, 0, r.stderr)
                v = self.minisign_verify(key + ".ours.minisig", key)
                self.assertEqual(v.returncode, 0, v.stderr)
                self.assertIn("Trusted comment: " + comment, v.stdout)
                # minisign refuses it under another key, as the tool does.
                self.assertNotEqual(self.minisign_verify(key + ".ours.minisig", "other").returncode, 0)
                self.assert_refused(self.tool_verify(key + ".ours.minisig", "other"),
                                    f"signature: made by key {key_id(self.path(key + '.pub'))}, which is not a trusted key")

    def test_tampering_is_refused_on_both_sides(self):
        self.minisign_sign("plain", "t.minisig", "release:7")
        with open(self.path("t.minisig")) as f:
            lines = f.read().splitlines(keepends=True)
        kid = key_id(self.path("plain.pub"))
        changed = bytearray(self.data)
        changed[len(changed) // 2] ^= 0x01
        with open(self.path("changed.zip"), "wb") as f:
            f.write(changed)
        with open(self.path("t.comment.minisig"), "w") as f:
            f.write("".join(lines[:2] + ["trusted comment: release:8\n"] + lines[3:]))
        sig = lines[1].strip()
        flipped = sig[:40] + ("A" if sig[40] != "A" else "B") + sig[41:]
        with open(self.path("t.sig.minisig"), "w") as f:
            f.write("".join(lines[:1] + [flipped + "\n"] + lines[2:]))
        cases = (
            ("t.minisig", "changed.zip", f"signature: does not verify: the file is not the one key {kid} signed"),
            ("t.sig.minisig", "city.zip", f"signature: does not verify: the file is not the one key {kid} signed"),
            ("t.comment.minisig", "city.zip",
             "signature: the trusted comment does not verify: it was changed after signing"),
        )
        for sig_file, data, text in cases:
            with self.subTest(sig=sig_file, data=data):
                self.assert_refused(self.tool_verify(sig_file, "plain", data=data), text)
                self.assertNotEqual(self.minisign_verify(sig_file, "plain", data=data).returncode, 0)
        # Untouched, both accept it.
        self.assertEqual(self.tool_verify("t.minisig", "plain").returncode, 0)
        self.assertEqual(self.minisign_verify("t.minisig", "plain").returncode, 0)

    def test_legacy_signature_refused_with_its_reason(self):
        self.minisign_sign("plain", "legacy.minisig", "release:7", legacy=True)
        self.assertEqual(run([MINISIGN, "-V", "-p", self.path("plain.pub"), "-m", self.path("city.zip"),
                              "-x", self.path("legacy.minisig")]).returncode, 0)
        self.assert_refused(self.tool_verify("legacy.minisig", "plain"),
                            "signature: a legacy signature over the whole file (minisign -l); "
                            "only prehashed signatures (minisign's default) are accepted")

    def test_wrong_password_refused_and_nothing_written(self):
        for wrong in ("", PASSWORD + " ", PASSWORD.upper()):
            with self.subTest(password=wrong):
                r = self.tool_sign("pw", "wrong.minisig", "release:1", wrong)
                self.assert_refused(r, "secret key file: wrong password (or a damaged key)")
                self.assertNotIn(wrong or "\x00", r.stderr)
                self.assertFalse(os.path.exists(self.path("wrong.minisig")))


if __name__ == "__main__":
    unittest.main()
