#!/usr/bin/env bash
# Builds the Windows program and its tests, then runs the unit tests and the
# end-to-end tests under Wine, and checks that the program needs no DLL beyond
# the system's. Run from anywhere; everything lands in build-windows/.
# MAPPACK_KEEP_WINEPREFIX=1 reuses an existing Wine prefix (faster, less clean).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-windows"
start=$(date +%s%N)
elapsed() { echo "$(( ($(date +%s%N) - $1) / 1000000 )) ms"; }

"$root/scripts/install-deps.sh" --windows

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# A prefix of our own, no display, no debug chatter on standard error, no
# Mono/Gecko installers, no crash dialog; UTF-8 so that Wine passes non-ASCII
# arguments and file names through unchanged.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$build"
if [[ "${MAPPACK_KEEP_WINEPREFIX:-}" != 1 ]]; then
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"

# One persistent server for every Wine process of this run: without it each
# process whose output is piped waits seconds for Wine's helpers to go away.
"$wineserver" -p </dev/null >/dev/null 2>&1
trap '"$wineserver" -k 2>/dev/null || true' EXIT
t0=$(date +%s%N)
"$wine" wineboot --init </dev/null >/dev/null 2>&1
echo "wine prefix ready in $(elapsed "$t0")" >&2

"$root/scripts/windows-build.sh"

# Only system DLLs may be imported: a library DLL would be missing on a clean
# Windows machine, while Wine would quietly supply some of them (zlib1.dll).
system_dlls=" kernel32.dll msvcrt.dll advapi32.dll user32.dll ws2_32.dll bcrypt.dll ntdll.dll "
status=0
for exe in "$build/mappack.exe" "$build/mappack-open.exe" "$build/libmappack-1.dll" "$build"/tests/*.exe; do
    allowed=$system_dlls
    # The library's own tests load the library.
    [[ $exe == */lib_tests.exe || $exe == */apply_patch_c_test.exe ]] && allowed+="libmappack-1.dll "
    dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    for dll in $dlls; do
        if [[ "$allowed" != *" $dll "* ]]; then
            echo "error: ${exe#$root/} imports $dll" >&2
            status=1
        fi
    done
    echo "${exe#$root/} imports: $(echo $dlls)" >&2
done
((status == 0)) || exit 1

# A second try per test, for Wine alone: a process started while a fresh prefix
# is still settling has been seen to fail before running a single line of ours.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2
echo "windows-test.sh: passed in $(elapsed "$start")" >&2
