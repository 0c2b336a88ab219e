#!/usr/bin/env bash
# MD5 and BLAKE2b-512 throughput of each crypto backend, in rounds that run
# both backends one after the other, so that every figure is a ratio to
# OpenSSL's MD5 measured in the same round (the machine is shared and noisy).
#   bench/sign_hash.sh [build_dir=build] [rounds=5] [size_MiB=512]
# Prints each round, then per figure the median over the rounds of
#   MB/s, and time / OpenSSL's MD5 time in that round.
# "both" is MD5 and BLAKE2b-512 over the same bytes at once on two threads;
# both/md5 of one backend is what the second hash costs the MD5 thread.
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
mib=${3:-512}
cmake --build "$build" --target sign_bench_openssl sign_bench_gcrypt >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((r = 1; r <= rounds; r++)); do
  for b in openssl gcrypt; do
    echo "$r $("$build"/bench/sign_bench_$b "$mib")" | tee -a "$out"
  done
done
python3 - "$out" "$mib" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
mib = int(sys.argv[2])
ref = {r[0]: float(r[2]) for r in rows if r[1] == "openssl"}
print(f"\nmedian of {len(ref)} rounds, {mib} MiB:")
for backend in ("openssl", "gcrypt"):
    mine = [r for r in rows if r[1] == backend]
    for i, name in ((2, "md5"), (3, "blake2b512"), (4, "both")):
        times = [float(r[i]) for r in mine]
        ratios = [float(r[i]) / ref[r[0]] for r in mine]
        own = [float(r[i]) / float(r[2]) for r in mine]
        print(f"{backend:8} {name:11} {mib * 1.048576 / statistics.median(times):8.0f} MB/s"
              f"  time/openssl-md5 {statistics.median(ratios):.3f}  time/own-md5 {statistics.median(own):.3f}")
PY
