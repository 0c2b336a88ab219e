#!/usr/bin/env bash
# Installs what is missing, builds, and packages the bundled example map
# directory with a throwaway key generated on the spot, then checks and lists
# the package with mappack-open. The package lands in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
mkdir -p out
key_file=out/example.key
# A throwaway key: never reuse it for real packages.
( umask 077; head -c 32 /dev/urandom > "$key_file" )
cd out
MAPPACK_KEY_FILE=example.key ../build/mappack -c ../examples/city
echo "package: out/city.zip ($(stat -c %s city.zip) bytes), key: out/example.key (32 raw bytes)" >&2
MAPPACK_KEY_FILE=example.key ../build/mappack-open -t city.zip
MAPPACK_KEY_FILE=example.key ../build/mappack-open -l city.zip
