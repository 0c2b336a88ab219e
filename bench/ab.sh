#!/usr/bin/env bash
# Before and after: two builds of mappack on the same trees in the same
# rounds, each run as a ratio to md5sum of its package from that round (the
# machine is shared and noisy; ratios from one round compare, seconds do not).
#
#   bench/ab.sh BEFORE_EXE AFTER_EXE [WORKDIR]
#   TREES="bar-big bar-small" (default), ROUNDS=5; the trees are compare.sh's.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 2 ]] || { echo "usage: bench/ab.sh BEFORE_EXE AFTER_EXE [WORKDIR]" >&2; exit 2; }
work=${3:-${MAPPACK_BENCH_DIR:-/tmp/mappack-bench2}}
rounds=${ROUNDS:-5}
read -r -a trees <<<"${TREES:-bar-big bar-small}"
TREES="${trees[*]}" ROUNDS=0 "$repo/bench/compare.sh" "$work" >/dev/null
mkdir -p "$work/ab"
cp -f -- "$1" "$work/ab/before"
cp -f -- "$2" "$work/ab/after"
export MAPPACK_KEY=${MAPPACK_KEY:-$(openssl rand -hex 32)}
unset MAPPACK_KEY_FILE
cd "$work"

. "$repo/bench/timing.sh"

raw=$work/ab/raw.tsv
printf 'tree\tround\twhich\tseconds\tmd5sum\tratio\n' >"$raw"
for t in "${trees[@]}"; do
    for ((r = 1; r <= rounds; r++)); do
        order=(before after)
        ((r % 2 == 0)) && order=(after before)
        for which in "${order[@]}"; do
            rm -f -- "$t.zip"
            sync
            s=$(seconds "ab/$which" -c "$t")
            # The reference hashes from the page cache, as compare.sh's does:
            # direct writes leave the package only on the device.
            cat -- "$t.zip" >/dev/null
            m=$(seconds md5sum "$t.zip")
            printf '%s\t%d\t%s\t%s\t%s\t%s\n' "$t" "$r" "$which" "$s" "$m" \
                "$(awk -v a="$s" -v b="$m" 'BEGIN { printf "%.3f", a / b }')" >>"$raw"
        done
    done
    rm -f -- "$t.zip"
done

python3 - "$raw" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
print("| tree | before: median ratio to md5sum (range) | after | after / before |")
print("|---|---|---|---|")
for tree in dict.fromkeys(r["tree"] for r in rows):
    got = {}
    for which in ("before", "after"):
        v = [float(r["ratio"]) for r in rows if r["tree"] == tree and r["which"] == which]
        got[which] = (statistics.median(v), min(v), max(v))
    b, a = got["before"], got["after"]
    print(f"| {tree} | {b[0]:.3f} ({b[1]:.3f}-{b[2]:.3f}) | {a[0]:.3f} ({a[1]:.3f}-{a[2]:.3f}) | {a[0] / b[0]:.3f} |")
PY
