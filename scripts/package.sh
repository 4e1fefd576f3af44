#!/usr/bin/env bash
# Builds the Debian source package and the binary package from it with dpkg-buildpackage, in a
# build folder of its own (build-pkg/ unless named), and prints the paths of the .deb and of its
# debugging symbols' package. What dpkg-buildpackage writes beside the source tree lands in that
# folder: the orig tarball, the .dsc, the .debian.tar.xz, the .debs, the .buildinfo and the
# .changes.
#
# The orig tarball is `git archive` of the tag v<upstream version> when there is one, of HEAD
# otherwise (debian/ left out: it travels in the .debian.tar.xz); in a tree without git history
# it is the tree itself. The source tree built is that tarball unpacked with this checkout's
# debian/, so uncommitted changes outside debian/ are not in the package.
#
# Two runs on the same source give the same .deb, whatever the folder, user, time or umask: every
# time stamp is SOURCE_DATE_EPOCH (the newest changelog entry's date unless it is set), the
# compiler maps the folders out of the programs, and dpkg-deb writes root-owned members with the
# modes dh_fixperms set.
# Usage: scripts/package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

# The build dependencies are checked by dpkg-buildpackage (dpkg-checkbuilddeps) against
# debian/control; setup.sh's own list already holds the libraries and CMake.
scripts/setup.sh --no-build dpkg-dev debhelper xz-utils git >&2

build=${1:-build-pkg}
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
orig=$build/marrowvex_$upstream.orig.tar.xz

rm -rf "$build"
mkdir -p "$build/src"

# -T1: one thread, so that xz packs the same input to the same bytes on any machine.
if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  revision=HEAD
  if git rev-parse --verify -q "refs/tags/v$upstream^{commit}" >/dev/null; then
    revision=v$upstream
  fi
  echo "orig tarball: git archive of $revision" >&2
  git archive --format=tar --prefix="marrowvex-$upstream/" "$revision" -- . ':(exclude)debian' |
    xz -T1 -6 >"$orig"
else
  echo "orig tarball: the tree itself (no git history)" >&2
  epoch=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -S Timestamp)}
  tar --create --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    --mode='u+rw,go=u,go-w' --format=gnu --exclude=./debian --exclude='./build*' \
    --exclude=./fuzz-out --transform="s,^\.,marrowvex-$upstream," . |
    xz -T1 -6 >"$orig"
fi
tar -xf "$orig" -C "$build/src" --strip-components=1
cp -R debian "$build/src/"

# Two jobs at most: the machine is shared. DEB_BUILD_OPTIONS from outside wins.
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=2}
(cd "$build/src" && dpkg-buildpackage -us -uc) >&2

debs=("$build"/marrowvex_"$version"_*.deb "$build"/marrowvex-dbgsym_"$version"_*.deb)
for deb in "${debs[@]}"; do
  [[ -f $deb ]] || { echo "package.sh: $deb was not made" >&2; exit 1; }
done
printf '%s\n' "${debs[@]}"
