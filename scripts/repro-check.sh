#!/usr/bin/env bash
# Builds every release artifact twice from the same source, in two fresh folders at different
# paths, one after the other, under different umasks, time zones and locales, and (when run as
# root) as two different users, then checks that the two builds are byte for byte the same. On a
# difference diffoscope shows where, the builds are kept for a closer look, and the exit status is
# 1.
#
# The source is what `git stash create` would save: the committed tree plus changes to tracked
# files, so a change can be checked before it is committed. Untracked files are left out, as a
# commit would leave them out. Every time stamp is the last commit's time (SOURCE_DATE_EPOCH).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --no-build git dpkg-dev file diffoscope-minimal >&2

# One entry per artifact builder: a command run at the top of a fresh source tree that builds,
# and prints the paths of what it made, one per line. Everything printed is compared.
builders=(
  "scripts/package.sh build-pkg"
  "scripts/build-windows.sh >&2 && printf '%s\\n' build-windows/marrowvex.exe \\
     build-windows/marrowvex-bot.exe build-windows/marrowvex-server.exe \\
     build-windows/marrowvex-0.9-win64.zip"
)
# SFML's source for the Windows build, fetched once here; each build still compiles it.
scripts/build-windows.sh >/dev/null

source_rev=$(git stash create)
source_rev=${source_rev:-$(git rev-parse HEAD)}
epoch=$(git log -1 --format=%ct HEAD)
[[ -z $(git status --porcelain --untracked-files=no) ]] ||
  echo "repro-check: uncommitted changes to tracked files are part of this check" >&2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/marrowvex-repro.XXXXXX")
chmod 755 "$scratch"
keep=0
other_user=""
cleanup() {
  if [[ -n $other_user ]]; then
    userdel "$other_user" 2>/dev/null || true
  fi
  ((keep)) || rm -rf "$scratch"
}
trap cleanup EXIT

# The second build runs as a throwaway user when this runs as root; otherwise both run as this
# user and only the folders, times, umasks, time zones and locales differ.
if [[ $(id -u) -eq 0 ]] && command -v useradd >/dev/null; then
  other_user=mvx-repro-$$
  if ! useradd --system --user-group --no-create-home --home-dir "$scratch" \
    --shell /usr/sbin/nologin "$other_user"; then
    echo "repro-check: could not add a user; both builds run as $(id -un)" >&2
    other_user=""
  fi
fi

# Both builds copy SFML's source from here. The checkout may sit in a folder that only its owner
# may enter (a home folder, a mktemp -d folder), so the throwaway user gets a readable copy of its
# own in the scratch folder instead of a way into the checkout.
export MARROWVEX_SFML_SOURCE=$scratch/sfml-src
cp -R build-windows/sfml-src "$MARROWVEX_SFML_SOURCE"
chmod -R a+rX "$MARROWVEX_SFML_SOURCE"
if [[ -n $other_user ]] &&
  ! runuser -u "$other_user" -- test -r "$MARROWVEX_SFML_SOURCE/include/SFML/Network.hpp"; then
  echo "repro-check: $other_user cannot enter $scratch; set TMPDIR to a folder every user may" \
    "enter" >&2
  exit 1
fi

# build NAME FOLDER UMASK TZ LOCALE [USER]: extracts the source into FOLDER, runs every builder
# there and copies what they made into $scratch/NAME-out.
build() {
  local name=$1 tree=$2 mask=$3 zone=$4 locale=$5 user=${6:-} builder artifact
  local out=$scratch/$name-out as_user=()
  mkdir -p "$tree" "$out"
  git archive "$source_rev" | tar -x -C "$tree"
  if [[ -n $user ]]; then
    chown -R "$user:$user" "$tree"
    as_user=(runuser -u "$user" --)
  fi
  echo "== build $name: $tree, umask $mask, TZ=$zone, LC_ALL=$locale, user ${user:-$(id -un)}"
  for builder in "${builders[@]}"; do
    "${as_user[@]}" env -C "$tree" HOME="$tree" TZ="$zone" LC_ALL="$locale" \
      SOURCE_DATE_EPOCH="$epoch" bash -c "umask $mask && $builder" \
      >"$scratch/$name.list" 2>"$scratch/$name.log" ||
      { keep=1; cat "$scratch/$name.log" >&2; echo "repro-check: build $name failed: $builder" >&2; exit 1; }
    while IFS= read -r artifact; do
      cp "$tree/$artifact" "$out/"
    done <"$scratch/$name.list"
  done
}

build first "$scratch/first/marrowvex" 022 UTC C.UTF-8
build second "$scratch/second-build/in/another/folder/marrowvex" 077 Pacific/Chatham C \
  "$other_user"

mapfile -t names < <(cd "$scratch/first-out" && ls)
mapfile -t second_names < <(cd "$scratch/second-out" && ls)
if [[ ${names[*]} != "${second_names[*]}" ]]; then
  keep=1
  echo "repro-check: the builds made different files: ${names[*]} / ${second_names[*]}" >&2
  exit 1
fi
differ=()
for name in "${names[@]}"; do
  if cmp "$scratch/first-out/$name" "$scratch/second-out/$name"; then
    echo "same: $name ($(sha256sum <"$scratch/first-out/$name" | cut -d' ' -f1))"
  else
    differ+=("$name")
    echo "== diffoscope $name"
    diffoscope --text - "$scratch/first-out/$name" "$scratch/second-out/$name" || true
  fi
done
if ((${#differ[@]} > 0)); then
  keep=1
  echo "repro-check: not reproducible: ${differ[*]} (both builds kept in $scratch)" >&2
  exit 1
fi
echo "repro-check: ${#names[@]} artifact(s) built twice, byte for byte the same"
