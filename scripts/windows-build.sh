#!/usr/bin/env bash
# Cross-builds the Windows program (build-windows/mappack.exe) and its test
# programs on Debian with mingw-w64. Installs the packages it needs if missing.
# Usage: scripts/windows-build.sh [extra cmake configure arguments]
# MAPPACK_WERROR=ON turns warnings into errors, as CI does.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-windows"
"$root/scripts/install-deps.sh" --windows

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
    -DMAPPACK_WERROR="${MAPPACK_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$build"
