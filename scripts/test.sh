#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: unit and
# end-to-end tests, real zip clients, the large zip64 test, and the Windows
# build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows
scripts/build.sh
(cd build && ctest --output-on-failure -j2 -LE slow && ctest --output-on-failure -L slow)
scripts/windows-test.sh
