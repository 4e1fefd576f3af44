#!/usr/bin/env bash
# Installs the Debian packages that are missing and builds the program into build/: everything
# (program, tests, benchmark), or only the targets named with --target, or nothing with
# --no-build. build/ is configured the same way in every case, so that a narrow build and a full
# one share it without reconfiguring.
# Usage: scripts/setup.sh [--target NAME]... [--no-build] [extra packages...]
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
build=1
while (($# > 0)); do
  case $1 in
    --target)
      (($# >= 2)) || { echo "setup.sh: --target needs a name" >&2; exit 2; }
      targets+=(--target "$2")
      shift 2
      ;;
    --no-build)
      build=0
      shift
      ;;
    *) break ;;
  esac
done

# The second line builds, checks and tests the Debian package (scripts/package-check.sh); the
# third is the balancer in front of the servers, promtool, which checks their metrics, jq, which
# reads Prometheus' answers, and systemd's socket-activate, which hands a server its listeners as
# systemd does; the fourth runs the benchmark's driver and draws its plots.
packages=(g++ cmake ninja-build pkg-config libsfml-dev googletest libgtest-dev libasio-dev
          dpkg-dev debhelper xz-utils lintian autopkgtest
          haproxy prometheus jq systemd
          python3 python3-matplotlib "$@")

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

((build)) || exit 0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build "${targets[@]}"
