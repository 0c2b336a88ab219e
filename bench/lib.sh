#!/usr/bin/env bash
# libmappack against the plain ways to the same bytes, in the same rounds:
#   - a verified mappack_open of a 1 GiB package against md5sum of the same
#     file (the open reads, decrypts and checks all of it; the MD5 is left
#     to mappack_md5, which is checked against md5sum once, untimed);
#   - random 4 KiB reads of the package's one file through mappack_read, from
#     4 threads on one handle, against random 4 KiB preads of the plain zip of
#     the same data (mappack-open -o), from 4 threads.
# Both files are read from the page cache. Ratios per round, then medians.
#
#   bench/lib.sh [WORKDIR]   (default /tmp/mappack-lib-bench)
#
#   ROUNDS=5        rounds; the order of the two sides alternates
#   SIZE_MIB=1024   size of the archived file
#   READS=400000    random reads per side and round
#   THREADS=4
#   BUILD=build     where mappack, mappack-open and bench/lib_bench are
#                   (cmake --build build --target lib_bench)
#
# Goals: open <= 1.0 x md5sum; reads >= 0.5 x the rate of pread.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-lib-bench}
rounds=${ROUNDS:-5}
size_mib=${SIZE_MIB:-1024}
reads=${READS:-400000}
threads=${THREADS:-4}
build=${BUILD:-$repo/build}
bench=$build/bench/lib_bench

die() { echo "lib.sh: $*" >&2; exit 1; }
for n in "$rounds" "$size_mib" "$reads" "$threads"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || die "ROUNDS, SIZE_MIB, READS and THREADS must be positive whole numbers"
done
for exe in "$build/mappack" "$build/mappack-open" "$bench"; do
    [[ -x $exe ]] || die "no program at $exe: build it first (cmake --build build --target lib_bench)"
done
unset MAPPACK_KEY_FILE

mkdir -p "$work"
cd "$work"
# The package is kept from run to run, and so is the key it was sealed with.
if [[ -z ${MAPPACK_KEY:-} ]]; then
    [[ -f bench.key ]] || { od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >bench.key; rm -f big-*.zip; }
    MAPPACK_KEY=$(cat bench.key)
fi
export MAPPACK_KEY
package=big-$size_mib.zip
plain=big-$size_mib.plain.zip
if [[ ! -f $package || ! -f $plain ]]; then
    echo "making $work/$package ..." >&2
    rm -rf "big-$size_mib" "$package" "$plain"
    mkdir "big-$size_mib"
    # Not sparse: the bytes are as random as map tiles would make them.
    head -c "$((size_mib << 20))" /dev/urandom >"big-$size_mib/data.bin"
    "$build/mappack" -c "big-$size_mib" 2>/dev/null || die "mappack failed"
    "$build/mappack-open" -o "$plain" "$package" || die "mappack-open -o failed"
    rm -rf "big-$size_mib"
fi
cat -- "$package" "$plain" >/dev/null
"$bench" md5 "$package" >.out || die "lib_bench md5 failed"
[[ $(sed -n 's/^md5 //p' .out) == "$(md5sum <"$package" | cut -d' ' -f1)" ]] || die "mappack_md5 differs from md5sum"

# time_of COMMAND...: wall seconds of one run, its standard output in .out.
time_of() {
    local t0 t1 us
    t0=$EPOCHREALTIME
    "$@" >.out 2>.err || { cat .err >&2; die "failed: $*"; }
    t1=$EPOCHREALTIME
    us=$((${t1/./} - ${t0/./}))
    printf '%d.%06d\n' $((us / 1000000)) $((us % 1000000))
}
rate_of() { "$@" 2>.err | sed -n 's/^reads\/s //p' | grep . || { cat .err >&2; die "failed: $*"; }; }

md5s=() opens=() preads=() libreads=() rss=()
for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < 2; k++)); do
        if (((r + k) % 2 == 0)); then
            md5s+=("$(time_of md5sum -- "$package")")
            preads+=("$(rate_of "$bench" pread "$plain" "$threads" "$reads")")
        else
            opens+=("$(time_of "$bench" open "$package")")
            rss+=("$(sed -n 's/^rss_kib //p' .out)")
            libreads+=("$(rate_of "$bench" read "$package" data.bin "$threads" "$reads")")
        fi
    done
    echo "  round $((r + 1))/$rounds: md5sum ${md5s[r]} s, open ${opens[r]} s;" \
         "pread ${preads[r]}/s, mappack_read ${libreads[r]}/s" >&2
done

awk -v m="${md5s[*]}" -v o="${opens[*]}" -v p="${preads[*]}" -v l="${libreads[*]}" -v rss="${rss[*]}" \
    -v size="$(stat -c %s "$package")" -v threads="$threads" '
    function median(a, n,    i, j, x) {
        for (i = 2; i <= n; i++) {
            x = a[i]
            for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
            a[j + 1] = x
        }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    BEGIN {
        n = split(m, md5); split(o, open); split(p, pr); split(l, lr); split(rss, mem)
        for (i = 1; i <= n; i++) { openRatio[i] = open[i] / md5[i]; readRatio[i] = lr[i] / pr[i] }
        mo = median(openRatio, n); mr = median(readRatio, n)
        printf "package: %d bytes, %d rounds, medians\n\n", size, n
        print "| open | wall s | MB/s | wall / md5sum |"
        print "|---|---:|---:|---:|"
        printf "| md5sum | %.3f | %.0f | 1.00 |\n", median(md5, n), size / median(md5, n) / 1e6
        printf "| mappack_open, verified | %.3f | %.0f | %.2f |\n", median(open, n), size / median(open, n) / 1e6, mo
        printf "\npeak RSS of the open: %.1f MiB\n\n", median(mem, n) / 1024
        printf "| random 4 KiB reads, %d threads | reads/s | MB/s | rate / pread |\n", threads
        print "|---|---:|---:|---:|"
        printf "| pread, plain zip | %.0f | %.0f | 1.00 |\n", median(pr, n), median(pr, n) * 4096 / 1e6
        printf "| mappack_read, package | %.0f | %.0f | %.2f |\n", median(lr, n), median(lr, n) * 4096 / 1e6, mr
        printf "\ngoals: open <= 1.0 x md5sum: %s; reads >= 0.5 x pread: %s\n",
               (mo <= 1.0 ? "met" : "not met"), (mr >= 0.5 ? "met" : "not met")
    }'
rm -f .out .err
