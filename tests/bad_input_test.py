"""Trees the operator did not make: each odd object ends in a correct archive or
in a failure that names it (status 2), within a time limit, never a hang or a crash."""
import io
import os
import re
import resource
import shutil
import socket
import stat
import struct
import subprocess
import time
import zipfile

from mappack_support import CLIENT_ENV, TempDirTest, open_package

RUN_TIMEOUT = 120
MAX_NAME = 65535


def failure_block(text):
    """The start of the failure block for a failure text: lines after the first begin with a tab."""
    return b"panic: " + text.replace(b"\n", b"\n\t") + b"\n\n"


def raw_name(info):
    """An entry's name as the bytes the archive holds."""
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def needs_utf8_flag(name):
    """Valid UTF-8 holding anything outside 0x20..0x7D, or a backslash."""
    try:
        name.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return re.search(rb"[^\x20-\x7d]|\\", name) is not None


def make_chain(parent, names):
    """Directories nested one in the next, built relative to each other: the whole
    path may be longer than the system takes in one piece. Returns an open
    descriptor of the innermost one."""
    fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
    for name in names:
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd


def write_at(dir_fd, name, data):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=dir_fd)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def end_records(archive):
    """(entries in the end record, entries in the zip64 end record or None)."""
    sig, _, _, on_disk, total, _, _, _ = struct.unpack("<IHHHHIIH", archive[-22:])
    assert sig == 0x06054B50 and on_disk == total
    if archive[-42:-38] != b"PK\x06\x07":
        return total, None
    (z64_offset,) = struct.unpack("<Q", archive[-34:-26])
    sig, _, _, _, _, _, on_disk64, total64 = struct.unpack("<IQHHIIQQ", archive[z64_offset:z64_offset + 40])
    assert sig == 0x06064B50 and on_disk64 == total64
    return total, total64


class BadInputTest(TempDirTest):
    def tearDown(self):
        # Python's removal recurses, and a deep tree is beyond its reach; rm walks it.
        # Generous: a loaded machine takes its time over many entries.
        subprocess.run(["rm", "-rf", "--", self.dir], check=True, timeout=10 * RUN_TIMEOUT)
        os.mkdir(self.dir)
        super().tearDown()

    def pack(self, root, limits=()):
        """Runs the program on root (relative to the test directory) under the given
        resource limits; returns (status, stderr)."""
        def apply():
            for which, soft, *hard in limits:
                resource.setrlimit(which, (soft, hard[0] if hard else resource.getrlimit(which)[1]))

        status, out, err = self.run_packager(["-c", root], timeout=RUN_TIMEOUT, preexec_fn=apply if limits else None)
        self.assertEqual(out, b"")
        return status, err

    def packed(self, root, limits=()):
        """The archive of a run that must succeed."""
        status, err = self.pack(root, limits)
        self.assertEqual(status, 0, err[:2000])
        self.assertRegex(err, rb"^md5 [0-9a-f]{32}\n$")
        return open_package(self.read(os.path.basename(root.rstrip("/")) + ".zip"))

    def assert_fails(self, root, text, entries_before):
        """A run that ends in the failure text, over no output and over one.
        After entries were written (entries_before), the output keeps what it
        held and nothing is left beside it: their archive would be the tree in
        the clear. Before any, the output holds the empty archive."""
        out = os.path.basename(root) + ".zip"
        for before in (None, b"previous package"):
            with self.subTest(output_existed=before is not None):
                if os.path.exists(self.path(out)):
                    os.remove(self.path(out))
                if before is not None:
                    self.write(out, before)
                names = sorted(os.listdir(self.dir))
                status, err = self.pack(root)
                self.assertEqual(status, 2, err)
                self.assertTrue(err.startswith(failure_block(text)), err)
                if entries_before:
                    self.assertEqual(sorted(os.listdir(self.dir)), names)
                    if before is not None:
                        self.assertEqual(self.read(out), before)
                else:
                    self.assertEqual(self.read(out), b"PK\x05\x06" + bytes(18))
                    self.assertEqual(sorted(os.listdir(self.dir)), sorted(set(names) | {out}))

    def client(self, archive_path, prog, *args, ok=(0,)):
        exe = shutil.which(prog)
        self.assertIsNotNone(exe, "%s missing: scripts/install-deps.sh installs it" % prog)
        proc = subprocess.run([exe, *args, archive_path], capture_output=True, env=CLIENT_ENV, timeout=RUN_TIMEOUT)
        self.assertIn(proc.returncode, ok, proc.stdout[-2000:] + proc.stderr[-2000:])
        return proc.stdout.decode("utf-8", errors="replace")

    def check_with_clients(self, archive, count, long_names=False):
        """Every client reads the archive; each tests or lists count entries."""
        path = self.path("archive-under-test.zip")
        with open(path, "wb") as f:
            f.write(archive)
        try:
            with zipfile.ZipFile(path) as z:
                self.assertIsNone(z.testzip())
                self.assertEqual(len(z.infolist()), count)
            # unzip truncates names past its own limit (4096 bytes) and then says
            # so with status 1; every entry must still test OK.
            out = self.client(path, "unzip", "-t", ok=(0, 1) if long_names else (0,))
            self.assertEqual(len(re.findall(r"^    testing: .*OK$", out, re.M)), count, out[-2000:])
            if not long_names:
                self.assertIn("No errors detected", out)
            self.assertIn("Everything is Ok", self.client(path, "7z", "t"))
            # bsdtar shows a newline in a name as "\n", so lines count entries.
            self.assertEqual(len(self.client(path, "bsdtar", "-tf").splitlines()), count)
        finally:
            os.remove(path)


class SpecialObjects(BadInputTest):
    def make_socket(self, p):
        s = socket.socket(socket.AF_UNIX)
        s.bind(p)
        s.close()

    def mknod(self, p, kind, device):
        try:
            os.mknod(p, kind | 0o600, device)
        except PermissionError:
            self.skipTest("creating device nodes needs CAP_MKNOD")

    def test_special_objects_and_links_to_them_end_the_run_naming_them(self):
        # /dev/zero would never end, were it read; loop0 is a block device everywhere.
        char_dev = lambda p: self.mknod(p, stat.S_IFCHR, os.makedev(1, 5))
        block_dev = lambda p: self.mknod(p, stat.S_IFBLK, os.makedev(7, 0))

        def linked(make):
            def make_link(p):
                make(p + "-target")
                os.symlink(os.path.basename(p) + "-target", p)
            return make_link

        cases = [
            ("socket", self.make_socket, "a socket"),
            ("chardev", char_dev, "a character device"),
            ("blockdev", block_dev, "a block device"),
            ("socket-link", linked(self.make_socket), "a socket"),
            ("chardev-link", linked(char_dev), "a character device"),
            ("blockdev-link", linked(block_dev), "a block device"),
        ]
        for name, make, kind in cases:
            with self.subTest(name=name):
                root = "m-" + name
                self.write(root + "/a", b"a")
                make(self.path(root, "b"))
                self.assert_fails(root, ("archive %s/b: is %s, which cannot be archived" % (root, kind)).encode(),
                                  [b"./", b"a"])

    def test_a_special_object_as_the_root(self):
        os.mkfifo(self.path("fifo"))
        self.make_socket(self.path("sock"))
        os.symlink("fifo", self.path("fifo-link"))
        for root, kind in (("fifo", "a named pipe"), ("sock", "a socket"), ("fifo-link", "a named pipe")):
            with self.subTest(root=root):
                self.assert_fails(root, ("archive %s: is %s, which cannot be archived" % (root, kind)).encode(), [])

    def test_the_failure_shows_an_odd_name_as_its_bytes(self):
        for name, shown in ((b"p\nq", b"p\nq"), (b"\xff\xfe", b"\xff\xfe")):
            with self.subTest(name=name):
                root = "m-%d" % len(os.listdir(self.dir))
                self.write(root + "/a", b"a")
                os.mkfifo(os.path.join(os.fsencode(self.path(root)), name))
                self.assert_fails(root, b"archive " + root.encode() + b"/" + shown +
                                  b": is a named pipe, which cannot be archived", [b"./", b"a"])


class Links(BadInputTest):
    def test_links_that_lead_nowhere_end_the_run_naming_them(self):
        cases = [
            ("dangling", [("b", "missing")], "open {}/b: no such file or directory"),
            ("dangling-chain", [("b", "c"), ("c", "missing")], "open {}/b: no such file or directory"),
            ("self-loop", [("b", "b")], "open {}/b: too many levels of symbolic links"),
            ("two-link-loop", [("b", "c"), ("c", "b")], "open {}/b: too many levels of symbolic links"),
            # A link back up the tree is a link to a directory: it is never walked.
            ("link-up", [("b", "..")], "read {}/b: is a directory"),
        ]
        for name, links, text in cases:
            # A read fails after its entry was written; an open fails before.
            entries = [b"./", b"a"] + ([b"b"] if text.startswith("read") else [])
            with self.subTest(name=name):
                root = "m-" + name
                self.write(root + "/a", b"a")
                for link, target in links:
                    os.symlink(target, self.path(root, link))
                self.assert_fails(root, text.format(root).encode(), entries)

    def test_a_root_that_is_a_link_to_a_directory(self):
        self.write("real/x", b"x")
        os.symlink("real", self.path("ln"))
        # Named plainly, the link is the object to archive, and it cannot be read.
        self.assert_fails("ln", b"read ln: is a directory", [b"."])
        # With a trailing "/", the directory behind it is walked.
        z = zipfile.ZipFile(io.BytesIO(self.packed("ln/")))
        self.assertEqual(z.namelist(), ["./", "x"])
        self.assertEqual(z.read("x"), b"x")

    def test_a_chain_of_links_to_a_file_gives_the_files_bytes(self):
        self.write("m/z-target", b"target bytes")
        os.symlink("z-target", self.path("m/y"))
        os.symlink("y", self.path("m/x"))
        # Each of its own time, none the target's.
        for name, t in (("z-target", 1577880000), ("y", 1717243200), ("x", 1656676800)):
            os.utime(self.path("m", name), (t, t), follow_symlinks=False)
        z = zipfile.ZipFile(io.BytesIO(self.packed("m")))
        self.assertEqual(z.namelist(), ["./", "x", "y", "z-target"])
        for name in ("x", "y"):
            self.assertEqual(z.read(name), b"target bytes")
            # Marked as the file it leads to: a link's mode would make other readers write a link.
            self.assertEqual(z.getinfo(name).external_attr >> 16, os.stat(self.path("m", name)).st_mode)
        for name in ("x", "y", "z-target"):
            own = int(os.lstat(self.path("m", name)).st_mtime)
            self.assertEqual(z.getinfo(name).date_time, time.gmtime(own)[:6], name)
            # The extended timestamp: id, size 5, flags 1, then the time.
            self.assertEqual(z.getinfo(name).extra, struct.pack("<HHBI", 0x5455, 5, 1, own), name)


class OddNames(BadInputTest):
    NAMES = [
        b"a\nb", b"\n", b"tab\there", b"cr\r", b" lead space", b"-dash", b"~tilde", b"back\\slash",
        b"\xff\xfe", b"\xc3\x28", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",  # not UTF-8
        "地图".encode(),
        b"x" * 255, "地".encode() * 85,  # 255 bytes each
    ]

    def test_names_with_odd_bytes_are_kept_as_they_are(self):
        root = os.fsencode(self.path("m"))
        os.mkdir(root)
        for name in self.NAMES:
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"content of " + name)
        long_dir = b"D" * 255
        os.mkdir(os.path.join(root, long_dir))
        with open(os.path.join(root, long_dir, b"F" * 255), "wb") as f:
            f.write(b"deep")
        archive = self.packed("m")
        z = zipfile.ZipFile(io.BytesIO(archive))
        want = [b"./"] + sorted(self.NAMES + [long_dir + b"/", long_dir + b"/" + b"F" * 255])
        self.assertEqual([raw_name(i) for i in z.infolist()], want)
        for info in z.infolist()[1:]:
            name = raw_name(info)
            with self.subTest(name=name):
                if name.endswith(b"/"):
                    continue
                self.assertEqual(z.read(info), b"deep" if name.startswith(long_dir) else b"content of " + name)
                self.assertEqual(bool(info.flag_bits & 0x800), needs_utf8_flag(name))
        self.check_with_clients(archive, len(want))


class DeepTrees(BadInputTest):
    def test_paths_longer_than_the_system_limit(self):
        os.mkdir(self.path("m"))
        depth = os.pathconf(self.dir, "PC_PATH_MAX") // 256 + 4
        fd = make_chain(self.path("m"), ["L" * 255] * depth)
        try:
            write_at(fd, "leaf", b"at the bottom\n")
        finally:
            os.close(fd)
        archive = self.packed("m")
        z = zipfile.ZipFile(io.BytesIO(archive))
        names = z.namelist()
        self.assertEqual(len(names), depth + 2)
        leaf = "/".join(["L" * 255] * depth) + "/leaf"
        self.assertGreater(len(leaf), os.pathconf(self.dir, "PC_PATH_MAX"))
        self.assertEqual(names[-1], leaf)
        self.assertEqual(z.read(leaf), b"at the bottom\n")
        self.check_with_clients(archive, depth + 2, long_names=True)

    def test_the_longest_entry_name_is_written_and_one_byte_more_is_refused(self):
        # 1 + 255 * 256 bytes of directories; the files' names then end at 65535 and 65536.
        os.mkdir(self.path("m"))
        fd = make_chain(self.path("m"), ["a"] + ["d" * 255] * 255)
        try:
            write_at(fd, "x" * 253, b"x")
            with zipfile.ZipFile(io.BytesIO(self.packed("m"))) as z:
                self.assertIsNone(z.testzip())
                last = z.infolist()[-1]
                self.assertEqual(len(z.infolist()), 258)
                self.assertEqual(len(last.filename), MAX_NAME)
                self.assertTrue(last.filename.endswith("/" + "x" * 253))
                self.assertEqual(z.read(last), b"x")
            package = self.read("m.zip")
            write_at(fd, "y" * 254, b"y")
        finally:
            os.close(fd)
        status, err = self.pack("m")
        self.assertEqual(status, 2, err[:2000])
        self.assertTrue(err.startswith(failure_block(b"zip: FileHeader.Name too long")), err[:2000])
        # The walk failed after its entries: the package of the earlier run stays.
        self.assertEqual(self.read("m.zip"), package)
        self.assertEqual(sorted(os.listdir(self.dir)), ["m", "m.zip"])

    def test_nesting_deeper_than_the_stack_would_hold_frames_for(self):
        # A small stack, as some hosts give, shows what a deep tree does to a recursive walk.
        depth = 3000
        os.mkdir(self.path("m"))
        os.close(make_chain(self.path("m"), ["d"] * depth))
        archive = self.packed("m", limits=[(resource.RLIMIT_STACK, 1 << 20),
                                           (resource.RLIMIT_NOFILE, depth + 1000)])
        names = zipfile.ZipFile(io.BytesIO(archive)).namelist()
        self.assertEqual(names, ["./"] + ["d/" * k for k in range(1, depth + 1)])

    def test_a_tree_deeper_than_the_soft_descriptor_limit_takes_what_the_hard_limit_grants(self):
        depth = 1000
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < depth + 100:
            self.skipTest("the hard descriptor limit is below the tree's depth")
        os.mkdir(self.path("m"))
        os.close(make_chain(self.path("m"), ["d"] * depth))
        archive = self.packed("m", limits=[(resource.RLIMIT_NOFILE, 256)])
        self.assertEqual(len(zipfile.ZipFile(io.BytesIO(archive)).namelist()), depth + 1)

    def test_a_tree_deeper_than_the_hard_descriptor_limit_is_walked_whole(self):
        # Folders far above the walk are closed, and opened again on the way back.
        depth = 200
        os.mkdir(self.path("m"))
        fd = make_chain(self.path("m"), ["d"] * depth)
        try:
            write_at(fd, "leaf", b"at the bottom\n")
        finally:
            os.close(fd)
        # Two files, so that the read-ahead has them while the walk is far below.
        for d in range(0, depth, 50):
            for name in ("side", "side2"):
                with open(self.path("m", *["d"] * d, name), "wb") as f:
                    f.write(b"%s %d" % (name.encode(), d))
        archive = self.packed("m", limits=[(resource.RLIMIT_NOFILE, 64, 64)])
        z = zipfile.ZipFile(io.BytesIO(archive))
        dirs = ["./"] + ["d/" * k for k in range(1, depth + 1)]
        self.assertEqual([n for n in z.namelist() if n.endswith("/")], dirs)
        self.assertEqual(z.read("d/" * depth + "leaf"), b"at the bottom\n")
        for d in range(0, depth, 50):
            for name in ("side", "side2"):
                self.assertEqual(z.read("d/" * d + name), b"%s %d" % (name.encode(), d))

    def test_folders_with_entries_left_are_reached_again_over_long_chains_of_finished_ones(self):
        # Folders that have nothing left are passed over on the way back; the
        # climb to one that has goes by "..", more levels than one path holds.
        depth = 3000
        os.mkdir(self.path("m"))
        os.close(make_chain(self.path("m"), ["d"] * depth))
        for d in (0, 1500):
            with open(self.path("m", *["d"] * d, "z"), "wb") as f:
                f.write(b"after %d" % d)
        archive = self.packed("m", limits=[(resource.RLIMIT_NOFILE, 64, 64)])
        z = zipfile.ZipFile(io.BytesIO(archive))
        dirs = ["./"] + ["d/" * k for k in range(1, depth + 1)]
        self.assertEqual([n for n in z.namelist() if n.endswith("/")], dirs)
        for d in (0, 1500):
            self.assertEqual(z.read("d/" * d + "z"), b"after %d" % d)


class EntryCount(BadInputTest):
    def test_counts_around_the_zip64_end_records(self):
        # The root is an entry; zip64 end records begin at 65535 entries.
        os.mkdir(self.path("m"))
        made = 0
        for count in (65534, 65535, 65536):
            with self.subTest(count=count):
                while made < count - 1:
                    made += 1
                    name = "f%05d" % made
                    with open(self.path("m", name), "wb") as f:
                        f.write(name.encode())
                archive = self.packed("m")
                want = (count, None) if count < 0xFFFF else (0xFFFF, count)
                self.assertEqual(end_records(archive), want)
                z = zipfile.ZipFile(io.BytesIO(archive))
                infos = z.infolist()
                self.assertEqual(len(infos), count)
                self.assertEqual(infos[-1].filename, "f%05d" % (count - 1))
                self.assertEqual(z.read(infos[-1]), infos[-1].filename.encode())
                self.check_with_clients(archive, count)


if __name__ == "__main__":
    import unittest
    unittest.main()
