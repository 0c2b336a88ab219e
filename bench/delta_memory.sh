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
#   ENTRIES="200000 1000000"   the entry-count axis: trees of that many files
#                          of 64 random bytes (1,000 to a folder), one file
#                          changed; if the per-entry memory is small, the peaks
#                          grow slowly with the count. 1,000,000 takes about
#                          5 GB of disk (the files' blocks) and a minute to make.
#                          Empty: none.
#   MAPPACK_EXE, MAPPACK_PATCH_EXE   default build/mappack, build/mappack-patch
#   KEEP=1                 keep the generated trees and packages
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-delta-bench/memory}
read -r -a sizes <<<"${SIZES_MIB-128 2048}"
read -r -a counts <<<"${ENTRIES-200000 1000000}"
packer_src=${MAPPACK_EXE:-$repo/build/mappack}
patcher_src=${MAPPACK_PATCH_EXE:-$repo/build/mappack-patch}

die() { echo "delta_memory.sh: $*" >&2; exit 1; }
((${#sizes[@]} + ${#counts[@]})) || die "SIZES_MIB and ENTRIES are both empty"
for s in "${sizes[@]}"; do [[ $s =~ ^[1-9][0-9]*$ ]] || die "not a size in MiB: '$s'"; done
for n in "${counts[@]}"; do [[ $n =~ ^[1-9][0-9]*$ ]] || die "not an entry count: '$n'"; done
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

count_rows=()
for n in "${counts[@]}"; do
    dir=$work/entries-$n
    rm -rf "$dir"
    mkdir -p "$dir"
    cd "$dir"
    python3 - "$n" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = f"v1/d{i // 1000:04d}"
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(f"{d}/tile-{i:07d}.bin", "wb") as f:
        f.write(os.urandom(64))
PY
    cp -a v1 v2
    echo changed >"v2/d$(printf %04d $((n / 2 / 1000)))/tile-$(printf %07d $((n / 2)))".bin
    for r in 1 2; do
        "$packer" -c "v$r" >/dev/null 2>.err || { cat .err >&2; die "mappack -c v$r failed ($n entries)"; }
    done
    rm -rf v1 v2
    read -r make_s make_kib <<<"$(peak "$patcher" -m p12 v1.zip v2.zip)"
    read -r apply_s apply_kib <<<"$(peak "$patcher" -a v1.zip -o out.zip p12)"
    cmp -s out.zip v2.zip || die "the rebuilt package is not v2.zip ($n entries)"
    count_rows+=("$(awk -v n="$n" -v t="$(stat -c %s v2.zip)" -v ms="$make_s" -v mk="$make_kib" -v as="$apply_s" \
        -v ak="$apply_kib" 'BEGIN {
        printf "| %d | %.0f | %.1f | %.1f | %.0f | %.1f | %.1f |", n, t, ms, mk / 1024, mk * 1024 / n, as, ak / 1024 }')")
    cd "$work"
    rm -rf "$dir"
done

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); one run each"
if ((${#rows[@]})); then
    echo
    echo "| large file MiB | target package bytes | patch bytes | patch / target | make s | make peak MiB | apply s | apply peak MiB |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
fi
if ((${#count_rows[@]})); then
    echo
    echo "| entries | target package bytes | make s | make peak MiB | make peak bytes / entry | apply s | apply peak MiB |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${count_rows[@]}"
fi
