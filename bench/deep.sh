#!/usr/bin/env bash
# Deep and wide trees: mappack builds next to `tar -cf` in the same rounds,
# with elapsed time and peak RSS from /usr/bin/time -v, and each run's time
# as a ratio to tar's in its round (the machine is shared: ratios compare,
# seconds do not).
#   bench/deep.sh [WORKDIR]
# Environment:
#   MAPPACK_EXES   space-separated programs to compare (mappack0, mappack1, ...),
#                  default build/mappack
#   DEPTHS         chain depths, default "2500 5000 10000 20000"
#   WIDE           1 to add 1,000,000 empty files in 1,000 folders and
#                  200,000 files in one folder
#   SMALL          1 to add 30,000 files of 1 KiB in 300 folders
#   ROUNDS         rounds, default 5
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-deep}
read -r -a exes <<<"${MAPPACK_EXES:-$repo/build/mappack}"
rounds=${ROUNDS:-5}
export MAPPACK_KEY=${MAPPACK_KEY:-$(openssl rand -hex 32)}
unset MAPPACK_KEY_FILE
mkdir -p "$work"
cd "$work"

make_tree() {  # name kind size
    [ -e "$1/.done" ] && return
    rm -rf "$1"
    python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.mkdir(root)
if kind == "deep":
    # Relative to an open parent: the chain's paths pass the system's limit.
    fd = os.open(root, os.O_RDONLY)
    for _ in range(n):
        os.mkdir("d", dir_fd=fd)
        nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    os.close(fd)
elif kind == "wide":
    for d in range(1000):
        p = os.path.join(root, "%04d" % d)
        os.mkdir(p)
        for f in range(n // 1000):
            os.close(os.open(os.path.join(p, "%04d" % f), os.O_CREAT | os.O_WRONLY, 0o644))
elif kind == "small":
    for d in range(n // 100):
        p = os.path.join(root, "d%03d" % d)
        os.mkdir(p)
        for f in range(100):
            with open(os.path.join(p, "f%02d" % f), "wb") as out:
                out.write(os.urandom(1024))
else:
    for f in range(n):
        os.close(os.open(os.path.join(root, "%06d" % f), os.O_CREAT | os.O_WRONLY, 0o644))
PY
    touch "$1/.done"
}

trees=()
for d in ${DEPTHS:-2500 5000 10000 20000}; do make_tree "deep$d" deep "$d"; trees+=("deep$d"); done
if [ "${WIDE:-0}" = 1 ]; then
    make_tree wide1m wide 1000000; trees+=(wide1m)
    make_tree flat200k flat 200000; trees+=(flat200k)
fi
if [ "${SMALL:-0}" = 1 ]; then make_tree small30k small 30000; trees+=(small30k); fi

# One run: prints "seconds maxrss_kib status".
measure() {
    local out=$1; shift
    local st=0
    /usr/bin/time -v -o tv "$@" >/dev/null 2>err || st=$?
    rm -f "$out"
    local s k
    s=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); t=0; for(i=1;i<=n;i++) t=t*60+a[i]; print t}' tv)
    k=$(awk -F': ' '/Maximum resident/ {print $2}' tv)
    echo "$s $k $st"
}

: >raw.txt
for ((r = 1; r <= rounds; r++)); do
    for t in "${trees[@]}"; do
        for i in "${!exes[@]}"; do
            echo "$r $t mappack$i $(measure "$t.zip" "${exes[$i]}" -c "$t")" >>raw.txt
        done
        echo "$r $t tar $(measure "$t.tar" tar -cf "$t.tar" "$t")" >>raw.txt
    done
done
# Median and range per tree and program.
python3 - <<'PY'
import collections, statistics
rows = collections.defaultdict(list)
tar = {}
for line in open("raw.txt"):
    r, t, prog, s, k, st = line.split()
    rows[(t, prog)].append((r, float(s), int(k), int(st)))
    if prog == "tar":
        tar[(r, t)] = float(s)
print("| tree | program | time median (range) s | time / tar's, median (range) | peak RSS median (range) MiB | failed runs |")
print("|---|---|---|---|---|---|")
for (t, prog), v in rows.items():
    s = [x[1] for x in v]; k = [x[2] / 1024 for x in v]
    ratio = [x[1] / tar[(x[0], t)] for x in v if tar.get((x[0], t))]
    rtext = f"{statistics.median(ratio):.2f} ({min(ratio):.2f}–{max(ratio):.2f})" if ratio else "–"
    print(f"| {t} | {prog} | {statistics.median(s):.2f} ({min(s):.2f}–{max(s):.2f}) | {rtext} | "
          f"{statistics.median(k):.0f} ({min(k):.0f}–{max(k):.0f}) | {sum(1 for x in v if x[3])}/{len(v)} |")
PY
