#!/usr/bin/env python3
"""Reference change set for the patch benchmarks: three releases of a map tree.

    bench/delta_set.py OUTDIR [--scale N] [--huge-mib M] [--releases R] [--seed S]

v1 is a mixed tree like bench/compare.sh's (about 0.5 GB: 20,279 tiles of
16 B to 64 KiB in folders, three large files and one of 128 MiB). Each next
release is made from the one before as a map rebuild changes it: 2 % of the
tiles rewritten (new bytes, the size moved by up to a quarter), 1 % added,
0.5 % removed, one folder renamed, the 128 MiB file with 1 % of its 4 KiB
pages rewritten and 1 MiB inserted in its middle, and every file's and
folder's time moved. v2 and v3 use different seeds, for a chain.

Everything is a function of the release and the scale (names, sizes, times
and bytes; the bytes come from an AES-CTR key stream, as in compare.sh), so
two machines generate the same trees. Written next to the trees: vN.manifest
(path, size, MD5 of every file, for the benches' checks) and changes.tsv (what
each release changed, in files and bytes). --scale divides the file counts
and the large files' sizes, for a quick run; --huge-mib sets the edited
file's size (128 MiB), --releases how many releases there are (3), and
--seed another change set of the same kind (other tiles, pages and bytes).
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys

GENERATOR = 2
BASE_TIME = 1700000000
HUGE = "media/huge.bin"
PAGE = 4096


def h(*parts):
    """A stable 64-bit number for the parts (Python's hash() is salted)."""
    return int.from_bytes(hashlib.md5(":".join(map(str, parts)).encode()).digest()[:8], "little")


class Stream:
    """The key stream of one release: incompressible, the same everywhere."""

    def __init__(self, name):
        key = hashlib.md5(f"mappack-delta-set:{name}".encode()).hexdigest()
        self.proc = subprocess.Popen(
            ["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32],
            stdin=open("/dev/zero", "rb"), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def read(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.proc.stdout.read(min(n - len(out), 1 << 22))
            if not chunk:
                sys.exit("delta_set.py: the key stream ended early")
            out += chunk
        return bytes(out)

    def write_file(self, path, size):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            while size:
                n = min(size, 1 << 22)
                f.write(self.read(n))
                size -= n

    def close(self):
        self.proc.kill()
        self.proc.wait()


def tiles_of(root):
    """Every tile (a file under data/ or meta/), sorted, relative to root."""
    out = []
    for top in ("data", "meta"):
        for d, _, files in os.walk(os.path.join(root, top)):
            out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(out)


def make_v1(root, scale, huge_mib, stream):
    def scaled(n):
        return max(n // scale, 1)

    def fill(d, count, size, prefix):
        width = len(str(count - 1))
        for i in range(count):
            stream.write_file(f"{root}/{d}/{prefix}{i:0{width}d}", size)

    stream.write_file(f"{root}/{HUGE}", (huge_mib << 20) // scale)
    for i in range(3):
        stream.write_file(f"{root}/media/large-{i}.bin", (i + 1) * (8 << 20) // scale)
    # 10,000 tiles of 4-64 KiB (two sizes a folder) and 10,279 of 16-1024 bytes.
    for i in range(scaled(100)):
        d = f"data/a{i // 10}/b{i % 10}"
        fill(d, 50, 4096 + (i * 40503) % 61441, "x")
        fill(d, 50, 4096 + (i * 27011 + 30011) % 61441, "y")
    left, i = scaled(10279), 0
    while left:
        n = min(left, 100)
        fill(f"meta/c{i // 10}/d{i % 10}", n, 16 + (i * 211) % 1009, "t")
        left -= n
        i += 1


def tile_size(path, salt):
    """A size in the range of the tile's kind (data: 4-64 KiB, meta: 16-1024 B)."""
    if path.startswith("data/"):
        return 4096 + h(salt, path) % 61441
    return 16 + h(salt, path) % 1009


def make_next(root, release, scale, salt, stream):
    """root (a copy of the release before) becomes release `release`; returns what changed."""
    seed = f"release-{release}{salt}"
    tiles = tiles_of(root)
    # Which tiles change: ordered by a hash of the seed and the name, so the
    # choice is spread over the folders and stable across Python versions.
    order = sorted(tiles, key=lambda t: h(seed, "pick", t))
    n_rewrite = max(len(tiles) * 2 // 100, 1)
    n_remove = max(len(tiles) * 5 // 1000, 1)
    n_add = max(len(tiles) // 100, 1)
    rewrite = sorted(order[:n_rewrite])
    remove = sorted(order[n_rewrite:n_rewrite + n_remove])
    changes = {"rewritten": [0, 0], "added": [0, 0], "removed": [0, 0],
               "renamed": [0, 0], "pages of the large file": [0, 0], "inserted in the large file": [0, 0]}

    for t in rewrite:
        p = f"{root}/{t}"
        old = os.path.getsize(p)
        size = max(16, min(65536, old * (75 + h(seed, "size", t) % 51) // 100))
        os.unlink(p)  # a new inode: the copy may share blocks with the release before
        stream.write_file(p, size)
        changes["rewritten"][0] += 1
        changes["rewritten"][1] += size
    for t in remove:
        changes["removed"][0] += 1
        changes["removed"][1] += os.path.getsize(f"{root}/{t}")
        os.unlink(f"{root}/{t}")

    # New tiles land in the folders that hold tiles, beside the old names.
    folders = sorted({os.path.dirname(t) for t in tiles})
    for i in range(n_add):
        d = folders[h(seed, "folder", i) % len(folders)]
        t = f"{d}/n{release}-{i:05d}"
        size = tile_size(t, seed)
        stream.write_file(f"{root}/{t}", size)
        changes["added"][0] += 1
        changes["added"][1] += size

    # One folder of tile folders moves under a new name (and a new place in
    # the archive's order); its files keep their bytes.
    # (A folder moved before is taken only when no other is left, in small runs.)
    folders_now = sorted(os.listdir(f"{root}/data"))
    candidates = [d for d in folders_now if d.startswith("a")] or folders_now
    moved = candidates[h(seed, "rename") % len(candidates)]
    new_name = f"moved{release}-{moved.split('-')[-1]}"
    for d, _, files in os.walk(f"{root}/data/{moved}"):
        for f in files:
            changes["renamed"][0] += 1
            changes["renamed"][1] += os.path.getsize(os.path.join(d, f))
    os.rename(f"{root}/data/{moved}", f"{root}/data/{new_name}")

    # The large file: 1 % of its pages rewritten in place, then 1 MiB (scaled)
    # inserted in the middle, off any page boundary. Streamed, so that a
    # large file of any size costs a few MiB here.
    p = f"{root}/{HUGE}"
    size = os.path.getsize(p)
    pages = size // PAGE
    picked = set(sorted(range(pages), key=lambda k: h(seed, "page", k))[:max(pages // 100, 1)])
    at = size // 2 + 1234
    inserted = max((1 << 20) // scale, PAGE)
    new_pages = {k: stream.read(PAGE) for k in sorted(picked)}
    middle = stream.read(inserted)
    os.rename(p, p + ".old")
    with open(p + ".old", "rb") as src, open(p, "wb") as out:
        pos = 0  # in the old file; the chunks are whole pages
        while chunk := src.read(1 << 22):
            n = len(chunk)
            chunk = bytearray(chunk)
            for k in range(pos // PAGE, (pos + n) // PAGE):
                if k in new_pages:
                    chunk[k * PAGE - pos:(k + 1) * PAGE - pos] = new_pages[k]
            if pos <= at < pos + n:
                chunk[at - pos:at - pos] = middle
            out.write(chunk)
            pos += n
    os.unlink(p + ".old")
    changes["pages of the large file"] = [len(picked), len(picked) * PAGE]
    changes["inserted in the large file"] = [1, inserted]

    touch_all(root, release)
    return {"moved": f"data/{moved} -> data/{new_name}", "counts": changes}


def touch_all(root, release):
    """A rebuild gives every file and folder a new time, a few seconds apart."""
    base = BASE_TIME + (release - 1) * 7 * 86400
    dirs = []
    for d, _, files in os.walk(root):
        dirs.append(d)
        for f in files:
            p = os.path.join(d, f)
            t = base + h(release, "time", os.path.relpath(p, root)) % 3600
            os.utime(p, (t, t))
    # Deepest first, last of all: changing a folder's entries moves its time.
    for d in sorted(dirs, key=lambda d: -d.count("/")):
        os.utime(d, (base, base))


def manifest(root, out):
    rows = []
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            md5 = hashlib.md5()
            with open(p, "rb") as fh:
                while chunk := fh.read(1 << 20):
                    md5.update(chunk)
            rows.append((os.path.relpath(p, root), os.path.getsize(p), md5.hexdigest()))
    rows.sort()
    with open(out + ".tmp", "w") as f:
        for r in rows:
            f.write("%s\t%d\t%s\n" % r)
    os.replace(out + ".tmp", out)


def main():
    ap = argparse.ArgumentParser(description="generate the releases v1, v2, v3 of the patch benchmarks")
    ap.add_argument("outdir")
    ap.add_argument("--scale", type=int, default=1, help="divide file counts and large sizes by N")
    ap.add_argument("--huge-mib", type=int, default=128, help="size of the large file that is edited (MiB)")
    ap.add_argument("--releases", type=int, default=3, help="how many releases (2 or more)")
    ap.add_argument("--seed", default="", help="another change set: other choices and bytes")
    a = ap.parse_args()
    if a.scale < 1 or a.huge_mib < 1 or a.releases < 2:
        sys.exit("delta_set.py: --scale and --huge-mib must be at least 1, --releases at least 2")
    releases = a.releases
    os.umask(0o022)
    os.makedirs(a.outdir, exist_ok=True)
    os.chdir(a.outdir)
    want = f"generator={GENERATOR} scale={a.scale} huge-mib={a.huge_mib} releases={releases} seed={a.seed}\n"
    marker = ".set.done"
    if os.path.exists(marker) and open(marker).read() == want and \
            all(os.path.isdir(f"v{r}") and os.path.exists(f"v{r}.manifest") for r in range(1, releases + 1)):
        print(f"delta_set.py: releases ready in {os.getcwd()}", file=sys.stderr)
        return
    if os.path.exists(marker):
        os.unlink(marker)
    for r in range(1, 10):
        shutil.rmtree(f"v{r}", ignore_errors=True)

    rows = ["release\tchange\tfiles\tbytes"]
    stream = Stream(f"v1 scale {a.scale}{a.seed}")
    make_v1("v1", a.scale, a.huge_mib, stream)
    stream.close()
    touch_all("v1", 1)
    manifest("v1", "v1.manifest")
    for r in range(2, releases + 1):
        print(f"delta_set.py: v{r} from v{r - 1} ...", file=sys.stderr)
        subprocess.run(["cp", "-a", "--reflink=auto", f"v{r - 1}", f"v{r}"], check=True)
        stream = Stream(f"v{r} scale {a.scale}{a.seed}")
        got = make_next(f"v{r}", r, a.scale, a.seed, stream)
        stream.close()
        manifest(f"v{r}", f"v{r}.manifest")
        for k, (files, size) in got["counts"].items():
            rows.append(f"v{r}\t{k}\t{files}\t{size}")
        rows.append(f"v{r}\tfolder\t{got['moved']}\t")
    with open("changes.tsv", "w") as f:
        f.write("\n".join(rows) + "\n")
    with open(marker, "w") as f:
        f.write(want)
    print(f"delta_set.py: releases ready in {os.getcwd()}", file=sys.stderr)


if __name__ == "__main__":
    main()
