#!/usr/bin/env bash
# libmappack against the plain ways to the same bytes, in the same rounds:
#   - a verified mappack_open of a 1 GiB package against md5sum of the same
#     file (the open reads, decrypts and checks all of it, and keeps a tag of
#     each block for the reads to come; the MD5 is left to mappack_md5, which
#     is checked against md5sum once, untimed);
#   - random 4 KiB reads of the package's one file through mappack_read, from
#     4 threads on one handle, each read held to the open's tags of the blocks
#     it touches, against random 4 KiB preads of the plain zip of the same
#     data (mappack-open -o), from 4 threads.
# Both files are read from the page cache. Ratios per round, then medians.
#
#   bench/lib.sh [WORKDIR]   (default /tmp/mappack-lib-bench)
#
#   ROUNDS=5        rounds; the order of the sides alternates
#   SIZE_MIB=1024   size of the archived file
#   READS=400000    random reads per side and round
#   THREADS=4
#   BUILD=build     where mappack, mappack-open and bench/lib_bench are
#                   (cmake --build build --target lib_bench)
#   VARIANTS="NAME=DIR ..."
#                   other builds of the library timed in the same rounds,
#                   each named in the tables: a reference build from before
#                   a change, or builds with another block size for the
#                   reads' checks, e.g.
#                   cmake -S . -B build-b8192-t16 -DCMAKE_BUILD_TYPE=Release \
#                     "-DCMAKE_CXX_FLAGS=-DMAPPACK_CHECK_BLOCK_SIZE=8192 -DMAPPACK_CHECK_TAG_SIZE=16"
#                   and VARIANTS="8192x16=build-b8192-t16". A NAME of the
#                   form BLOCKxTAG gives that build's block and tag sizes,
#                   for the record's memory; BUILD's are BLOCK and TAG.
#   BLOCK=4096      BUILD's block size (MAPPACK_CHECK_BLOCK_SIZE)
#   TAG=8           BUILD's tag size (MAPPACK_CHECK_TAG_SIZE)
#
# Goals: open <= 1.0 x md5sum; reads >= 0.4 x the rate of pread; the
# record of blocks at most 2 MiB per GiB of package.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-lib-bench}
rounds=${ROUNDS:-5}
size_mib=${SIZE_MIB:-1024}
reads=${READS:-400000}
threads=${THREADS:-4}
build=${BUILD:-$repo/build}
block=${BLOCK:-4096}
tag=${TAG:-8}
bench=$build/bench/lib_bench

die() { echo "lib.sh: $*" >&2; exit 1; }
for n in "$rounds" "$size_mib" "$reads" "$threads"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || die "ROUNDS, SIZE_MIB, READS and THREADS must be positive whole numbers"
done
for exe in "$build/mappack" "$build/mappack-open" "$bench"; do
    [[ -x $exe ]] || die "no program at $exe: build it first (cmake --build build --target lib_bench)"
done
# The sides that run the library: NAME and build folder, this build first.
names=("${block}x$tag") dirs=("$build")
for v in ${VARIANTS:-}; do
    [[ $v == *=* ]] || die "VARIANTS takes NAME=DIR, not $v"
    d=${v#*=}
    [[ $d == /* ]] || d=$repo/$d
    [[ -x $d/bench/lib_bench ]] || die "no program at $d/bench/lib_bench"
    names+=("${v%%=*}") dirs+=("$d")
done
# Each build's lib_bench with that build's library.
lib_of() { LD_LIBRARY_PATH=$1${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$1/bench/lib_bench" "${@:2}"; }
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
sum=$(md5sum <"$package" | cut -d' ' -f1)
for d in "${dirs[@]}"; do
    lib_of "$d" md5 "$package" >.out || die "lib_bench md5 failed ($d)"
    [[ $(sed -n 's/^md5 //p' .out) == "$sum" ]] || die "mappack_md5 differs from md5sum ($d)"
done

. "$repo/bench/timing.sh"
rate_of() { "$@" 2>.err | sed -n 's/^reads\/s //p' | grep . || { cat .err >&2; die "failed: $*"; }; }

md5s=() preads=()
declare -A opens libreads rss
sides=$((${#dirs[@]} + 1))
for ((r = 0; r < rounds; r++)); do
    line="  round $((r + 1))/$rounds:"
    for ((k = 0; k < sides; k++)); do
        # Side 0 is the reference; each round starts one side further on.
        s=$(((r + k) % sides))
        if ((s == 0)); then
            md5s+=("$(time_of md5sum -- "$package")")
            preads+=("$(rate_of "$bench" pread "$plain" "$threads" "$reads")")
            line+=" md5sum ${md5s[r]} s, pread ${preads[r]}/s;"
        else
            d=${dirs[s - 1]} n=${names[s - 1]}
            opens[$n]+="$(time_of lib_of "$d" open "$package") "
            rss[$n]+="$(sed -n 's/^rss_kib //p' .out) "
            libreads[$n]+="$(rate_of lib_of "$d" read "$package" data.bin "$threads" "$reads") "
            line+=" $n: open $(echo ${opens[$n]} | awk '{print $NF}') s, read $(echo ${libreads[$n]} | awk '{print $NF}')/s;"
        fi
    done
    echo "$line" >&2
done

for n in "${names[@]}"; do
    echo "$n|${opens[$n]}|${libreads[$n]}|${rss[$n]}"
done | awk -F'|' -v m="${md5s[*]}" -v p="${preads[*]}" -v size="$(stat -c %s "$package")" -v threads="$threads" '
    function median(a, n,    i, j, x) {
        for (i = 2; i <= n; i++) {
            x = a[i]
            for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
            a[j + 1] = x
        }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    BEGIN { n = split(m, md5, " "); split(p, pr, " ") }
    {
        name[NR] = $1; split($2, open, " "); split($3, lr, " "); split($4, mem, " ")
        for (i = 1; i <= n; i++) { o[i] = open[i] / md5[i]; q[i] = lr[i] / pr[i]; w[i] = open[i]; l[i] = lr[i] }
        mo[NR] = median(o, n); mr[NR] = median(q, n); wall[NR] = median(w, n); rate[NR] = median(l, n)
        rssm[NR] = median(mem, n) / 1024
        # The record: a tag a block, where the name gives both sizes (and
        # one more tag for the last block, partial).
        if ($1 ~ /^[0-9]+x[0-9]+$/) { split($1, bt, "x"); rec[NR] = bt[2] * 1024 / bt[1] } else rec[NR] = -1
    }
    END {
        printf "package: %d bytes, %d rounds, medians\n\n", size, n
        print "| open | wall s | MB/s | wall / md5sum | peak RSS MiB |"
        print "|---|---:|---:|---:|---:|"
        printf "| md5sum | %.3f | %.0f | 1.00 | |\n", median(md5, n), size / median(md5, n) / 1e6
        for (k = 1; k <= NR; k++)
            printf "| mappack_open, verified, %s | %.3f | %.0f | %.2f | %.1f |\n", name[k], wall[k], size / wall[k] / 1e6, mo[k], rssm[k]
        printf "\n| random 4 KiB reads, %d threads | record MiB per GiB | reads/s | MB/s | rate / pread |\n", threads
        print "|---|---:|---:|---:|---:|"
        printf "| pread, plain zip | | %.0f | %.0f | 1.00 |\n", median(pr, n), median(pr, n) * 4096 / 1e6
        for (k = 1; k <= NR; k++)
            printf "| mappack_read, %s | %s | %.0f | %.0f | %.2f |\n", name[k], (rec[k] < 0 ? "-" : sprintf("%.2f", rec[k])),
                   rate[k], rate[k] * 4096 / 1e6, mr[k]
        printf "\ngoals for %s: open <= 1.0 x md5sum: %s; reads >= 0.4 x pread: %s; record <= 2 MiB per GiB: %s\n", name[1],
               (mo[1] <= 1.0 ? "met" : "not met"), (mr[1] >= 0.4 ? "met" : "not met"), (rec[1] >= 0 && rec[1] <= 2 ? "met" : "not met")
    }'
rm -f .out .err
