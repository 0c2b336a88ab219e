#!/usr/bin/env bash
# Times packing a ~2 GiB tree, next to the store-only zip tools a user could
# reach for instead and a "zip, then encrypt" pipeline.
#   bench/package_bench.sh [WORKDIR]   (default /tmp/mappack-bench; the tree is kept there)
# MAPPACK_EXE overrides build/mappack; MAPPACK_KEY is made up when unset.
set -euo pipefail

work=${1:-/tmp/mappack-bench}
repo=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${MAPPACK_EXE:-$repo/build/mappack}")
tree=$work/tree
out=$work/out

need() {  # command package
    command -v "$1" >/dev/null && return
    echo "installing $2 for $1" >&2
    apt-get install -y -q "$2" >/dev/null
}
need /usr/bin/time time
need zip zip
need 7z p7zip-full
need bsdtar libarchive-tools
need openssl openssl
[ -x "$exe" ] || { echo "no mappack at $exe: build it first" >&2; exit 1; }

# One urandom stream cut into equal files: far fewer processes than a file each.
fill() {  # dir count size
    mkdir -p "$1"
    head -c $(($2 * $3)) /dev/urandom | split -b "$3" -d -a 4 - "$1/f"
}

if [ ! -e "$work/tree.done" ]; then
    rm -rf "$tree"
    echo "generating $tree ..." >&2
    fill "$tree/big" 20 $((64 << 20))
    for d in $(seq -w 0 19); do fill "$tree/mid/d$d" 100 $((256 << 10)); done
    for a in $(seq -w 0 9); do
        for b in $(seq -w 0 9); do fill "$tree/small/a$a/b$b" 200 4096; done
    done
    touch "$work/tree.done"
fi
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)

key=${MAPPACK_KEY:-$(openssl rand -hex 32)}
iv=$(openssl rand -hex 16)
mkdir -p "$out"
stats=$work/stats

# Runs a case twice with its output removed first, keeps the second run's
# figures (warm page cache): name output command...
declare -A wall user sys rss size
order=()
bench() {
    local name=$1 output=$2
    shift 2
    for _ in 1 2; do
        rm -f "$output"
        /usr/bin/time -v -o "$stats" "$@" >/dev/null 2>"$work/stderr" ||
            { echo "$name failed:" >&2; cat "$work/stderr" "$stats" >&2; exit 1; }
    done
    order+=("$name")
    wall[$name]=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0;
        for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s}' "$stats")
    user[$name]=$(awk -F': ' '/User time/ {print $2}' "$stats")
    sys[$name]=$(awk -F': ' '/System time/ {print $2}' "$stats")
    rss[$name]=$(awk -F': ' '/Maximum resident/ {printf "%.1f", $2 / 1024}' "$stats")
    size[$name]=$(awk -v b="$(stat -c %s "$output")" 'BEGIN {printf "%.1f", b / 1048576}')
}

cd "$out"
bench "mappack -c" "$out/tree.zip" env MAPPACK_KEY="$key" "$exe" -c "$tree"
cd "$work"
bench "zip -0 -r" "$out/zip.zip" zip -0 -r -q "$out/zip.zip" tree
bench "7z a -tzip -mx0" "$out/7z.zip" 7z a -tzip -mx0 "$out/7z.zip" tree
bench "bsdtar zip store" "$out/bsdtar.zip" bsdtar --format zip --options zip:compression=store -cf "$out/bsdtar.zip" tree
bench "openssl aes-256-ctr" "$out/zip.enc" openssl enc -aes-256-ctr -K "$key" -iv "$iv" -in "$out/zip.zip" -out "$out/zip.enc"

pipe="zip -0 + openssl"
order+=("$pipe")
sum() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a + b}'; }
wall[$pipe]=$(sum "${wall[zip -0 -r]}" "${wall[openssl aes-256-ctr]}")
user[$pipe]=$(sum "${user[zip -0 -r]}" "${user[openssl aes-256-ctr]}")
sys[$pipe]=$(sum "${sys[zip -0 -r]}" "${sys[openssl aes-256-ctr]}")
rss[$pipe]=$(awk -v a="${rss[zip -0 -r]}" -v b="${rss[openssl aes-256-ctr]}" 'BEGIN {print (a > b ? a : b)}')
size[$pipe]=${size[openssl aes-256-ctr]}

echo "tree: $files files, $(awk -v b="$bytes" 'BEGIN {printf "%.2f", b / 1073741824}') GiB; second of two runs"
printf "%-22s %9s %9s %9s %12s %11s\n" tool "wall s" "user s" "sys s" "max RSS MiB" "output MiB"
for name in "${order[@]}"; do
    printf "%-22s %9s %9s %9s %12s %11s\n" "$name" "${wall[$name]}" "${user[$name]}" "${sys[$name]}" \
        "${rss[$name]}" "${size[$name]}"
done
rm -f "$out"/*.zip "$out"/*.enc
