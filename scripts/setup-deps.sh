#!/usr/bin/env bash
# Installs what building Tavro needs on Debian 12, when it is missing.
# With --fuzz also clang and its libFuzzer and sanitizer runtimes, which only
# the fuzz build (scripts/run-fuzzers.sh) uses.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev qt6-websockets-dev qt6-qpa-plugins libgl-dev
  libbenchmark-dev
  # the German locale's source, which the number-format tests compile for themselves
  locales
)
if [ "${1:-}" = "--fuzz" ]; then
  # clang-14 only recommends its runtimes, and recommendations are not installed.
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# sudo passes no environment on by default: the variable goes on its command line.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Installing them needs root, and sudo is not installed. Either install them as root" >&2
    echo "once, with:  su -c 'bash $self${1:+ $1}'" >&2
    echo "or install sudo (as root: apt-get install sudo), then run this again." >&2
    exit 1
  fi
  as_root=(sudo "${as_root[@]}")
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
