#!/usr/bin/env bash
# What signing costs the packager: one build, each round run once without
# and once with MAPPACK_SIGNING_KEY_FILE (a minisign key without a password),
# in alternating order, each as a ratio to md5sum of its package from that
# round (the machine is shared and noisy; ratios from one round compare,
# seconds do not).
#
#   bench/sign_pack.sh MAPPACK_EXE [WORKDIR]
#   TREES="bar-big" (default), ROUNDS=7; the trees are compare.sh's.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 1 ]] || { echo "usage: bench/sign_pack.sh MAPPACK_EXE [WORKDIR]" >&2; exit 2; }
work=${2:-${MAPPACK_BENCH_DIR:-/tmp/mappack-bench2}}
rounds=${ROUNDS:-7}
read -r -a trees <<<"${TREES:-bar-big}"
TREES="${trees[*]}" ROUNDS=0 "$repo/bench/compare.sh" "$work" >/dev/null
mkdir -p "$work/sign"
exe=$(realpath -- "$1")
export MAPPACK_KEY=${MAPPACK_KEY:-$(openssl rand -hex 32)}
unset MAPPACK_KEY_FILE MAPPACK_SIGNING_KEY_FILE MAPPACK_SIGNING_PASSWORD_FILE MAPPACK_RELEASE
rm -f -- "$work/sign/key" "$work/sign/pub"
minisign -G -W -p "$work/sign/pub" -s "$work/sign/key" >/dev/null
cd "$work"

. "$repo/bench/timing.sh"

raw=$work/sign/raw.tsv
printf 'tree\tround\twhich\tseconds\tmd5sum\tratio\n' >"$raw"
for t in "${trees[@]}"; do
    for ((r = 1; r <= rounds; r++)); do
        order=(unsigned signed)
        ((r % 2 == 0)) && order=(signed unsigned)
        for which in "${order[@]}"; do
            rm -f -- "$t.zip" "$t.zip.minisig"
            sync
            if [[ $which == signed ]]; then
                s=$(MAPPACK_SIGNING_KEY_FILE=$work/sign/key seconds "$exe" -c "$t")
                minisign -Vqm "$t.zip" -p "$work/sign/pub"
            else
                s=$(seconds "$exe" -c "$t")
                [[ ! -e $t.zip.minisig ]]
            fi
            cat -- "$t.zip" >/dev/null
            m=$(seconds md5sum "$t.zip")
            printf '%s\t%d\t%s\t%s\t%s\t%s\n' "$t" "$r" "$which" "$s" "$m" \
                "$(awk -v a="$s" -v b="$m" 'BEGIN { printf "%.3f", a / b }')" >>"$raw"
        done
    done
    rm -f -- "$t.zip" "$t.zip.minisig"
done

python3 - "$raw" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
print("| tree | unsigned: median ratio to md5sum (range) | signed | signed / unsigned (median of rounds) |")
print("|---|---|---|---|")
for tree in dict.fromkeys(r["tree"] for r in rows):
    got = {}
    for which in ("unsigned", "signed"):
        v = [float(r["ratio"]) for r in rows if r["tree"] == tree and r["which"] == which]
        got[which] = (statistics.median(v), min(v), max(v))
    per_round = {}
    for r in rows:
        if r["tree"] == tree:
            per_round.setdefault(r["round"], {})[r["which"]] = float(r["seconds"])
    paired = statistics.median(p["signed"] / p["unsigned"] for p in per_round.values())
    cell = lambda m: "%.3f (%.3f-%.3f)" % m
    print("| %s | %s | %s | %.3f |" % (tree, cell(got["unsigned"]), cell(got["signed"]), paired))
PY
