"""Real zip clients accept the archive inside a package and see the tree that was packed."""
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import zipfile
import zlib

from mappack_support import CLIENT_ENV, TempDirTest, open_package

# Each client program and the Debian package that brings it.
PACKAGE_OF = {"unzip": "unzip", "zipinfo": "unzip", "7z": "p7zip-full", "bsdtar": "libarchive-tools"}

# Clients convert names to the locale's charset; in the C locale they mangle or
# skip 地图.txt, which says nothing about the archive.

LINK_TARGET = "sub/a.txt"
READ_ONLY = "readonly.txt"


def fixture_files():
    rng = random.Random(20240611)
    return {
        "B.txt": b"capitals sort before lower case\n",
        "a.txt": b"alpha\n",
        "sub/a.txt": b"nested\n",
        "sub/deep/er/leaf.bin": bytes(range(256)) * 3,
        # Walked after the whole sub/ tree although "sub.txt" < "sub/" as plain paths.
        "sub.txt": b"a name comes before its own extensions\n",
        "empty.dat": b"",
        "big.bin": rng.randbytes(300 * 1024),
        "with space.txt": b"space\n",
        "地图.txt": "地图\n".encode(),
        "notes~": b"tilde\n",
        READ_ONLY: b"read only\n",
    }


def build_tree(root):
    for rel, data in fixture_files().items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    os.mkdir(os.path.join(root, "empty"))
    os.symlink(LINK_TARGET, os.path.join(root, "link"))
    os.chmod(os.path.join(root, READ_ONLY), 0o444)


def walk_order(root):
    """Entry names as the packer must write them: "./", then depth first, each
    directory's names in byte order, directories with a trailing "/"."""
    names = ["./"]

    def visit(rel):
        for name in sorted(os.listdir(os.fsencode(os.path.join(root, rel)))):
            child = os.path.join(rel, os.fsdecode(name))
            if stat.S_ISDIR(os.lstat(os.path.join(root, child)).st_mode):
                names.append(child + "/")
                visit(child)
            else:
                names.append(child)

    visit("")
    return names


def entry_data(root, name):
    """What a file entry must hold: links are followed."""
    with open(os.path.join(root, name), "rb") as f:
        return f.read()


def lines(out):
    return out.splitlines()


def unzip_test_names(out):
    # "    testing: with space.txt           OK"
    names = []
    for line in out.splitlines():
        m = re.match(r"\s*testing: (.*\S)\s+OK$", line)
        if m:
            names.append(m.group(1))
    return names


def sevenzip_slt_names(out):
    # 7z drops a directory's trailing "/" (so "./" shows as ".") and flags it
    # with "Folder = +"; put the "/" back to compare.
    names = []
    body = out.split("\n----------\n", 1)[1]
    for block in body.split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
        if "Path" in fields:
            names.append(fields["Path"] + ("/" if fields.get("Folder") == "+" else ""))
    return names


class ZipClientsTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.tree = self.path("tree")
        build_tree(self.tree)
        self.expected = walk_order(self.tree)
        out = self.path("out")
        os.mkdir(out)
        status, _, err = self.run_packager(["-c", self.tree], out)
        self.assertEqual(status, 0, err.decode(errors="replace"))
        with open(os.path.join(out, "tree.zip"), "rb") as f:
            package = f.read()
        self.assertEqual(err.decode(), "md5 %s\n" % hashlib.md5(package).hexdigest())
        self.archive = self.path("archive.zip")
        with open(self.archive, "wb") as f:
            f.write(open_package(package))

    def client(self, prog, *args):
        exe = shutil.which(prog)
        if exe is None:
            self.fail("%s not found: install the Debian package %s" % (prog, PACKAGE_OF[prog]))
        proc = subprocess.run([exe, *args], capture_output=True, env=CLIENT_ENV, timeout=120)
        out = proc.stdout.decode("utf-8", errors="replace")
        self.assertEqual(proc.returncode, 0, "%s %s failed:\n%s%s" % (prog, " ".join(args), out,
                                                                      proc.stderr.decode(errors="replace")))
        return out

    def test_python_zipfile_reads_every_entry(self):
        with zipfile.ZipFile(self.archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), self.expected)
            for info in z.infolist():
                with self.subTest(entry=info.filename):
                    # A link is archived as the file it leads to.
                    st = os.stat(os.path.join(self.tree, info.filename))
                    self.assertEqual(info.compress_type, zipfile.ZIP_STORED)
                    # Unix mode in the high half, as stat saw it; MS-DOS bits low.
                    self.assertEqual(info.external_attr >> 16, st.st_mode)
                    dos = (0x10 if info.is_dir() else 0) | (0 if st.st_mode & 0o200 else 0x01)
                    self.assertEqual(info.external_attr & 0xFFFF, dos)
                    if info.is_dir():
                        self.assertEqual(info.file_size, 0)
                        continue
                    data = entry_data(self.tree, info.filename)
                    self.assertEqual(z.read(info), data)
                    self.assertEqual(info.CRC, zlib.crc32(data))

    def test_clients_test_the_archive(self):
        for prog, args, verdict in [
            ("unzip", ["-t"], "No errors detected"),
            ("7z", ["t"], "Everything is Ok"),
        ]:
            with self.subTest(client=prog):
                self.assertIn(verdict, self.client(prog, *args, self.archive))

    def test_clients_list_the_entries_in_order(self):
        for prog, args, parse in [
            ("unzip", ["-t"], unzip_test_names),
            ("zipinfo", ["-1"], lines),
            ("7z", ["l", "-slt"], sevenzip_slt_names),
            ("bsdtar", ["-tf"], lines),
        ]:
            with self.subTest(client=prog):
                self.assertEqual(parse(self.client(prog, *args, self.archive)), self.expected)

    def test_zipinfo_shows_modes_and_sizes(self):
        # "-r--r--r--  2.0 unx       10 bX stor 26-Dec-16 15:26 readonly.txt"
        rows = [line.split(None, 8) for line in self.client("zipinfo", self.archive).splitlines()[2:-1]]
        self.assertEqual([r[8] for r in rows], self.expected)
        for mode, _, host, size, _, method, _, _, name in rows:
            with self.subTest(entry=name):
                self.assertEqual(mode, stat.filemode(os.stat(os.path.join(self.tree, name)).st_mode))
                self.assertEqual((host, method), ("unx", "stor"))
                want = 0 if name.endswith("/") else len(entry_data(self.tree, name))
                self.assertEqual(int(size), want)

    def test_extracted_trees_match_the_originals(self):
        for prog, args_for in [
            ("unzip", lambda dest: ["-q", self.archive, "-d", dest]),
            ("bsdtar", lambda dest: ["-xf", self.archive, "-C", dest]),
            ("7z", lambda dest: ["x", self.archive, "-o" + dest]),
        ]:
            with self.subTest(client=prog):
                dest = self.path("x-" + prog)
                os.mkdir(dest)
                self.client(prog, *args_for(dest))
                self.assertEqual(walk_order(dest), self.expected)
                for name in self.expected[1:]:
                    src = os.path.join(self.tree, name)
                    got = os.path.join(dest, name)
                    if name.endswith("/"):
                        self.assertTrue(os.path.isdir(got), name)
                    else:
                        # A link in the tree comes out as a plain copy of its target.
                        self.assertFalse(os.path.islink(got), name)
                        self.assertEqual(entry_data(dest, name), entry_data(self.tree, name), name)
                        self.assertEqual(stat.S_IMODE(os.stat(got).st_mode), stat.S_IMODE(os.stat(src).st_mode),
                                         name)
