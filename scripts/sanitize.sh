#!/usr/bin/env bash
# Builds the program and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++) into build-asan/ and runs the unit tests,
# the end-to-end tests and the fuzz corpus replays there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Warnings are held to the plain builds: the sanitizers' instrumentation
# brings false alarms of its own (-Wmaybe-uninitialized and the like).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DMAPPACK_WERROR=OFF \
    -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null
cmake --build build-asan -j2

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export MAPPACK_SANITIZED=1
# The peak-memory and large tests measure or need what a sanitizer changes.
cd build-asan
ctest --output-on-failure -j2 -L 'unit|e2e|fuzz'
