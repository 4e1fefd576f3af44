#!/usr/bin/env bash
# Cross-builds marrowvex for 64-bit Windows into build-windows/: marrowvex.exe, marrowvex-bot.exe
# and marrowvex-server.exe (static exes that need no DLL beyond Windows' own), the unit tests as
# marrowvex_tests.exe (ctest runs them under Wine) and marrowvex-0.9-win64.zip. Installs what is
# missing: mingw-w64, Wine, GoogleTest's source, and SFML 2.5.1's source from Debian's archive,
# fetched with a temporary apt source list that leaves the machine's apt configuration as it was.
# SFML and GoogleTest are built once and kept in build-windows/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --no-build g++-mingw-w64-x86-64-posix wine wine64 googletest dpkg-dev \
  strip-nondeterminism >&2

out=$PWD/build-windows
# The zip's time stamps: the last commit's time, unless the caller chose one.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 946684800)}
export SOURCE_DATE_EPOCH
toolchain=$PWD/cmake/mingw-w64.cmake
mkdir -p "$out"

# SFML's source as Debian ships it (its patches applied), from deb-src twins of the machine's own
# deb entries, with package lists of its own in a scratch folder.
fetch_sfml_source() {
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  mkdir -p "$scratch/parts" "$scratch/lists/partial" "$scratch/download"
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] && sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$scratch/parts/$(basename "$file")"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] && sed -nE 's/^deb[[:space:]]+/deb-src /p' "$file" >>"$scratch/parts/from-lists.list"
  done
  local apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$scratch/parts"
    -o "Dir::State::Lists=$scratch/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o APT::Sandbox::User="$(id -un)")
  apt-get "${apt_options[@]}" -q update >&2
  (cd "$scratch/download" && apt-get "${apt_options[@]}" -q source --download-only libsfml >&2)
  rm -rf "$out/sfml-src"
  dpkg-source -x "$scratch"/download/libsfml_*.dsc "$out/sfml-src" >&2
}

# SFML's system and network modules as static libraries. Its install step wants the extlibs/ that
# Debian strips, so the build tree itself (with its SFMLConfig.cmake) is what marrowvex uses.
if [[ ! -f $out/sfml/lib/libsfml-network-s.a ]]; then
  echo "== SFML 2.5.1 for Windows (system, network; static)"
  # MARROWVEX_SFML_SOURCE: an unpacked copy fetched before (the reproducibility check builds twice).
  if [[ ! -f $out/sfml-src/include/SFML/Network.hpp && -n ${MARROWVEX_SFML_SOURCE:-} ]]; then
    cp -R "$MARROWVEX_SFML_SOURCE" "$out/sfml-src"
  fi
  [[ -f $out/sfml-src/include/SFML/Network.hpp ]] || fetch_sfml_source
  cmake -S "$out/sfml-src" -B "$out/sfml" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DSFML_BUILD_WINDOW=OFF \
    -DSFML_BUILD_GRAPHICS=OFF -DSFML_BUILD_AUDIO=OFF -DSFML_USE_STATIC_STD_LIBS=ON >/dev/null
  cmake --build "$out/sfml"
fi

if [[ ! -f $out/gtest-install/lib/libgtest.a ]]; then
  echo "== GoogleTest for Windows (from /usr/src/googletest)"
  cmake -S /usr/src/googletest -B "$out/gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$out/gtest-install" >/dev/null
  cmake --build "$out/gtest"
  cmake --install "$out/gtest" >/dev/null
fi

echo "== marrowvex for Windows"
# ctest runs the cross-built tests under Wine, in a Wine prefix of the build's own.
emulator="env;WINEPREFIX=$out/wine-prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;wine"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DSFML_DIR="$out/sfml" \
  -DGTest_DIR="$out/gtest-install/lib/cmake/GTest" -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
  >/dev/null
cmake --build "$out"
rm -f "$out"/marrowvex-*-win64.zip
(cd "$out" && cpack -G ZIP >/dev/null)
[[ -f $out/marrowvex-0.9-win64.zip ]] || { echo "no zip was made" >&2; exit 1; }
# CPack stamps each entry with the files' times, change time included; the same commit must give
# the same zip.
strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$out/marrowvex-0.9-win64.zip"
echo "built $out/marrowvex.exe and $out/marrowvex-0.9-win64.zip"
