#!/usr/bin/env bash
# Peak memory of making and applying a patch as the base grows: the change set
# of bench/delta.sh (bench/delta_set.py, two releases) with its edited large
# file at each size in turn; if memory is bounded, the peaks stay flat while
# the packages grow.
#
#   bench/delta_memory.sh [WORKDIR]   (default /tmp/mappack-delta-bench/memory)
#
#   SIZES_MIB="128 2048"   sizes of the large file; a size takes about 4 times
#                          (the size + 0.4 GB) of disk while it is measured
#   MAPPACK_EXE, MAPPACK_PATCH_EXE   default build/mappack, build/mappack-patch
#   KEEP=1                 keep the generated trees and packages
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-delta-bench/memory}
read -r -a sizes <<<"${SIZES_MIB:-128 2048}"
packer_src=${MAPPACK_EXE:-$repo/build/mappack}
patcher_src=${MAPPACK_PATCH_EXE:-$repo/build/mappack-patch}

die() { echo "delta_memory.sh: $*" >&2; exit 1; }
((${#sizes[@]})) || die "SIZES_MIB is empty"
for s in "${sizes[@]}"; do [[ $s =~ ^[1-9][0-9]*$ ]] || die "not a size in MiB: '$s'"; done
for exe in "$packer_src" "$patcher_src"; do
    [[ -f $exe && -x $exe ]] || die "no program at $exe: build it first"
done
command -v /usr/bin/time >/dev/null || die "/usr/bin/time is missing (Debian package time)"

mkdir -p "$work/bin"
work=$(cd "$work" && pwd)
cp -f -- "$packer_src" "$work/bin/mappack"
cp -f -- "$patcher_src" "$work/bin/mappack-patch"
packer=$work/bin/mappack patcher=$work/bin/mappack-patch
export MAPPACK_KEY=${MAPPACK_KEY:-$(openssl rand -hex 32)}
unset MAPPACK_KEY_FILE

# peak COMMAND...: runs it; prints "wall_s peak_rss_kib".
peak() {
    local t0 t1 us
    sync
    t0=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o .time "$@" >/dev/null 2>.err || { cat .err >&2; die "failed: $*"; }
    t1=$EPOCHREALTIME
    us=$((${t1/./} - ${t0/./}))
    printf '%d.%03d %s\n' $((us / 1000000)) $((us % 1000000 / 1000)) "$(tail -n 1 .time)"
}

rows=()
for s in "${sizes[@]}"; do
    dir=$work/huge-$s
    python3 "$repo/bench/delta_set.py" "$dir" --huge-mib "$s" --releases 2
    cd "$dir"
    for r in 1 2; do
        rm -f "v$r.zip"
        "$packer" -c "v$r" >/dev/null 2>.err || { cat .err >&2; die "mappack -c v$r failed"; }
    done
    [[ ${KEEP:-0} == 1 ]] || { rm -rf v1 v2 .set.done; }
    rm -f p12 out.zip
    read -r make_s make_kib <<<"$(peak "$patcher" -m p12 v1.zip v2.zip)"
    read -r apply_s apply_kib <<<"$(peak "$patcher" -a v1.zip -o out.zip p12)"
    cmp -s out.zip v2.zip || die "the rebuilt package is not v2.zip ($s MiB)"
    rows+=("$(awk -v s="$s" -v t="$(stat -c %s v2.zip)" -v p="$(stat -c %s p12)" -v ms="$make_s" \
        -v mk="$make_kib" -v as="$apply_s" -v ak="$apply_kib" 'BEGIN {
        printf "| %d | %.0f | %.0f | %.4f | %.1f | %.1f | %.1f | %.1f |", s, t, p, p / t, ms, mk / 1024, as, ak / 1024 }')")
    rm -f out.zip .time .err
    [[ ${KEEP:-0} == 1 ]] || { cd "$work"; rm -rf "$dir"; }
    cd "$work"
done

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); one run each"
echo
echo "| large file MiB | target package bytes | patch bytes | patch / target | make s | make peak MiB | apply s | apply peak MiB |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
