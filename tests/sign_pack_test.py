"""The packager signs: with MAPPACK_SIGNING_KEY_FILE, `mappack -c` leaves
<package>.minisig beside the package, which minisign itself verifies, with a
trusted comment naming the package, its MD5, the time and the release. Bad
signing settings fail before anything is written; without the setting
nothing changes; a kill between the package's rename and the signature's
leaves a signature that is refused, never a stale one accepted."""
import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
import zipfile

from mappack_support import (AS_ROOT, EXE, SETPRIV, STRACE, TempDirTest, WINDOWS, key_environment, open_package,
                             program_stderr, run_program, strace, traced_env, unused_uid)

MINISIGN = shutil.which("minisign")
SIGNING_SETTINGS = ("MAPPACK_SIGNING_KEY_FILE", "MAPPACK_SIGNING_PASSWORD_FILE", "MAPPACK_RELEASE")
PRLIMIT = shutil.which("prlimit")
NAMED_TEMP = re.compile(r"^\.mappack-[0-9a-f]{12}\.tmp$")

# Password-protected minisign keys (password "correct horse") at a low scrypt
# cost, one for each of libsodium's two ways of picking it, with their public keys.
CHEAP1_KEY = (
    "untrusted comment: minisign encrypted secret key\n"
    "RWRTY0IyyMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ucAgAAAAAAAAAAAAAEAAAAACYnLIgCb7IxhiQBmNIP9QtGjsOAhCTitI6zaRUtF"
    "OFMbzfj55lhJhgI9PNeO1tvpExceXxA7xcmJeGYvOaL8movKWEJ8w+riEh6Eq9VazExLoOHV4sZVjsng2R4KctQ0cT1rIbOxEmo=\n")
CHEAP1_PUB = "untrusted comment: minisign public key\nRWRkZWZnaGlqawOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4\n"
CHEAP8_KEY = (
    "untrusted comment: minisign encrypted secret key\n"
    "RWRTY0IylpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLUAABAAAAAAAAAAQAAAAAAAC8PZTLe+nmO0Teli1dsatRVcGoQ5QPoLwE57MY84"
    "YLLCRSlC0rqSmGUj8J2vOi4FEJPCjKdLhzRxiKCfJo9jpMY5/RQGAUoVgbtSXzpnXfznmvuoj0VNZeqn+LSyed98rJ8NJNAC8/g=\n")
CHEAP8_PUB = "untrusted comment: minisign public key\nRWQyMzQ1Njc4OXm1Vi6P5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk\n"
PASSWORD = "correct horse"

OLD_PACKAGE = b"the package of an earlier run"
OLD_SIGNATURE = b"untrusted comment: the signature of an earlier run\n"
COMMENT = re.compile(r"^timestamp:(\d+)\tfile:([^\t]*)\tmd5:([0-9a-f]{32})\trelease:(\d+)$")
DIGEST_LINE = re.compile(rb"^md5 ([0-9a-f]{32})\n$")


def archive_names(archive):
    return sorted(zipfile.ZipFile(io.BytesIO(archive)).namelist())


@unittest.skipIf(WINDOWS, "minisign runs on the Linux host; the Windows build is run by hand")
@unittest.skipUnless(MINISIGN, "needs minisign (scripts/install-deps.sh)")
class SignPack(TempDirTest):
    def setUp(self):
        super().setUp()
        self.write("m/a/x", b"x" * 5000)
        self.write("m/b", b"b")
        r = subprocess.run([MINISIGN, "-G", "-W", "-p", self.path("plain.pub"), "-s", self.path("plain.key")],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name, text in (("cheap1.key", CHEAP1_KEY), ("cheap1.pub", CHEAP1_PUB), ("cheap8.key", CHEAP8_KEY),
                           ("cheap8.pub", CHEAP8_PUB), ("pw", PASSWORD + "\n"), ("wrong", "correct horse!\n")):
            self.write("keys/" + name, text.encode())
        shutil.move(self.path("plain.pub"), self.path("keys/plain.pub"))
        shutil.move(self.path("plain.key"), self.path("keys/plain.key"))

    def env(self, traced=False, **settings):
        e = {k: v for k, v in (traced_env() if traced else key_environment()).items() if k not in SIGNING_SETTINGS}
        e.update(settings)
        return e

    def signed_env(self, key="plain", traced=False, **more):
        """The settings of a signed run; traced: for a run under strace."""
        settings = {"MAPPACK_SIGNING_KEY_FILE": self.path("keys", key + ".key")}
        if key != "plain":
            settings["MAPPACK_SIGNING_PASSWORD_FILE"] = self.path("keys/pw")
        settings.update(more)
        return self.env(traced, **settings)

    def pack(self, env, args=("-c", "m"), prefix=(), cwd=None):
        status, _, err = run_program(EXE, list(args), cwd or self.dir, env=env, prefix=prefix)
        return status, err

    def verify(self, pub, package="m.zip"):
        """minisign's verdict on the package and the signature beside it: (status, trusted comment or its message)."""
        r = subprocess.run([MINISIGN, "-V", "-p", self.path("keys", pub + ".pub"), "-m", self.path(package)],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            return r.returncode, r.stderr
        comment = [l for l in r.stdout.splitlines() if l.startswith("Trusted comment: ")]
        self.assertEqual(len(comment), 1, r.stdout)
        return 0, comment[0][len("Trusted comment: "):]

    def listing(self):
        return sorted(os.listdir(self.dir))

    def test_minisign_verifies_what_is_signed_with_the_comment_a_device_needs(self):
        # (key, release setting): keys without a password and with one at either scrypt form.
        for key, release in (("plain", None), ("plain", "41"), ("cheap1", "18446744073709551615"),
                             ("cheap8", "0")):
            with self.subTest(key=key, release=release):
                more = {} if release is None else {"MAPPACK_RELEASE": release}
                before = int(time.time())
                status, err = self.pack(self.signed_env(key, **more))
                after = int(time.time())
                self.assertEqual(status, 0, err)
                # The digest line alone, as without signing.
                printed = DIGEST_LINE.match(err)
                self.assertIsNotNone(printed, err)
                package = self.read("m.zip")
                self.assertEqual(printed.group(1).decode(), hashlib.md5(package).hexdigest())
                self.assertEqual(archive_names(open_package(package)), ["./", "a/", "a/x", "b"])
                verified, comment = self.verify(key)
                self.assertEqual(verified, 0, comment)
                fields = COMMENT.match(comment)
                self.assertIsNotNone(fields, comment)
                stamp, file, md5, number = fields.groups()
                self.assertTrue(before <= int(stamp) <= after, (before, stamp, after))
                self.assertEqual(file, "m.zip")
                self.assertEqual(md5, printed.group(1).decode())
                self.assertEqual(number, stamp if release is None else release)
                # Another key's public half does not verify it.
                other = "cheap1" if key == "plain" else "plain"
                self.assertNotEqual(self.verify(other)[0], 0)
                self.assertEqual(self.listing(), ["keys", "m", "m.zip", "m.zip.minisig"])

    @unittest.skipUnless(shutil.which("taskset"), "needs taskset to run on one core")
    def test_a_package_of_many_blocks_signed_on_one_core_or_on_all_verifies(self):
        # On two cores or fewer the signature's hash runs on the producer's
        # thread, elsewhere on one of its own: both see every block in order.
        self.write("m/big.bin", os.urandom(5 * (1 << 20) + 17))
        one_core = str(min(os.sched_getaffinity(0)))
        for prefix in ((), ("taskset", "-c", one_core)):
            with self.subTest(prefix=prefix):
                status, err = self.pack(self.signed_env(), prefix=prefix)
                self.assertEqual(status, 0, err)
                verified, comment = self.verify("plain")
                self.assertEqual(verified, 0, comment)
                self.assertEqual(COMMENT.match(comment).group(3), hashlib.md5(self.read("m.zip")).hexdigest())

    def test_a_package_replaced_gets_its_own_signature(self):
        for _ in range(2):
            status, err = self.pack(self.signed_env())
            self.assertEqual(status, 0, err)
        verified, comment = self.verify("plain")
        self.assertEqual(verified, 0, comment)
        self.assertEqual(COMMENT.match(comment).group(3), hashlib.md5(self.read("m.zip")).hexdigest())

    def test_the_signature_of_a_package_inside_its_tree_is_not_archived(self):
        # "-c ." writes ..zip into the tree itself: neither it nor its signature is archived.
        for run in range(2):
            status, err = self.pack(self.signed_env(), args=("-c", "."), cwd=self.path("m"))
            self.assertEqual(status, 0, err)
            self.assertEqual(archive_names(open_package(self.read("m/..zip"))), ["./", "a/", "a/x", "b"], run)
            self.assertEqual(self.verify("plain", "m/..zip")[0], 0)

    def test_bad_signing_settings_fail_before_anything_is_written(self):
        k = lambda name: self.path("keys", name)
        self.write("keys/garbage.key", b"untrusted comment: x\nnot base64\n")
        cases = [
            ("wrong password", {"MAPPACK_SIGNING_KEY_FILE": k("cheap1.key"), "MAPPACK_SIGNING_PASSWORD_FILE": k("wrong")},
             "signing key %s: wrong password or damaged key" % k("cheap1.key")),
            ("no password", {"MAPPACK_SIGNING_KEY_FILE": k("cheap8.key")},
             "signing key %s: is protected by a password; set MAPPACK_SIGNING_PASSWORD_FILE to a file that holds it"
             % k("cheap8.key")),
            ("missing key file", {"MAPPACK_SIGNING_KEY_FILE": k("none.key")},
             "signing key: MAPPACK_SIGNING_KEY_FILE: open %s: no such file or directory" % k("none.key")),
            ("empty key setting", {"MAPPACK_SIGNING_KEY_FILE": ""},
             "signing key: MAPPACK_SIGNING_KEY_FILE: is set but empty"),
            ("key file is a directory", {"MAPPACK_SIGNING_KEY_FILE": k("")},
             "signing key: MAPPACK_SIGNING_KEY_FILE: %s is a directory, not a regular file, a pipe or a character "
             "device" % k("")),
            ("missing password file", {"MAPPACK_SIGNING_KEY_FILE": k("cheap1.key"),
                                       "MAPPACK_SIGNING_PASSWORD_FILE": k("none")},
             "signing key: MAPPACK_SIGNING_PASSWORD_FILE: open %s: no such file or directory" % k("none")),
            ("not a key", {"MAPPACK_SIGNING_KEY_FILE": k("garbage.key")}, None),
            ("public key given", {"MAPPACK_SIGNING_KEY_FILE": k("plain.pub")}, None),
            ("release not a number", {"MAPPACK_SIGNING_KEY_FILE": k("plain.key"), "MAPPACK_RELEASE": "7a"},
             "signing: MAPPACK_RELEASE must be a whole number from 0 to 18446744073709551615"),
            ("release too big", {"MAPPACK_SIGNING_KEY_FILE": k("plain.key"), "MAPPACK_RELEASE": "18446744073709551616"},
             "signing: MAPPACK_RELEASE must be a whole number from 0 to 18446744073709551615"),
            ("release empty", {"MAPPACK_SIGNING_KEY_FILE": k("plain.key"), "MAPPACK_RELEASE": ""},
             "signing: MAPPACK_RELEASE must be a whole number from 0 to 18446744073709551615"),
        ]
        for name, settings, text in cases:
            with self.subTest(name):
                self.write("m.zip", OLD_PACKAGE)
                self.write("m.zip.minisig", OLD_SIGNATURE)
                status, err = self.pack(self.env(**settings))
                self.assertEqual(status, 2, err)
                first = err.decode().split("\n", 1)[0]
                if text is None:
                    self.assertTrue(first.startswith("panic: signing key %s: " % settings["MAPPACK_SIGNING_KEY_FILE"]),
                                    err)
                else:
                    self.assertEqual(first, "panic: " + text)
                self.assertNotIn(b"md5 ", err)
                self.assertNotIn(PASSWORD.encode(), err)
                self.assertEqual(self.read("m.zip"), OLD_PACKAGE)
                self.assertEqual(self.read("m.zip.minisig"), OLD_SIGNATURE)
                self.assertEqual(self.listing(), ["keys", "m", "m.zip", "m.zip.minisig"])

    def test_a_package_name_the_trusted_comment_cannot_carry_fails_before_anything_is_written(self):
        # A tab would start a field of its own (a release read before the
        # real one), a line break would end the comment.
        for name, shown in (("m\trelease:99", "m\\trelease:99.zip"), ("m\nline", "m\\nline.zip"),
                            ("m\rline", "m\\rline.zip")):
            with self.subTest(name=shown):
                self.write(name + "/a", b"a")
                self.write(name + ".zip", OLD_PACKAGE)
                self.write(name + ".zip.minisig", OLD_SIGNATURE)
                listed = self.listing()
                status, err = self.pack(self.signed_env(), args=("-c", name))
                self.assertEqual(status, 2, err)
                self.assertEqual(err.decode().split("\n", 1)[0],
                                 "panic: signing: the package name %s holds a tab or a line break, which its trusted "
                                 "comment cannot carry" % shown)
                self.assertEqual(self.read(name + ".zip"), OLD_PACKAGE)
                self.assertEqual(self.read(name + ".zip.minisig"), OLD_SIGNATURE)
                self.assertEqual(self.listing(), listed)
                # Unsigned, the name is packed as ever.
                status, err = self.pack(self.env(), args=("-c", name))
                self.assertEqual(status, 0, err)
                self.assertEqual(self.read(name + ".zip.minisig"), OLD_SIGNATURE)

    @unittest.skipUnless(STRACE, "needs strace to make a read fail")
    def test_a_failed_run_keeps_the_previous_pair(self):
        # The walk fails after an entry: neither the package nor its signature changes.
        self.write("m.zip", OLD_PACKAGE)
        self.write("m.zip.minisig", OLD_SIGNATURE)
        status, err = self.pack(self.signed_env(traced=True), prefix=strace(["read:error=EIO"], [self.path("m/b")]))
        self.assertEqual(status, 2, err)
        self.assertIn(b"panic: read m/b: input/output error\n", err)
        self.assertEqual(self.read("m.zip"), OLD_PACKAGE)
        self.assertEqual(self.read("m.zip.minisig"), OLD_SIGNATURE)
        self.assertEqual(self.listing(), ["keys", "m", "m.zip", "m.zip.minisig"])

    def test_an_empty_archive_left_by_a_missing_tree_is_not_signed(self):
        # As without signing, the empty archive replaces the output; the
        # signature beside it stays the previous package's, and is refused.
        status, err = self.pack(self.signed_env(), args=("-c", "gone"))
        self.assertEqual(status, 2, err)
        self.assertEqual(self.read("gone.zip"), b"PK\x05\x06" + bytes(18))
        self.assertFalse(os.path.exists(self.path("gone.zip.minisig")))
        self.write("gone.zip.minisig", OLD_SIGNATURE)
        status, err = self.pack(self.signed_env(), args=("-c", "gone"))
        self.assertEqual(status, 2, err)
        self.assertEqual(self.read("gone.zip.minisig"), OLD_SIGNATURE)
        self.assertNotEqual(self.verify("plain", "gone.zip")[0], 0)
        self.assertEqual(self.listing(), ["gone.zip", "gone.zip.minisig", "keys", "m"])

    def test_without_the_key_setting_nothing_changes(self):
        # The other signing settings alone change nothing either: each run's
        # status, messages and files are those of a run with none of them.
        self.write("m.zip.minisig", OLD_SIGNATURE)
        alone = {"MAPPACK_RELEASE": "not a number", "MAPPACK_SIGNING_PASSWORD_FILE": self.path("keys/none")}
        for args in (("-c", "m"), ("-c", "missing"), ()):
            outcomes = []
            for settings in ({}, alone):
                with self.subTest(args=args, settings=sorted(settings)):
                    for leftover in ("m.zip", "missing.zip"):
                        if os.path.exists(self.path(leftover)):
                            os.remove(self.path(leftover))
                    status, err = self.pack(self.env(**settings), args=args)
                    # Packages differ by their nonce, so digests do.
                    outcomes.append((status, re.sub(rb"md5 [0-9a-f]{32}", b"md5 *", err), self.listing()))
                    self.assertEqual(self.read("m.zip.minisig"), OLD_SIGNATURE)
            self.assertEqual(outcomes[0], outcomes[1])
        self.assertEqual(outcomes[0][0], 1)

    @unittest.skipUnless(AS_ROOT and PRLIMIT and SETPRIV, "needs root, prlimit and setpriv to limit a user's threads")
    @unittest.skipUnless(len(os.sched_getaffinity(0)) > 2, "on two cores the signature is hashed on the producer's thread")
    def test_a_signature_hasher_that_cannot_start_ends_the_run(self):
        # Run as a user of its own with room for the program and one thread:
        # the MD5 hasher starts, the signature's does not.
        uid = unused_uid()
        for root, dirs, files in os.walk(self.dir):
            for n in [root] + [os.path.join(root, f) for f in files]:
                os.chown(n, uid, uid)
        self.write("m.zip", OLD_PACKAGE)
        self.write("m.zip.minisig", OLD_SIGNATURE)
        for n in ("m.zip", "m.zip.minisig"):
            os.chown(self.path(n), uid, uid)
        limit = [PRLIMIT, "--nproc=2", SETPRIV, "--reuid", str(uid), "--regid", str(uid), "--clear-groups"]
        status, err = self.pack(self.signed_env(), prefix=limit)
        self.assertEqual(status, 2, err)
        self.assertTrue(err.startswith(b"panic: start the signature hasher thread: resource temporarily unavailable\n"),
                        err)
        self.assertEqual(self.read("m.zip"), OLD_PACKAGE)
        self.assertEqual(self.read("m.zip.minisig"), OLD_SIGNATURE)
        self.assertEqual(self.listing(), ["keys", "m", "m.zip", "m.zip.minisig"])

    @unittest.skipUnless(STRACE, "needs strace to kill the program at a chosen call")
    def test_a_kill_between_the_renames_leaves_a_signature_that_is_refused(self):
        # The first rename puts the package in place, the second its signature.
        for named in (False, True):
            with self.subTest(named=named):
                for n in os.listdir(self.dir):
                    if NAMED_TEMP.match(n):
                        os.remove(self.path(n))
                status, err = self.pack(self.signed_env())
                self.assertEqual(status, 0, err)
                old_package, old_signature = self.read("m.zip"), self.read("m.zip.minisig")

                status, err = self.pack(self.signed_env(traced=True), prefix=strace(["rename:when=1:signal=SIGKILL"], named=named))
                self.assertIn(status, (-signal.SIGKILL, 128 + signal.SIGKILL), err)
                # Killed before the package's rename: the previous pair, which still verifies.
                self.assertTrue(self.read("m.zip") == old_package, "the package was replaced")
                self.assertEqual(self.read("m.zip.minisig"), old_signature)
                self.assertEqual(self.verify("plain")[0], 0)

                status, err = self.pack(self.signed_env(traced=True), prefix=strace(["rename:when=2:signal=SIGKILL"], named=named))
                self.assertIn(status, (-signal.SIGKILL, 128 + signal.SIGKILL), err)
                digest = DIGEST_LINE.match(program_stderr(err))
                self.assertIsNotNone(digest, err)
                # The new package is in place, the old signature beside it: refused, never taken for the new one.
                package = self.read("m.zip")
                self.assertTrue(package != old_package, "the package was not replaced")
                self.assertEqual(hashlib.md5(package).hexdigest(), digest.group(1).decode())
                self.assertEqual(self.read("m.zip.minisig"), old_signature)
                verified, message = self.verify("plain")
                self.assertNotEqual(verified, 0)
                self.assertIn("Signature verification failed", message)
                # The next run puts a pair that verifies in place.
                status, err = self.pack(self.signed_env())
                self.assertEqual(status, 0, err)
                self.assertEqual(self.verify("plain")[0], 0)


if __name__ == "__main__":
    unittest.main()
