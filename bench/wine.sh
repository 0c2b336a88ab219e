#!/usr/bin/env bash
# The Windows program under Wine next to the Linux one, on the same trees in
# the same rounds. Wine's own start-up is measured apart (the program run
# without arguments, which prints its usage) and taken off the Windows runs,
# so that what is left compares the two backends.
#
#   bench/wine.sh [WORKDIR]   (default /tmp/mappack-wine)
#   TREES="big mixed"  trees of compare.sh, made at MAPPACK_BENCH_SCALE (default 4: a 256 MiB big)
#   ROUNDS=5
#   MAPPACK_EXE, MAPPACK_WINDOWS_EXE  default build/mappack, build-windows/mappack.exe
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mappack-wine}
rounds=${ROUNDS:-5}
read -r -a trees <<<"${TREES:-big mixed}"
export MAPPACK_BENCH_SCALE=${MAPPACK_BENCH_SCALE:-4}
linux_exe=${MAPPACK_EXE:-$repo/build/mappack}
windows_exe=${MAPPACK_WINDOWS_EXE:-$repo/build-windows/mappack.exe}
for f in "$linux_exe" "$windows_exe"; do
    [[ -f $f ]] || { echo "wine.sh: no $f: build it first" >&2; exit 1; }
done
TREES="${trees[*]}" ROUNDS=0 "$repo/bench/compare.sh" "$work" >/dev/null
mkdir -p "$work/exe"
cp -f -- "$linux_exe" "$work/exe/mappack"
cp -f -- "$windows_exe" "$work/exe/mappack.exe"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# One server for every run: without it each run pays for the server's start.
# It fails when a server of this prefix runs already, which serves as well.
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wine" wineboot --init </dev/null >/dev/null 2>&1

export MAPPACK_KEY=${MAPPACK_KEY:-$(openssl rand -hex 32)}
unset MAPPACK_KEY_FILE
cd "$work"

micros() {  # command...: wall microseconds of one run
    local start=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1 || true
    local end=${EPOCHREALTIME/./}
    echo "$((end - start))"
}

"$wine" exe/mappack.exe >/dev/null 2>&1 || true  # warm
raw=$work/wine.tsv
printf 'tree\tround\tlinux\twine\tstartup\n' >"$raw"
for t in "${trees[@]}"; do
    for ((r = 1; r <= rounds; r++)); do
        rm -f -- "$t.zip"; sync
        l=$(micros exe/mappack -c "$t")
        rm -f -- "$t.zip"; sync
        w=$(micros "$wine" exe/mappack.exe -c "$t")
        [[ -f $t.zip ]] || { echo "wine.sh: the Windows run made no package of $t" >&2; exit 1; }
        s=$(micros "$wine" exe/mappack.exe)
        printf '%s\t%s\t%s\t%s\t%s\n' "$t" "$r" "$l" "$w" "$s" >>"$raw"
    done
    rm -f -- "$t.zip"
done
python3 - "$raw" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in list(open(sys.argv[1]))[1:]:
    t, r, l, w, s = line.split()
    rows[t].append((int(l) / 1e6, int(w) / 1e6, int(s) / 1e6))
def m(v):
    return f"{statistics.median(v):.2f} ({min(v):.2f}–{max(v):.2f})"
print("| tree | Linux s | Wine s | Wine start-up s | (Wine − start-up) / Linux |")
print("|---|---|---|---|---|")
for t, v in rows.items():
    print(f"| {t} | {m([x[0] for x in v])} | {m([x[1] for x in v])} | {m([x[2] for x in v])} | "
          f"{m([(x[1] - x[2]) / x[0] for x in v])} |")
PY
