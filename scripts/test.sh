#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs the whole
# test suite: unit and end-to-end tests, real zip clients, the fuzz corpora and
# the large zip64 test; then the unit, end-to-end and corpus tests again under
# the sanitizers, a short fuzzing run of each target, and the Windows build
# and its tests under Wine.
# MAPPACK_FUZZ_SECONDS sets the fuzzing time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows --fuzz
export MAPPACK_WERROR=ON
# Checks that need an optional tool (lintian, hardening-check) fail here rather than skip.
export MAPPACK_CI=1
scripts/build.sh
(cd build && ctest --output-on-failure -j2 -LE slow && ctest --output-on-failure -L slow)
scripts/sanitize.sh
scripts/fuzz.sh "${MAPPACK_FUZZ_SECONDS:-20}"
scripts/windows-test.sh
