#!/usr/bin/env bash
# Whole-run benchmark: `mappack -c` next to the archivers and "archive, then
# encrypt" pipelines a user could reach for instead, on generated trees. Every
# figure is also given as a ratio to `md5sum` of mappack's package from the
# same round, which makes runs on different machines comparable.
#
#   bench/compare.sh [WORKDIR]   (or MAPPACK_BENCH_DIR; default /tmp/mappack-bench2)
#
#   TREES="big small"      trees to run, default all: big medium mixed small bar-big bar-small
#   ROUNDS=5               rounds per tree; the tools' order rotates from round to round;
#                          0 only generates the trees
#   MAPPACK_BENCH_SCALE=N  divides file sizes (one-file trees) and file counts by N,
#                          for a quick smoke run, e.g. 50
#   MAPPACK_EXE            the program, default build/mappack; copied first so that a
#                          rebuild during the run does not change what is measured
#   MAPPACK_KEY            the sealing key, made up when unset
#
# The trees are generated once into WORKDIR and kept (deterministic content,
# names and times). The tables go to standard output and WORKDIR/results.md,
# every single run to WORKDIR/raw.tsv; each run rewrites both. Installs the
# peers it lacks with apt-get.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${MAPPACK_BENCH_DIR:-/tmp/mappack-bench2}}
rounds=${ROUNDS:-5}
scale=${MAPPACK_BENCH_SCALE:-1}
all_trees=(big medium mixed small bar-big bar-small)
read -r -a trees <<<"${TREES:-${all_trees[*]}}"
exe_src=${MAPPACK_EXE:-$repo/build/mappack}

die() { echo "compare.sh: $*" >&2; exit 1; }
[[ $rounds =~ ^[0-9]+$ ]] || die "ROUNDS must be a whole number, not '$rounds'"
[[ $scale =~ ^[1-9][0-9]*$ ]] || die "MAPPACK_BENCH_SCALE must be a positive integer, not '$scale'"
((${#trees[@]})) || die "TREES is empty"
for t in "${trees[@]}"; do
    [[ " ${all_trees[*]} " == *" $t "* ]] || die "unknown tree '$t' (known: ${all_trees[*]})"
done
((rounds == 0)) || [[ -f $exe_src && -x $exe_src ]] ||
    die "no mappack at $exe_src: build it first (scripts/build.sh) or set MAPPACK_EXE"

# --- peers -------------------------------------------------------------------
packages=(time zip 7zip libarchive-tools gnupg tar coreutils findutils openssl python3)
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
for c in /usr/bin/time zip 7zz bsdtar gpg gpgconf tar md5sum openssl python3; do
    command -v "$c" >/dev/null || die "$c is missing after installing the packages"
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"

# --- trees -------------------------------------------------------------------
# Bumped whenever the layout or content below changes, so old trees are remade.
generator=1

# One python3 per tree: a process per file, or even per folder, costs far more
# than writing the files. The bytes come from a fixed AES-CTR key stream per
# tree: fast, incompressible and the same on every machine.
generate() {  # tree
    python3 - "$1" "$scale" <<'PY'
import hashlib, os, subprocess, sys

tree, scale = sys.argv[1], int(sys.argv[2])
mtime = 1700000000
os.umask(0o022)
key = hashlib.md5(tree.encode()).hexdigest()
stream = subprocess.Popen(
    ["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32],
    stdin=open("/dev/zero", "rb"), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
dirs = set()

def one(path, size):
    d = os.path.dirname(path)
    if d not in dirs:
        os.makedirs(d, exist_ok=True)
        while d and d not in dirs:
            dirs.add(d)
            d = os.path.dirname(d)
    with open(path, "wb") as f:
        while size:
            chunk = stream.stdout.read(min(size, 1 << 22))
            if not chunk:
                sys.exit("the key stream ended early")
            f.write(chunk)
            size -= len(chunk)
    os.utime(path, (mtime, mtime))

def fill(d, count, size, prefix):
    width = len(str(count - 1))
    for i in range(count):
        one(f"{d}/{prefix}{i:0{width}d}", size)

def scaled(n):
    return max(n // scale, 1)

if tree in ("big", "bar-big"):
    one(f"{tree}/data.bin", (1 << 30 if tree == "big" else 1 << 29) // scale)
elif tree == "medium":
    fill("medium", scaled(1000), 1 << 20, "f")
elif tree in ("small", "bar-small"):
    for i in range(scaled(1000 if tree == "small" else 300)):
        fill(f"{tree}/d{i:03d}", 100, 1024, "f")
elif tree == "mixed":
    # 6 large files, 10,000 of 4-64 KiB (two sizes per folder), 10,279 of 16-1024 bytes.
    for i in range(6):
        one(f"mixed/media/large-{i}.bin", (i + 1) * (8 << 20) // scale)
    for i in range(scaled(100)):
        d = f"mixed/data/a{i // 10}/b{i % 10}"
        fill(d, 50, 4096 + (i * 40503) % 61441, "x")
        fill(d, 50, 4096 + (i * 27011 + 30011) % 61441, "y")
    left, i = scaled(10279), 0
    while left:
        n = min(left, 100)
        fill(f"mixed/meta/c{i // 10}/d{i % 10}", n, 16 + (i * 211) % 1009, "t")
        left -= n
        i += 1
else:
    sys.exit(f"no layout for {tree}")
stream.kill()
stream.wait()
# Last, as adding entries moves a folder's time.
for d in dirs:
    os.utime(d, (mtime, mtime))
PY
}

for t in "${trees[@]}"; do
    marker=.$t.done
    want="generator=$generator scale=$scale"
    [[ -e $marker && $(<"$marker") == "$want" && -d $t ]] && continue
    echo "generating $work/$t ($want) ..." >&2
    start=${EPOCHREALTIME/./}
    rm -rf -- "$t" "$marker"
    generate "$t"
    echo "$want" >"$marker"
    elapsed=$((${EPOCHREALTIME/./} - start))
    printf '  %s: %d.%01d s\n' "$t" $((elapsed / 1000000)) $((elapsed % 1000000 / 100000)) >&2
done

((rounds > 0)) || { echo "trees ready in $work" >&2; exit 0; }

# --- tools -------------------------------------------------------------------
mkdir -p bin
cp -f -- "$exe_src" bin/mappack
exe=$work/bin/mappack
key=${MAPPACK_KEY:-$(openssl rand -hex 32)}
export MAPPACK_KEY=$key
unset MAPPACK_KEY_FILE
secret=bench-secret
GNUPGHOME=$(mktemp -d /tmp/mappack-bench-gnupg.XXXXXX)
export GNUPGHOME
chmod 700 "$GNUPGHOME"

ids=(md5sum mappack tar zip 7zz 7zz-aes bsdtar tar-gpg)
declare -A label=(
    [md5sum]="md5sum of the package" [mappack]="mappack -c"
    [tar]="tar -cf + md5sum" [zip]="zip -0 -r + md5sum"
    [7zz]="7zz -tzip -mx=0 + md5sum" [7zz-aes]="7zz -tzip -mx=0 AES256 + md5sum"
    [bsdtar]="bsdtar zip store + md5sum" [tar-gpg]="tar piped to gpg AES256 + md5sum"
)
declare -A output=(
    [tar]=out.tar [zip]=out-zip.zip [7zz]=out-7zz.zip [7zz-aes]=out-7zz-aes.zip
    [bsdtar]=out-bsdtar.zip [tar-gpg]=out.gpg
)
# Run by bash with $1 = tree, $2 = output, $3 = passphrase.
# shellcheck disable=SC2016
declare -A command=(
    [tar]='tar -cf "$2" "$1"'
    [zip]='zip -0 -r -q "$2" "$1"'
    [7zz]='7zz a -tzip -mx=0 "$2" "$1"'
    [7zz-aes]='7zz a -tzip -mx=0 -mem=AES256 -p"$3" "$2" "$1"'
    [bsdtar]='bsdtar --format zip --options zip:compression=store -cf "$2" "$1"'
    [tar-gpg]='tar -cf - "$1" | gpg --batch --yes --pinentry-mode loopback --passphrase "$3" \
               --symmetric --cipher-algo AES256 --compress-algo none -o "$2"'
)
# mappack and then md5sum of its package are one step; the steps rotate.
steps=(mappack tar zip 7zz 7zz-aes bsdtar tar-gpg)

remove_outputs() {
    local t
    rm -rf -- "${output[@]}" .stdout .stderr .time .warm
    for t in "${all_trees[@]}"; do rm -f -- "$t.zip"; done
}
cleanup() {
    cd /
    if [[ -d $work ]]; then (cd "$work" && remove_outputs); fi
    gpgconf --kill gpg-agent 2>/dev/null || true
    rm -rf -- "$GNUPGHOME"
}
trap cleanup EXIT

# Loads every binary and starts gpg's agent before anything is timed.
mkdir -p .warm/t
echo warm >.warm/t/f
(
    cd .warm
    "$exe" -c t >/dev/null 2>err || { cat err >&2; die "mappack fails even on a one-file tree"; }
    for id in "${!output[@]}"; do
        rm -f -- "${output[$id]}"
        bash -c "set -o pipefail; ${command[$id]} && md5sum \"\$2\" >/dev/null" \
            _ t "${output[$id]}" "$secret" >/dev/null 2>err ||
            { cat err >&2; die "$id fails even on a one-file tree"; }
    done
)
rm -rf .warm

raw=$work/raw.tsv
results=$work/results.md
printf 'tree\tround\ttool\twall_s\tuser_s\tsys_s\tmax_rss_kib\n' >"$raw"
{
    echo "# mappack whole-run benchmark"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, scale 1/$scale, $rounds rounds, mappack $exe_src"
    echo "peers: $(tar --version | sed -n 1p); $(zip -v | sed -n 's/^This is \(Zip [^ ]*\).*/\1/p');" \
        "$(7zz i | sed -n 's/^\(7-Zip [^:]*\) :.*/\1/p' | sed -n 1p); $(bsdtar --version);" \
        "$(gpg --version | sed -n 1p)"
    echo
} >"$results"
cat "$results"

# measure ID COMMAND...: one timed run, appended to the raw table. Wall time is
# taken by the shell in microseconds; /usr/bin/time gives CPU and peak RSS.
measure() {
    local id=$1 t0 t1 us user sys rss
    shift
    sync  # the previous step's writeback must not land in this one
    t0=$EPOCHREALTIME
    if ! /usr/bin/time -f '%U %S %M' -o .time "$@" >"$stdout_to" 2>.stderr; then
        echo "compare.sh: $id failed on $tree, round $((round + 1)): $*" >&2
        cat .stderr .time >&2
        exit 1
    fi
    t1=$EPOCHREALTIME
    us=$((${t1/./} - ${t0/./}))
    read -r user sys rss < <(tail -n 1 .time)
    printf '%s\t%d\t%s\t%d.%06d\t%s\t%s\t%s\n' "$tree" $((round + 1)) "$id" \
        $((us / 1000000)) $((us % 1000000)) "$user" "$sys" "$rss" >>"$raw"
}

run_step() {  # step
    local id=$1 sum
    if [[ $id == mappack ]]; then
        rm -f -- "$tree.zip"
        stdout_to=/dev/null
        measure mappack "$exe" -c "$tree"
        [[ $(od -An -tx1 -N4 "$tree.zip" | tr -d ' \n') == ffaaffbb ]] ||
            die "$tree.zip does not start with the package signature"
        sum=$(sed -n 's/^md5 //p' .stderr)
        # The reference hashes a package in the page cache, as every other tool's
        # md5sum finds its own output there: mappack may write past the cache.
        cat -- "$tree.zip" >/dev/null
        stdout_to=.stdout
        measure md5sum md5sum "$tree.zip"
        [[ $(cut -d' ' -f1 .stdout) == "$sum" ]] ||
            die "md5sum of $tree.zip disagrees with mappack's 'md5 $sum'"
        rm -f -- "$tree.zip"
    else
        rm -f -- "${output[$id]}"
        stdout_to=/dev/null
        measure "$id" bash -c "set -o pipefail; ${command[$id]} && md5sum \"\$2\" >/dev/null" \
            _ "$tree" "${output[$id]}" "$secret"
        rm -f -- "${output[$id]}"
    fi
}

table() {  # tree
    local id labels=()
    for id in "${ids[@]}"; do labels+=("$id=${label[$id]}"); done
    awk -F'\t' -v tree="$1" -v ids="${ids[*]}" -v labels="$(printf '%s\n' "${labels[@]}")" '
        function median(a, n,    i, j, x) {
            if (n == 0) return ""
            for (i = 2; i <= n; i++) {
                x = a[i]
                for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
                a[j + 1] = x
            }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        function fmt(v, f) { return v == "" ? "n/a" : sprintf(f, v) }
        # Median over rounds of num/den (only rounds where den > 0) and of num alone.
        function ratio(num, den, kind,    r, n, a) {
            n = 0
            for (r = 1; r <= last; r++)
                if ((num, r) in wall && (den, r) in wall && val(den, r, kind) > 0)
                    a[++n] = val(num, r, kind) / val(den, r, kind)
            return median(a, n)
        }
        function plain(id, kind,    r, n, a) {
            n = 0
            for (r = 1; r <= last; r++) if ((id, r) in wall) a[++n] = val(id, r, kind)
            return median(a, n)
        }
        function val(id, r, kind) { return kind == "wall" ? wall[id, r] : cpu[id, r] }
        BEGIN {
            n = split(labels, l, "\n")
            for (i = 1; i <= n; i++) {
                k = index(l[i], "=")
                name[substr(l[i], 1, k - 1)] = substr(l[i], k + 1)
            }
        }
        NR > 1 && $1 == tree {
            wall[$3, $2] = $4; cpu[$3, $2] = $5 + $6
            if ($7 / 1024 > rss[$3]) rss[$3] = $7 / 1024
            if ($2 > last) last = $2
        }
        END {
            print "| tool | wall s | wall / md5sum | CPU s | CPU / md5sum | peak RSS MiB |"
            print "|---|---:|---:|---:|---:|---:|"
            n = split(ids, id, " ")
            for (i = 1; i <= n; i++)
                printf "| %s | %s | %s | %s | %s | %s |\n", name[id[i]],
                    fmt(plain(id[i], "wall"), "%.3f"), fmt(ratio(id[i], "md5sum", "wall"), "%.2f"),
                    fmt(plain(id[i], "cpu"), "%.2f"), fmt(ratio(id[i], "md5sum", "cpu"), "%.2f"),
                    fmt(rss[id[i]], "%.1f")
            print ""
            printf "md5sum median: %s s\n", fmt(plain("md5sum", "wall"), "%.3f")
            if (tree ~ /(^|-)small$/)
                printf "mappack / (tar -cf + md5sum): wall %s, CPU %s\n",
                    fmt(ratio("mappack", "tar", "wall"), "%.2f"), fmt(ratio("mappack", "tar", "cpu"), "%.2f")
        }' "$raw"
}

for tree in "${trees[@]}"; do
    echo "$tree: warming the cache, then $rounds rounds ..." >&2
    files=$(find "$tree" -type f | wc -l)
    # Through a pipe: a reader may skip the data when it sees /dev/null.
    bytes=$(find "$tree" -type f -exec cat {} + | wc -c)
    for ((round = 0; round < rounds; round++)); do
        echo "  round $((round + 1))/$rounds" >&2
        for ((i = 0; i < ${#steps[@]}; i++)); do
            run_step "${steps[(round + i) % ${#steps[@]}]}"
        done
    done
    remove_outputs
    {
        mib=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
        echo "## $tree: $files files, $bytes bytes ($mib MiB), median of $rounds rounds"
        echo
        table "$tree"
        echo
    } | tee -a "$results"
done
echo "tables written to $results, every run to $raw" >&2
