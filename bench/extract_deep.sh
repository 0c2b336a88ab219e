#!/usr/bin/env bash
# `mappack-open -x` and `-u` on packages of one file N folders deep, as a
# crafted package can be: the time should grow with N, not with its square.
#
#   bench/extract_deep.sh [WORKDIR]   (default /tmp/mappack-extract-bench)
#
#   DEPTHS="1000 2000 4000 8000"   depths; each needs that many open files (ulimit -n)
#   ROUNDS=3                       rounds per depth and mode; the median is printed
#   MAPPACK_OPEN_EXE               the program, default build/mappack-open
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-extract-bench}
depths=${DEPTHS:-1000 2000 4000 8000}
rounds=${ROUNDS:-3}
opener=${MAPPACK_OPEN_EXE:-$repo/build/mappack-open}

die() { echo "extract_deep.sh: $*" >&2; exit 1; }
[[ -x $opener ]] || die "no program at $opener: build it first (scripts/build.sh)"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number, not '$rounds'"
export MAPPACK_KEY=${MAPPACK_KEY:-$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')}
mkdir -p "$work"
cd "$work"

# The package, sealed with python3-cryptography as the README shows.
make_package() {
    python3 - "$1" "$2" <<'PY'
import io, os, sys, zipfile
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
depth, out = int(sys.argv[1]), sys.argv[2]
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
    info = zipfile.ZipInfo("d/" * depth + "f", date_time=(2021, 3, 4, 5, 6, 8))
    info.external_attr = 0o100644 << 16
    z.writestr(info, b"deep")
nonce = os.urandom(12)
with open(out, "wb") as f:
    f.write(b"\xff\xaa\xff\xbb" + nonce + AESGCM(bytes.fromhex(os.environ["MAPPACK_KEY"])).encrypt(nonce, buf.getvalue(), None))
PY
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%8s %10s %10s\n' depth "-x s" "-u s"
for depth in $depths; do
    make_package "$depth" "deep$depth.zip"
    line=$(printf '%8s' "$depth")
    for mode in -x -u; do
        times=()
        for ((r = 0; r < rounds; r++)); do
            rm -rf out
            start=$(date +%s%N)
            "$opener" "$mode" out "deep$depth.zip" || die "$mode failed at depth $depth"
            times+=("$(( ($(date +%s%N) - start) / 1000000 ))")
        done
        # -u over the tree the last round left, so that the old tree is removed too.
        line+=$(printf ' %10.3f' "$(printf '%s\n' "${times[@]}" | median | awk '{ print $1 / 1000 }')")
    done
    echo "$line"
    rm -rf out "deep$depth.zip"
done
