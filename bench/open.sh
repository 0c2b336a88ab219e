#!/usr/bin/env bash
# `mappack-open -t` on a 1 GiB package against `md5sum` of the same file, in
# the same rounds: the check reads, hashes, decrypts and parses the package,
# md5sum only reads and hashes it, so their ratio says what the rest costs.
# `mappack-open -o /dev/null` is timed beside them: to a device the package is
# read twice, each MiB tagged (GMAC) in the first pass and checked in the
# second, and decrypted in both.
#
#   bench/open.sh [WORKDIR]   (default /tmp/mappack-open-bench)
#
#   ROUNDS=5            rounds; the order of the two tools alternates
#   SIZE_MIB=1024       size of the archived file
#   MAPPACK_EXE, MAPPACK_OPEN_EXE   the programs, default build/mappack and build/mappack-open
#
# The package is made once and kept in WORKDIR; the file it archives is sparse
# and removed as soon as the package exists. Goal: median ratio <= 0.9.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-open-bench}
rounds=${ROUNDS:-5}
size_mib=${SIZE_MIB:-1024}
packer=${MAPPACK_EXE:-$repo/build/mappack}
opener=${MAPPACK_OPEN_EXE:-$repo/build/mappack-open}

die() { echo "open.sh: $*" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number, not '$rounds'"
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || die "SIZE_MIB must be a positive whole number, not '$size_mib'"
for exe in "$packer" "$opener"; do
    [[ -x $exe ]] || die "no program at $exe: build it first (scripts/build.sh)"
done
export MAPPACK_KEY=${MAPPACK_KEY:-$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')}
unset MAPPACK_KEY_FILE

mkdir -p "$work"
cd "$work"
package=big-$size_mib.zip
if [[ ! -f $package ]]; then
    echo "making $work/$package ..." >&2
    rm -rf "big-$size_mib"
    mkdir "big-$size_mib"
    truncate -s "${size_mib}M" "big-$size_mib/data.bin"
    "$packer" -c "big-$size_mib" 2>/dev/null || die "mappack failed"
    rm -rf "big-$size_mib"
fi
# Both tools read the package from the page cache.
cat -- "$package" >/dev/null

. "$repo/bench/timing.sh"

md5s=() opens=() streams=()
for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < 3; k++)); do
        case $(((r + k) % 3)) in
        0)
            md5s+=("$(time_of md5sum -- "$package")")
            sum=$(cut -d' ' -f1 .out)
            ;;
        1)
            opens+=("$(time_of "$opener" -t "$package")")
            digest=$(sed -n 's/^md5 //p' .out)
            ;;
        2) streams+=("$(time_of "$opener" -o /dev/null "$package")") ;;
        esac
    done
    [[ $digest == "$sum" ]] || die "mappack-open says md5 $digest, md5sum says $sum"
    echo "  round $((r + 1))/$rounds: md5sum ${md5s[r]} s, mappack-open -t ${opens[r]} s," \
        "-o /dev/null ${streams[r]} s" >&2
done

awk -v m="${md5s[*]}" -v o="${opens[*]}" -v st="${streams[*]}" -v size="$(stat -c %s "$package")" '
    function median(a, n,    i, j, x) {
        for (i = 2; i <= n; i++) {
            x = a[i]
            for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
            a[j + 1] = x
        }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    BEGIN {
        n = split(m, md5); split(o, open); split(st, stream)
        for (i = 1; i <= n; i++) { ratio[i] = open[i] / md5[i]; sratio[i] = stream[i] / md5[i] }
        mm = median(md5, n); mo = median(open, n); mr = median(ratio, n)
        ms = median(stream, n); sr = median(sratio, n)
        printf "package: %d bytes, %d rounds, median\n\n", size, n
        print "| tool | wall s | MB/s | wall / md5sum |"
        print "|---|---:|---:|---:|"
        printf "| md5sum | %.3f | %.0f | 1.00 |\n", mm, size / mm / 1e6
        printf "| mappack-open -t | %.3f | %.0f | %.2f |\n", mo, size / mo / 1e6, mr
        printf "| mappack-open -o /dev/null | %.3f | %.0f | %.2f |\n", ms, size / ms / 1e6, sr
        printf "\ngoal: mappack-open -t <= 0.9 x md5sum: %s\n", mr <= 0.9 ? "met" : "not met"
    }'
rm -f .out .err
