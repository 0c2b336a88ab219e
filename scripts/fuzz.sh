#!/usr/bin/env bash
# Builds the fuzz targets with clang, libc++ and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz/ and fuzzes each in turn for a
# bounded time, starting from fuzz/corpus/<target>/. New inputs gather in
# build-fuzz/corpus/<target>/; a crash stops the run and leaves its input in
# build-fuzz/crashes/<target>/: once mended, copy it into fuzz/corpus/<target>/,
# which every build replays as a test.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(flags output_name clean_path sealing_key package_reader lib_open)
seconds=${1:-60}
(($# > 1)) && targets=("${@:2}")
scripts/install-deps.sh --fuzz

# GCC's plugin in Debian's AFL++ refuses the installed GCC, and clang has
# std::expected only with libc++; Debian's libFuzzer itself is built against
# libstdc++, so both libraries are linked.
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DMAPPACK_GCRYPT_TESTS=OFF \
    -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="-stdlib=libc++ $sanitizers" \
    -DMAPPACK_FUZZ_ENGINE="-fsanitize=fuzzer;$(g++ -print-file-name=libstdc++.so)" >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]/%/_fuzz}"

# The key target writes a file per input: in memory where the host allows it,
# it runs several times as fast.
shm=/dev/shm
[[ -d $shm && -w $shm ]] || shm=$PWD/build-fuzz
TMPDIR=$(mktemp -d "$shm/mappack-fuzz.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
status=0
for t in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
    log="build-fuzz/$t.log"
    dict=()
    [[ -f "fuzz/$t.dict" ]] && dict=(-dict="fuzz/$t.dict")
    if build-fuzz/fuzz/"$t"_fuzz -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${dict[@]}" \
        -artifact_prefix="build-fuzz/crashes/$t/" "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        echo "fuzz $t: passed, $runs inputs in ${seconds} s ($rate exec/s), corpus $(ls "build-fuzz/corpus/$t" | wc -l)" >&2
    else
        echo "fuzz $t: FAILED; the input is in build-fuzz/crashes/$t/, the log in $log:" >&2
        grep -E -A3 '^broken:|ERROR|runtime error' "$log" | head -20 >&2 || tail -20 "$log" >&2
        status=1
    fi
done
exit $status
