#!/usr/bin/env bash
# Patches between releases of a map (bench/delta_set.py's v1, v2, v3): the
# patch's size against xdelta3 and zstd on the two plain archives and against
# the target package, and the times of making and applying it as ratios to
# runs of the same rounds (md5sum of the target package for making and for
# applying to a package, `mappack-open -u` with the whole target package on
# the same tree for applying to a tree). Also the peak memory of each run, the
# bytes a tree apply writes against the bytes that changed, the chain
# v1 -> v2 -> v3, and a v2 -> v3 patch refused on v1 with nothing written.
#
#   bench/delta.sh [WORKDIR]   (or MAPPACK_BENCH_DIR; default /tmp/mappack-delta-bench/set)
#
#   ROUNDS=3               rounds of the timed runs; the order inside a round rotates
#   MAPPACK_BENCH_SCALE=N  divides the file counts and the large files' sizes, e.g. 50
#   SEED=S                 another change set of the same kind (delta_set.py --seed)
#   MAPPACK_EXE, MAPPACK_OPEN_EXE, MAPPACK_PATCH_EXE
#                          the programs, default build/mappack, build/mappack-open,
#                          build/mappack-patch; copied first, so that a rebuild during
#                          the run does not change what is measured. Without
#                          mappack-patch only the peers and the floors are measured.
#   MAPPACK_KEY            the sealing key, made up when unset
#
# The releases are generated once into WORKDIR and kept; the peers' figures are
# kept in WORKDIR/peers.tsv for the plain archives they were taken on (the
# plain archives do not change from one packaging to the next). The tables go
# to standard output and WORKDIR/results.md, every run to WORKDIR/raw.tsv.
# Installs the tools it lacks with apt-get.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${MAPPACK_BENCH_DIR:-/tmp/mappack-delta-bench/set}}
rounds=${ROUNDS:-3}
scale=${MAPPACK_BENCH_SCALE:-1}
seed=${SEED:-}
packer_src=${MAPPACK_EXE:-$repo/build/mappack}
opener_src=${MAPPACK_OPEN_EXE:-$repo/build/mappack-open}
patcher_src=${MAPPACK_PATCH_EXE:-$repo/build/mappack-patch}

die() { echo "delta.sh: $*" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number, not '$rounds'"
[[ $scale =~ ^[1-9][0-9]*$ ]] || die "MAPPACK_BENCH_SCALE must be a positive integer, not '$scale'"
for exe in "$packer_src" "$opener_src"; do
    [[ -f $exe && -x $exe ]] || die "no program at $exe: build it first (scripts/build.sh)"
done
have_patch=0
[[ -f $patcher_src && -x $patcher_src ]] && have_patch=1

packages=(time xdelta3 zstd openssl coreutils python3)
missing=()
for p in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    echo "installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for c in /usr/bin/time xdelta3 zstd openssl md5sum dd python3; do
    command -v "$c" >/dev/null || die "$c is missing after installing the packages"
done

python3 "$repo/bench/delta_set.py" "$work" --scale "$scale" --seed "$seed"
work=$(cd "$work" && pwd)
cd "$work"

mkdir -p bin
cp -f -- "$packer_src" bin/mappack
cp -f -- "$opener_src" bin/mappack-open
((have_patch)) && cp -f -- "$patcher_src" bin/mappack-patch
packer=$work/bin/mappack opener=$work/bin/mappack-open patcher=$work/bin/mappack-patch
export MAPPACK_KEY=${MAPPACK_KEY:-$(openssl rand -hex 32)}
unset MAPPACK_KEY_FILE

# What is left of a run that failed is removed by the next.
scratch=(out.zip chain2.zip chain3.zip refused again tree-a tree-b tree-c p11 p12 p23 dd.out
    .time .stdout .stderr .err .out xd3.out zst.out v1.sealed.xd3)
cleanup() { cd "$work" && rm -rf -- "${scratch[@]}"; }
trap cleanup EXIT
cleanup

# --- the change set's packages and plain archives ----------------------------
declare -A md5
for r in 1 2 3; do
    rm -f -- "v$r.zip"
    "$packer" -c "v$r" >/dev/null 2>.err || { cat .err >&2; die "mappack -c v$r failed"; }
    md5[$r]=$(sed -n 's/^md5 //p' .err)
    [[ $(md5sum "v$r.zip" | cut -d' ' -f1) == "${md5[$r]}" ]] || die "md5sum of v$r.zip disagrees with mappack"
    "$opener" -o "v$r.plain.zip" "v$r.zip" 2>.err || { cat .err >&2; die "mappack-open -o v$r.zip failed"; }
done
size_of() { stat -c %s -- "$1"; }
target_size=$(size_of v2.zip)

# changed_bytes OLD NEW: the bytes of NEW's files whose content no file of OLD
# holds (what a tree apply cannot take from the tree it has), and its count.
changed_bytes() {
    awk -F'\t' 'NR == FNR { have[$3] = 1; next } !($3 in have) { n++; b += $2 }
        END { printf "%d %.0f\n", n, b }' "$1.manifest" "$2.manifest"
}
read -r changed_files changed <<<"$(changed_bytes v1 v2)"
# The same counted by name: NEW's files that OLD does not hold, with the same
# bytes, under the same name (moved files count here, and not above).
read -r changed_path_files changed_path <<<"$(awk -F'\t' 'NR == FNR { have[$1, $3] = 1; next }
    !(($1, $3) in have) { n++; b += $2 } END { printf "%d %.0f\n", n, b }' v1.manifest v2.manifest)"

raw=$work/raw.tsv
printf 'round\trun\twall_s\tuser_s\tsys_s\tmax_rss_kib\twritten_bytes\n' >"$raw"
# measure ROUND ID COMMAND...: one timed run into the raw table; the wall time
# from the shell in microseconds, CPU, peak RSS and bytes written (the
# kernel's write accounting of the run and what it waited for) from time(1).
measure() {
    local round=$1 id=$2 t0 t1 us user sys rss out
    shift 2
    sync  # the previous run's writeback must not land in this one
    t0=$EPOCHREALTIME
    if ! /usr/bin/time -f '%U %S %M %O' -o .time "$@" >.stdout 2>.stderr; then
        echo "delta.sh: $id failed in round $round: $*" >&2
        cat .stderr .time >&2
        exit 1
    fi
    t1=$EPOCHREALTIME
    us=$((${t1/./} - ${t0/./}))
    read -r user sys rss out < <(tail -n 1 .time)
    printf '%s\t%s\t%d.%06d\t%s\t%s\t%s\t%s\n' "$round" "$id" $((us / 1000000)) $((us % 1000000)) \
        "$user" "$sys" "$rss" $((out * 512)) >>"$raw"
}

# --- peers, on the plain archives ----------------------------------------------
# Their sizes do not depend on the key or the nonce: each peer's figures are kept
# for the plain archives' MD5s, so that a second run does not spend minutes on
# them again (the sealed packages' row too: whatever the nonces, that delta is
# about as large as the target).
peers=$work/peers.tsv
peer_key="$(md5sum v1.plain.zip | cut -d' ' -f1)-$(md5sum v2.plain.zip | cut -d' ' -f1)"
touch "$peers"
# have_peer ID: figures for ID on these archives are kept.
have_peer() { awk -F'\t' -v k="$peer_key" -v id="$1" '$1 == k && $2 == id { f = 1 } END { exit !f }' "$peers"; }
peer() {  # ID OUTPUT COMMAND...: one run, its output's size and its figures kept
    local id=$1 output=$2
    shift 2
    echo "  $id (once) ..." >&2
    rm -f -- "$output"
    measure 0 "$id" "$@"
    printf '%s\t%s\t%s\t%s\t%s\n' "$peer_key" "$id" "$(size_of "$output")" \
        "$(tail -n 1 "$raw" | cut -f3)" "$(tail -n 1 "$raw" | cut -f6)" >>"$peers"
}
have_peer xdelta3 || {
    peer xdelta3 xd3.out xdelta3 -9 -e -f -s v1.plain.zip v2.plain.zip xd3.out
    xdelta3 -d -f -s v1.plain.zip xd3.out dd.out && cmp -s dd.out v2.plain.zip ||
        die "xdelta3's delta does not give v2's plain archive back"
}
have_peer zstd || {
    peer zstd zst.out zstd -q -f -19 --long=31 --patch-from=v1.plain.zip v2.plain.zip -o zst.out
    zstd -q -f -d --long=31 --patch-from=v1.plain.zip zst.out -o dd.out && cmp -s dd.out v2.plain.zip ||
        die "zstd's patch does not give v2's plain archive back"
}
# Beside the goal's commands: xdelta3 with a source window that holds the whole
# base (its default, 64 MiB, sees only part of a large one) ...
have_peer xdelta3-window || {
    window=$((1 << 24))
    while ((window < $(size_of v1.plain.zip))); do window=$((window * 2)); done
    peer xdelta3-window xd3.out xdelta3 -9 -e -f -B "$window" -s v1.plain.zip v2.plain.zip xd3.out
    xdelta3 -d -f -B "$window" -s v1.plain.zip xd3.out dd.out && cmp -s dd.out v2.plain.zip ||
        die "xdelta3's delta does not give v2's plain archive back"
}
# ... and on the sealed packages, for what shipping ciphertext costs.
have_peer xdelta3-sealed || peer xdelta3-sealed v1.sealed.xd3 xdelta3 -9 -e -f -s v1.zip v2.zip v1.sealed.xd3
rm -f -- xd3.out zst.out dd.out v1.sealed.xd3
peer_field() { awk -F'\t' -v k="$peer_key" -v id="$1" -v f="$2" '$1 == k && $2 == id { v = $(f + 1) } END { print v }' "$peers"; }
xd3_bytes=$(peer_field xdelta3 2) zst_bytes=$(peer_field zstd 2)
best_peer=$((xd3_bytes < zst_bytes ? xd3_bytes : zst_bytes))

# --- floors ---------------------------------------------------------------------
# OpenSSL's MD5 rate on 16 KiB blocks (bytes per second), as the hash's floor.
md5_rate=$(openssl speed -evp md5 -bytes 16384 -seconds 2 2>/dev/null |
    awk '$1 == "md5" { v = $2; sub(/k$/, "", v); print v * 1000 }')
[[ -n $md5_rate ]] || die "no MD5 rate from openssl speed"
dd_blocks=$(((target_size + (1 << 22) - 1) >> 22))
# A synced direct write of the target's size, the device's floor for writing
# it (once here; each round also takes one, for the ratios).
rm -f dd.out
measure 0 dd-floor dd if=/dev/zero of=dd.out bs=4M count="$dd_blocks" oflag=direct conv=fsync
dd_floor=$(tail -n 1 "$raw" | cut -f3)
rm -f dd.out
# What the change brought that no base holds, at least what any patch carries.
new_bytes=$(awk -F'\t' '$1 == "v2" && ($2 == "rewritten" || $2 == "added" || $2 ~ /large file/) { b += $4 }
    END { printf "%.0f\n", b }' changes.tsv)

# --- timed rounds ------------------------------------------------------------------
# The command lines, in one place: time(1) runs programs, not shell functions.
make_cmd=("$patcher" -m)    # PATCH BASE TARGET
apply_cmd=("$patcher" -a)   # PACKAGE [-o OUT] [--md5 HEX] PATCH
tree_cmd=("$patcher" -u)    # DIR PATCH
make_patch() { "${make_cmd[@]}" "$@"; }
apply_package() { "${apply_cmd[@]}" "$@"; }
apply_tree() { "${tree_cmd[@]}" "$@"; }

# same_tree A B: the two trees hold the same names, kinds, bytes, modes and times.
same_tree() {
    python3 - "$1" "$2" <<'PY'
import hashlib, os, sys
def walk(root):
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            digest = ""
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    digest = hashlib.file_digest(f, "md5").hexdigest()
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_size if digest else 0, int(st.st_mtime), digest)
    return out
a, b = walk(sys.argv[1]), walk(sys.argv[2])
if a != b:
    diff = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
    sys.exit(f"{sys.argv[1]} and {sys.argv[2]} differ at {len(diff)} names, first {diff[:3]}")
PY
}
# as_manifest DIR RELEASE: DIR's files are RELEASE's, byte for byte.
as_manifest() {
    python3 - "$1" "v$2.manifest" <<'PY' || die "$1 is not v$2's tree"
import hashlib, os, sys
rows = []
for d, _, files in os.walk(sys.argv[1]):
    for f in files:
        p = os.path.join(d, f)
        with open(p, "rb") as fh:
            digest = hashlib.file_digest(fh, "md5").hexdigest()
        rows.append("%s\t%d\t%s\n" % (os.path.relpath(p, sys.argv[1]), os.path.getsize(p), digest))
rows.sort()
want = open(sys.argv[2]).readlines()
if rows != want:
    sys.exit(f"{sys.argv[1]}: {len(set(rows) ^ set(want))} lines differ from {sys.argv[2]}")
PY
}
# unchanged FILE SUM: FILE still has MD5 SUM.
unchanged() { [[ $(md5sum -- "$1" | cut -d' ' -f1) == "$2" ]] || die "$1 was changed"; }

checks=()
if ((have_patch)); then
    # Warm: every program loaded, the packages in the page cache, as md5sum finds them.
    cat v1.zip v2.zip v3.zip >/dev/null
    for ((round = 1; round <= rounds; round++)); do
        echo "  round $round/$rounds" >&2
        # The tree applies each get a fresh tree extracted from v1, untimed.
        rm -rf tree-a tree-b
        "$opener" -x tree-a v1.zip 2>/dev/null || die "mappack-open -x v1.zip failed"
        "$opener" -x tree-b v1.zip 2>/dev/null || die "mappack-open -x v1.zip failed"
        steps=(make md5sum apply apply-md5 tree dd)
        for ((i = 0; i < ${#steps[@]}; i++)); do
            case ${steps[(round + i) % ${#steps[@]}]} in
            make)
                rm -f p12
                measure "$round" make "${make_cmd[@]}" p12 v1.zip v2.zip
                ;;
            md5sum)
                cat v2.zip >/dev/null
                measure "$round" md5sum md5sum v2.zip
                [[ $(cut -d' ' -f1 .stdout) == "${md5[2]}" ]] || die "md5sum of v2.zip changed"
                ;;
            apply | apply-md5)
                [[ -f p12 ]] || make_patch p12 v1.zip v2.zip >/dev/null 2>&1 || die "making p12 failed"
                rm -f out.zip
                cat v1.zip >/dev/null
                if [[ ${steps[(round + i) % ${#steps[@]}]} == apply ]]; then
                    measure "$round" apply "${apply_cmd[@]}" v1.zip -o out.zip p12
                else
                    measure "$round" apply-md5 "${apply_cmd[@]}" v1.zip -o out.zip --md5 "${md5[2]}" p12
                fi
                cmp -s out.zip v2.zip || die "round $round: the rebuilt package is not v2.zip"
                rm -f out.zip
                ;;
            tree)
                [[ -f p12 ]] || make_patch p12 v1.zip v2.zip >/dev/null 2>&1 || die "making p12 failed"
                # The pair in turns: which runs first alternates from round to round.
                if ((round % 2)); then
                    measure "$round" tree "${tree_cmd[@]}" tree-a p12
                    cat v2.zip >/dev/null
                    measure "$round" open-u "$opener" -u tree-b v2.zip
                else
                    cat v2.zip >/dev/null
                    measure "$round" open-u "$opener" -u tree-b v2.zip
                    measure "$round" tree "${tree_cmd[@]}" tree-a p12
                fi
                same_tree tree-a tree-b || die "round $round: the patched tree is not what -u gives"
                ;;
            dd)
                rm -f dd.out
                measure "$round" dd dd if=/dev/zero of=dd.out bs=4M count="$dd_blocks" oflag=direct conv=fsync
                rm -f dd.out
                ;;
            esac
        done
    done
    rm -rf tree-a tree-b
    "$opener" -x tree-a v1.zip 2>/dev/null || die "mappack-open -x v1.zip failed"
    apply_tree tree-a p12 >/dev/null 2>.err || { cat .err >&2; die "the tree's v1 -> v2 failed"; }
    as_manifest tree-a 2
    checks+=("a tree from v1 patched to v2 holds v2's files (its manifest): yes")

    # The chain, and a v2 -> v3 patch refused on v1 with nothing written.
    make_patch p23 v2.zip v3.zip >/dev/null 2>.err || { cat .err >&2; die "making p23 failed"; }
    apply_package v1.zip -o chain2.zip p12 >/dev/null 2>.err || { cat .err >&2; die "v1 + p12 failed"; }
    apply_package chain2.zip -o chain3.zip --md5 "${md5[3]}" p23 >/dev/null 2>.err ||
        { cat .err >&2; die "v2 + p23 failed"; }
    cmp -s chain3.zip v3.zip || die "v1 + p12 + p23 is not v3.zip"
    checks+=("v1.zip + p12 + p23 = v3.zip, byte for byte (--md5 ${md5[3]}): yes")
    apply_tree tree-a p23 >/dev/null 2>.err || { cat .err >&2; die "the tree's v2 -> v3 failed"; }
    as_manifest tree-a 3
    checks+=("a tree from v1 patched with p12 then p23 holds v3's files: yes")

    mkdir refused
    cp v1.zip refused/base.zip
    before=$(cd refused && ls -A)
    set +e
    (cd refused && apply_package base.zip -o out.zip ../p23 >/dev/null 2>../.err)
    status=$?
    (cd refused && apply_package base.zip ../p23 >/dev/null 2>>../.err)
    status_inplace=$?
    set -e
    ((status != 0 && status_inplace != 0)) || die "p23 was applied to v1 (statuses $status, $status_inplace)"
    unchanged refused/base.zip "${md5[1]}"
    [[ $(cd refused && ls -A) == "$before" ]] || die "refusing p23 on v1 left files: $(ls -A refused)"
    checks+=("p23 on v1.zip, to another output and in place: refused (statuses $status, $status_inplace), base unchanged, nothing beside it; said: $(head -n 1 .err)")
    rm -rf tree-c
    "$opener" -x tree-c v1.zip 2>/dev/null
    rm -rf tree-b
    cp -a tree-c tree-b
    before=$(ls -A)
    set +e
    apply_tree tree-c p23 >/dev/null 2>.err
    status=$?
    set -e
    ((status != 0)) || die "p23 was applied to a v1 tree"
    same_tree tree-c tree-b || die "refusing p23 changed the v1 tree"
    [[ $(ls -A) == "$before" ]] || die "refusing p23 on a v1 tree left files beside it"
    checks+=("p23 on a v1 tree: refused (status $status), the tree as it was; said: $(head -n 1 .err)")
    p12_bytes=$(size_of p12) p23_bytes=$(size_of p23)

    # What a tree apply writes when no file's bytes change (v1 packaged again:
    # another nonce, the same archive): the cost of the tree's folders and
    # files themselves, beside the changed bytes.
    mkdir -p again
    rm -rf again/v1 tree-c
    cp -al v1 again/v1
    (cd again && "$packer" -c v1 >/dev/null 2>../.err) || { cat .err >&2; die "packaging v1 again failed"; }
    make_patch p11 v1.zip again/v1.zip >/dev/null 2>.err || { cat .err >&2; die "making p11 failed"; }
    "$opener" -x tree-c v1.zip 2>/dev/null || die "mappack-open -x v1.zip failed"
    measure 0 tree-same "${tree_cmd[@]}" tree-c p11
    rm -rf again tree-c p11
fi

# --- tables ----------------------------------------------------------------------------
results=$work/results.md
{
    echo "# patches between map releases"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
        "scale 1/$scale, seed '$seed', $rounds rounds; $(xdelta3 -V 2>&1 | sed -n 1p | cut -d, -f1);" \
        "$(zstd -V | sed 's/^\*\*\* //; s/, by.*//')"
    echo
    echo "change set (bench/delta_set.py): v1 $(awk -F'\t' '{ n++; b += $2 } END { printf "%d files, %.0f bytes", n, b }' v1.manifest)"
    echo
    echo "| v1 -> v2 | count | bytes |"
    echo "|---|---:|---:|"
    awk -F'\t' 'NR > 1 && $1 == "v2" { printf "| %s | %s | %s |\n", $2, $3, $4 }' changes.tsv
    echo "| v2's files whose bytes no v1 file holds | $changed_files | $changed |"
    echo "| v2's files not in v1 under the same name with the same bytes | $changed_path_files | $changed_path |"
    echo
    echo "## size of the v1 -> v2 patch"
    echo
    echo "| what | bytes | / target package | / smaller peer |"
    echo "|---|---:|---:|---:|"
    row() { awk -v w="$1" -v b="$2" -v t="$target_size" -v p="$best_peer" \
        'BEGIN { printf "| %s | %.0f | %.4f | %.3f |\n", w, b, b / t, b / p }'; }
    row "target package v2.zip" "$target_size"
    row "(new bytes in v2: rewritten and added tiles, the large file's pages and insert)" "$new_bytes"
    row "xdelta3 -9 -e -s, plain archives" "$xd3_bytes"
    row "zstd -19 --long=31 --patch-from, plain archives" "$zst_bytes"
    row "(xdelta3 -9 -e -B <base size> -s, plain archives)" "$(peer_field xdelta3-window 2)"
    row "(xdelta3 -9 -e -s, sealed packages)" "$(peer_field xdelta3-sealed 2)"
    ((have_patch)) && row "mappack-patch -m" "$p12_bytes"
    ((have_patch)) && awk -v b="$p23_bytes" -v t="$(size_of v3.zip)" \
        'BEGIN { printf "\nv2 -> v3 patch: %.0f bytes, %.4f of v3.zip\n", b, b / t }'
    echo
    awk -F'\t' -v k="$peer_key" '$1 == k {
            printf "%s %s: %.1f s, %.0f MiB peak", n++ ? ";" : "peers (one run each):", $2, $4, $5 / 1024
        } END { print "" }' "$peers"
    echo
    awk -v r="$md5_rate" -v s="$target_size" \
        'BEGIN { printf "floors: openssl speed -evp md5: %.0f MB/s, %.3f s for the target package\n", r / 1e6, s / r }'
    echo "floors: dd oflag=direct conv=fsync of the target's size: $dd_floor s (one run before the rounds)"
} >"$results"

if ((have_patch)); then
    python3 - "$raw" "$changed" "$target_size" "$md5_rate" "$p12_bytes" "$best_peer" "$changed_path" \
        >>"$results" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
changed, size, rate = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
patch, peer, changed_path = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
runs = {}
for r in rows:
    if r["round"] != "0":
        runs.setdefault(r["run"], {})[r["round"]] = r
def med(v):
    return statistics.median(v) if v else float("nan")
def col(run, field):
    return [float(x[field]) for x in runs.get(run, {}).values()]
def ratios(run, ref):
    a, b = runs.get(run, {}), runs.get(ref, {})
    return [float(a[k]["wall_s"]) / float(b[k]["wall_s"]) for k in a if k in b and float(b[k]["wall_s"]) > 0]
def ratio(run, ref):
    v = ratios(run, ref)
    return f"{med(v):.2f} ({min(v):.2f}-{max(v):.2f})" if v else "n/a"
print()
print("## times (median of the rounds; ratios taken round by round, median (range))")
print()
floor = size / rate
print("| run | wall s | / md5sum of target | / mappack-open -u | / dd direct+fsync | / MD5 floor | peak RSS MiB | written MiB |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
names = [("md5sum", "md5sum v2.zip (page cache)"), ("make", "mappack-patch -m"),
         ("apply", "mappack-patch -a -o"), ("apply-md5", "mappack-patch -a -o --md5"),
         ("tree", "mappack-patch -u"), ("open-u", "mappack-open -u DIR v2.zip"),
         ("dd", "dd of the target's size, direct, fsync")]
for run, label in names:
    if run not in runs:
        continue
    u = ratio("tree", "open-u") if run == "tree" else ""
    print(f"| {label} | {med(col(run, 'wall_s')):.3f} | {ratio(run, 'md5sum')} | {u} | {ratio(run, 'dd')} | "
          f"{med(col(run, 'wall_s')) / floor:.2f} | "
          f"{max(col(run, 'max_rss_kib')) / 1024:.1f} | {med(col(run, 'written_bytes')) / 2**20:.1f} |")
print()
w = med(col("tree", "written_bytes"))
same = [float(r["written_bytes"]) for r in rows if r["run"] == "tree-same"]
if same:
    print(f"tree apply of a patch that changes no file's bytes (v1 packaged again): "
          f"{same[0] / 2**20:.1f} MiB written")
print(f"tree apply: {w / 2**20:.1f} MiB written for {changed / 2**20:.1f} MiB of files with new bytes "
      f"({w / changed:.2f} x), {changed_path / 2**20:.1f} MiB of files new under their name ({w / changed_path:.2f} x). "
      "Written is the kernel's write accounting (time's %O): file data and the file system's metadata "
      "blocks the run dirtied (folders, inodes), 4 KiB each.")
print()
print("## goals (medians of the round-by-round ratios)")
print()
print("| goal | measured | |")
print("|---|---:|---|")
def rss(run):
    return max(col(run, "max_rss_kib")) / 1024
goals = [
    ("patch <= 1.1 x the smaller peer", patch / peer, 1.1, "x"),
    ("patch <= 5 % of the target package", 100 * patch / size, 5, "%"),
    ("mappack-patch -a <= 0.6 x md5sum of the target", med(ratios("apply", "md5sum")), 0.6, "x"),
    ("mappack-patch -a --md5 at the MD5 floor (x the floor; 1.0 is the floor)",
     med(col("apply-md5", "wall_s")) / floor, None, "x"),
    ("mappack-patch -a peak memory <= 64 MiB", max(rss("apply"), rss("apply-md5")), 64, "MiB"),
    ("mappack-patch -u <= 0.3 x mappack-open -u", med(ratios("tree", "open-u")), 0.3, "x"),
    ("mappack-patch -u writes <= 1.2 x the changed files' bytes", w / changed, 1.2, "x"),
    ("mappack-patch -m <= 3 x md5sum of the target", med(ratios("make", "md5sum")), 3, "x"),
    ("mappack-patch -m peak memory <= 256 MiB", rss("make"), 256, "MiB"),
]
for what, got, bound, unit in goals:
    verdict = "" if bound is None else ("met" if got <= bound else "not met")
    print(f"| {what} | {got:.2f} {unit} | {verdict} |")
PY
    {
        echo
        echo "## checks"
        echo
        for c in "${checks[@]}"; do echo "- $c"; done
    } >>"$results"
else
    {
        echo
        echo "no mappack-patch at $patcher_src: peers and floors only"
    } >>"$results"
fi
cat "$results"
echo "tables written to $results, every run to $raw" >&2
