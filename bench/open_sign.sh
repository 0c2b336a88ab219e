#!/usr/bin/env bash
# What verifying a signature adds to `mappack-open -t`: the same build and
# package checked without and with --trust (the .minisig made by the real
# minisign), in paired rounds whose order alternates, as ratios per round.
#
#   bench/open_sign.sh [WORKDIR]   (default /tmp/mappack-open-sign-bench)
#
#   ROUNDS=11           rounds
#   SIZE_MIB=1024       size of the archived file
#   MAPPACK_EXE, MAPPACK_OPEN_EXE   the programs, default build/mappack and build/mappack-open
#
# Goal: median ratio (with / without) <= 1.03.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-open-sign-bench}
rounds=${ROUNDS:-11}
size_mib=${SIZE_MIB:-1024}
packer=${MAPPACK_EXE:-$repo/build/mappack}
opener=${MAPPACK_OPEN_EXE:-$repo/build/mappack-open}

die() { echo "open_sign.sh: $*" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number, not '$rounds'"
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || die "SIZE_MIB must be a positive whole number, not '$size_mib'"
for exe in "$packer" "$opener"; do
    [[ -x $exe ]] || die "no program at $exe: build it first (scripts/build.sh)"
done
command -v minisign >/dev/null || die "minisign is not installed"
export MAPPACK_KEY=${MAPPACK_KEY:-$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')}
unset MAPPACK_KEY_FILE MAPPACK_TRUST_FILE

mkdir -p "$work"
cd "$work"
package=big-$size_mib.zip
rm -rf "big-$size_mib" "$package" "$package.minisig" bench.pub bench.key
mkdir "big-$size_mib"
truncate -s "${size_mib}M" "big-$size_mib/data.bin"
"$packer" -c "big-$size_mib" 2>/dev/null || die "mappack failed"
rm -rf "big-$size_mib"
minisign -G -W -p bench.pub -s bench.key >/dev/null
minisign -S -s bench.key -m "$package" </dev/null >/dev/null
cat -- "$package" >/dev/null

. "$repo/bench/timing.sh"

plain=() signed=()
for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < 2; k++)); do
        if (((r + k) % 2 == 0)); then
            plain+=("$(time_of "$opener" -t "$package")")
        else
            signed+=("$(time_of "$opener" -t --trust bench.pub "$package")")
            grep -q '^signed by ' .out || die "no signed-by line with --trust"
        fi
    done
    echo "  round $((r + 1))/$rounds: -t ${plain[r]} s, -t --trust ${signed[r]} s" >&2
done

awk -v p="${plain[*]}" -v s="${signed[*]}" -v size="$(stat -c %s "$package")" '
    function median(a, n,    i, j, x) {
        for (i = 2; i <= n; i++) {
            x = a[i]
            for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
            a[j + 1] = x
        }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    BEGIN {
        n = split(p, plain); split(s, signed)
        for (i = 1; i <= n; i++) ratio[i] = signed[i] / plain[i]
        mp = median(plain, n); ms = median(signed, n); mr = median(ratio, n)
        printf "package: %d bytes, %d rounds, median\n\n", size, n
        print "| run | wall s | MB/s | ratio to -t |"
        print "|---|---:|---:|---:|"
        printf "| mappack-open -t | %.3f | %.0f | 1.00 |\n", mp, size / mp / 1e6
        printf "| mappack-open -t --trust | %.3f | %.0f | %.3f |\n", ms, size / ms / 1e6, mr
        printf "\ngoal: ratio <= 1.03: %s\n", mr <= 1.03 ? "met" : "not met"
    }'
rm -f .out .err
