#!/usr/bin/env bash
# Builds the Debian package in a build folder of its own (build-pkg/ unless named) and prints the
# path of the .deb. Two runs on the same commit give the same bytes, whatever the folder, user,
# time or umask: every time stamp is SOURCE_DATE_EPOCH (the last commit's time unless it is set),
# and CMake keeps the folders out of the program.
# Usage: scripts/package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

# dpkg-dev brings dpkg-shlibdeps and dpkg-buildflags; CPack finds the programs to scan with file.
scripts/setup.sh --no-build dpkg-dev file >&2

build=${1:-build-pkg}
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  else
    # An unpacked source tree without its history: the newest changelog entry dates the source.
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l doc/debian/changelog -S Timestamp)
  fi
fi
export SOURCE_DATE_EPOCH

# Debian's own flags, hardening included, as a package build would use them.
buildflags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DMARROWVEX_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(buildflags CPPFLAGS) $(buildflags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(buildflags LDFLAGS)" >&2
cmake --build "$build" --target marrowvex marrowvex-bot marrowvex-server >&2
rm -f "$build"/marrowvex_*.deb
# CPack gives the members of the .deb the modes their files got under the umask.
(umask 022 && cd "$build" && cpack -G DEB) >&2
debs=("$build"/marrowvex_*.deb)
[[ -f ${debs[0]} ]] || { echo "no package was made" >&2; exit 1; }
echo "${debs[0]}"
