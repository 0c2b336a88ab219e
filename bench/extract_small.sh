#!/usr/bin/env bash
# `mappack-open -x` of a tree of many small files next to `tar -xf` of the
# same files, in the same rounds, each into a fresh folder, and of `tar -xf`
# followed by `sync -f` of its folder: mappack-open's tree is on stable
# storage before it takes its name, tar's is not. The trees are compare.sh's
# (bar-small: 30,000 × 1 KiB; small: 100,000 × 1 KiB).
#
#   bench/extract_small.sh [WORKDIR]   (default /tmp/mappack-bench2)
#   TREES="bar-small small", ROUNDS=5, MAPPACK_EXE and MAPPACK_OPEN_EXE (default build/)
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${MAPPACK_BENCH_DIR:-/tmp/mappack-bench2}}
rounds=${ROUNDS:-5}
read -r -a trees <<<"${TREES:-bar-small small}"
packer=${MAPPACK_EXE:-$repo/build/mappack}
opener=${MAPPACK_OPEN_EXE:-$repo/build/mappack-open}
TREES="${trees[*]}" ROUNDS=0 "$repo/bench/compare.sh" "$work" >/dev/null
export MAPPACK_KEY=${MAPPACK_KEY:-$(openssl rand -hex 32)}
unset MAPPACK_KEY_FILE
mkdir -p "$work/extract"
cd "$work"

micros() {  # command...: wall microseconds of one run, which must succeed
    local start=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1 || { echo "extract_small.sh: failed: $*" >&2; exit 1; }
    local end=${EPOCHREALTIME/./}
    echo "$((end - start))"
}

raw=$work/extract/raw.tsv
printf 'tree\tround\tmappack-open -x\ttar -xf\ttar -xf + sync\n' >"$raw"
for t in "${trees[@]}"; do
    rm -f -- "extract/$t.zip" "extract/$t.tar"
    "$packer" -c "$t" >/dev/null 2>&1
    mv -- "$t.zip" "extract/$t.zip"
    tar -cf "extract/$t.tar" "$t"
    for ((r = 1; r <= rounds; r++)); do
        rm -rf extract/out-x extract/out-tar extract/out-tars
        mkdir extract/out-tar extract/out-tars
        sync
        x=$(micros "$opener" -x extract/out-x "extract/$t.zip")
        y=$(micros tar -xf "extract/$t.tar" -C extract/out-tar)
        z=$(micros sh -c 'tar -xf "$1" -C "$2" && sync -f "$2"' sh "extract/$t.tar" extract/out-tars)
        printf '%s\t%s\t%s\t%s\t%s\n' "$t" "$r" "$x" "$y" "$z" >>"$raw"
    done
    rm -rf extract/out-x extract/out-tar extract/out-tars "extract/$t.zip" "extract/$t.tar"
done
python3 - "$raw" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in list(open(sys.argv[1]))[1:]:
    t, r, x, y, z = line.split()
    rows[t].append((int(x) / 1e6, int(y) / 1e6, int(z) / 1e6))
def m(v):
    return f"{statistics.median(v):.2f} ({min(v):.2f}–{max(v):.2f})"
print("| tree | mappack-open -x s | tar -xf s | tar -xf + sync s | -x / tar -xf | -x / (tar -xf + sync) |")
print("|---|---|---|---|---|---|")
for t, v in rows.items():
    print(f"| {t} | {m([a for a, _, _ in v])} | {m([b for _, b, _ in v])} | {m([c for _, _, c in v])} "
          f"| {m([a / b for a, b, _ in v])} | {m([a / c for a, _, c in v])} |")
PY
