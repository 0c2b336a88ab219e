#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; only what is missing.
#   scripts/install-deps.sh            Linux build, tests, zip clients, minisign, and lintian and
#                                      hardening-check (devscripts) for the .deb checks
#   scripts/install-deps.sh --windows  also the Windows cross-build and Wine
#   scripts/install-deps.sh --fuzz     also clang, libc++ and libFuzzer for scripts/fuzz.sh
#   (the two options may be given together)
set -euo pipefail

packages=(g++ cmake ninja-build pkgconf libssl-dev libdeflate-dev libgcrypt20-dev zlib1g-dev liburing-dev
          googletest libgtest-dev python3 python3-cryptography unzip p7zip-full libarchive-tools zip time
          strace util-linux dpkg-dev libarchive-dev lintian devscripts minisign)
for option in "$@"; do
  case "$option" in
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev libgcrypt-mingw-w64-dev libgnutls30) ;;
    --fuzz) packages+=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev) ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
