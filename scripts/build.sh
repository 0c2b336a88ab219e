#!/usr/bin/env bash
# Configures and builds the Linux program into build/.
# MAPPACK_WERROR=ON turns warnings into errors, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAPPACK_WERROR="${MAPPACK_WERROR:-OFF}" >/dev/null
cmake --build build
