#!/usr/bin/env bash
# Installs the Debian packages that are missing and builds the program into build/.
# Usage: scripts/setup.sh [--no-build] [extra packages...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=yes
if [[ ${1-} == --no-build ]]; then
  build=no
  shift
fi

packages=(g++ cmake ninja-build pkg-config libsfml-dev googletest libgtest-dev "$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
  fi
  "${as_root[@]}" apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi

if [[ $build == yes ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build
fi
